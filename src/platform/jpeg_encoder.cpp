#include "platform/jpeg_encoder.h"

#include <turbojpeg.h>

#include <memory>

namespace orvo::platform {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using CompressorHandle = std::unique_ptr<void, HandleCloser>;

std::string handle_error(void* handle) {
  return tjGetErrorStr2(handle);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const JpegRequest& request,
                                                                  std::size_t headroom) {
  const std::size_t needed = static_cast<std::size_t>(request.width) * request.height * 4;
  if (request.bgra.size() < needed) {
    return std::unexpected("pixel buffer holds " + std::to_string(request.bgra.size()) +
                           " bytes, " + std::to_string(needed) + " needed");
  }
  CompressorHandle handle(tjInitCompress());
  if (!handle) return std::unexpected(handle_error(nullptr));

  const int subsampling = request.quality < 90 ? TJSAMP_420 : TJSAMP_444;
  const int width = static_cast<int>(request.width);
  const int height = static_cast<int>(request.height);
  // The library sizes its own buffer for the worst case and leaves it uncleared; only the bytes
  // it wrote are copied out. Handing it a vector of that worst case instead would mean zeroing
  // several megabytes for every picture, which cost more than the encode of a typical screen.
  unsigned char* target = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle.get(), request.bgra.data(), width, width * 4, height,
                                 TJPF_BGRX, &target, &size, subsampling, request.quality, 0);
  const std::unique_ptr<unsigned char, decltype(&tjFree)> written(target, &tjFree);
  if (status != 0) return std::unexpected(handle_error(handle.get()));
  std::vector<std::uint8_t> out;
  out.reserve(headroom + size);
  out.assign(headroom, 0);
  out.insert(out.end(), target, target + size);
  return out;
}

}  // namespace orvo::platform
