#include "platform/jpeg_encoder.h"

#include <turbojpeg.h>

#include <new>

namespace orvo::platform {
namespace {

// The library's own limit on either side; larger pictures fail in its header checks, before a
// byte of output, so they never get a destination of their own.
constexpr std::uint32_t kLibraryMaxSide = 65500;

std::string handle_error(void* handle) {
  return tjGetErrorStr2(handle);
}

int subsampling_for(int quality) {
  return quality < 90 ? TJSAMP_420 : TJSAMP_444;
}

JpegResult copy_out(const unsigned char* written, unsigned long size, std::size_t headroom,
                    std::vector<std::uint8_t> out) {
  out.clear();
  out.reserve(headroom + size);
  out.resize(headroom);
  out.insert(out.end(), written, written + size);
  return out;
}

}  // namespace

struct JpegEncoder::Compressor {
  tjhandle handle = tjInitCompress();
  ~Compressor() {
    if (handle) tjDestroy(handle);
  }
};

JpegEncoder::JpegEncoder() = default;
JpegEncoder::~JpegEncoder() = default;

JpegResult JpegEncoder::encode(const JpegRequest& request, std::size_t headroom,
                               std::vector<std::uint8_t> into) {
  const std::size_t needed = static_cast<std::size_t>(request.width) * request.height * 4;
  if (request.bgra.size() < needed) {
    return std::unexpected("pixel buffer holds " + std::to_string(request.bgra.size()) +
                           " bytes, " + std::to_string(needed) + " needed");
  }
  if (!compressor_) {
    auto made = std::make_unique<Compressor>();
    if (!made->handle) return std::unexpected(handle_error(nullptr));
    compressor_ = std::move(made);
  }
  tjhandle handle = compressor_->handle;
  const int subsampling = subsampling_for(request.quality);
  const int width = static_cast<int>(request.width);
  const int height = static_cast<int>(request.height);
  const int pitch = width * 4;

  const bool library_takes_size = request.width >= 1 && request.height >= 1 &&
                                  request.width <= kLibraryMaxSide &&
                                  request.height <= kLibraryMaxSide;
  if (!library_takes_size) {
    // Let the library describe what it refuses, in a buffer of its own.
    unsigned char* target = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle, request.bgra.data(), width, pitch, height, TJPF_BGRX,
                                   &target, &size, subsampling, request.quality, 0);
    const std::unique_ptr<unsigned char, decltype(&tjFree)> written(target, &tjFree);
    if (status != 0) return std::unexpected(handle_error(handle));
    return copy_out(target, size, headroom, std::move(into));
  }

  // The library writes at most this much for the size and sampling, and with NOREALLOC it
  // trusts the destination to hold it. Made without clearing: only written bytes are read.
  const std::size_t worst_case = tjBufSize(width, height, subsampling);
  if (worst_case > capacity_) {
    destination_.reset();
    capacity_ = 0;
    destination_.reset(new (std::nothrow) unsigned char[worst_case]);
    if (!destination_) {
      return std::unexpected("no memory for a JPEG destination of " + std::to_string(worst_case) +
                             " bytes");
    }
    capacity_ = worst_case;
  }
  unsigned char* target = destination_.get();
  unsigned long size = capacity_;
  const int status = tjCompress2(handle, request.bgra.data(), width, pitch, height, TJPF_BGRX,
                                 &target, &size, subsampling, request.quality, TJFLAG_NOREALLOC);
  if (status != 0) return std::unexpected(handle_error(handle));
  return copy_out(target, size, headroom, std::move(into));
}

JpegResult encode_jpeg(const JpegRequest& request, std::size_t headroom,
                       std::vector<std::uint8_t> into) {
  // Pictures are made on the threads that serve picture requests; each keeps its compressor
  // and destination from one picture to the next.
  thread_local JpegEncoder encoder;
  return encoder.encode(request, headroom, std::move(into));
}

}  // namespace orvo::platform
