#include "platform/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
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

std::size_t pixel_bytes(const JpegRequest& request) {
  return static_cast<std::size_t>(request.width) * request.height * 4;
}

// Rows [band * rows_per_band, +rows_per_band) of the picture, fewer in the last band.
JpegRequest band_request(const JpegRequest& picture, std::uint32_t band,
                         std::uint32_t rows_per_band) {
  const std::uint32_t first_row = band * rows_per_band;
  const std::uint32_t rows = std::min(rows_per_band, picture.height - first_row);
  const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 4;
  return {picture.bgra.subspan(first_row * row_bytes, rows * row_bytes), picture.width, rows,
          picture.quality};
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

bool JpegEncoder::takes(const JpegRequest& request) {
  return request.bgra.size() >= pixel_bytes(request) && request.width >= 1 && request.height >= 1 &&
         request.width <= kLibraryMaxSide && request.height <= kLibraryMaxSide;
}

std::expected<void, std::string> JpegEncoder::make_compressor() {
  if (compressor_) return {};
  auto made = std::make_unique<Compressor>();
  if (!made->handle) return std::unexpected(handle_error(nullptr));
  compressor_ = std::move(made);
  return {};
}

std::expected<void, std::string> JpegEncoder::reserve_destination(std::size_t worst_case) {
  if (worst_case <= capacity_) return {};
  destination_.reset();
  capacity_ = 0;
  // Made without clearing: only written bytes are read.
  destination_.reset(new (std::nothrow) unsigned char[worst_case]);
  if (!destination_) {
    return std::unexpected("no memory for a JPEG destination of " + std::to_string(worst_case) +
                           " bytes");
  }
  capacity_ = worst_case;
  return {};
}

JpegResult JpegEncoder::encode(const JpegRequest& request, std::size_t headroom,
                               std::vector<std::uint8_t> into) {
  const std::size_t needed = pixel_bytes(request);
  if (request.bgra.size() < needed) {
    return std::unexpected("pixel buffer holds " + std::to_string(request.bgra.size()) +
                           " bytes, " + std::to_string(needed) + " needed");
  }
  if (auto made = make_compressor(); !made) return std::unexpected(made.error());
  if (!takes(request)) {
    // Let the library describe what it refuses, in a buffer of its own.
    tjhandle handle = compressor_->handle;
    const int width = static_cast<int>(request.width);
    unsigned char* target = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle, request.bgra.data(), width, width * 4,
                                   static_cast<int>(request.height), TJPF_BGRX, &target, &size,
                                   subsampling_for(request.quality), request.quality, 0);
    const std::unique_ptr<unsigned char, decltype(&tjFree)> written(target, &tjFree);
    if (status != 0) return std::unexpected(handle_error(handle));
    return copy_out(target, size, headroom, std::move(into));
  }
  const auto kept = encode_kept(request);
  if (!kept) return std::unexpected(kept.error());
  return copy_out(kept->data(), kept->size(), headroom, std::move(into));
}

std::expected<std::span<const std::uint8_t>, std::string> JpegEncoder::encode_kept(
    const JpegRequest& request) {
  if (!takes(request)) return std::unexpected(std::string("picture is not one to encode"));
  if (auto made = make_compressor(); !made) return std::unexpected(made.error());
  const int subsampling = subsampling_for(request.quality);
  const int width = static_cast<int>(request.width);
  const int height = static_cast<int>(request.height);
  // The library writes at most this much for the size and sampling, and with NOREALLOC it
  // trusts the destination to hold it.
  if (auto reserved = reserve_destination(tjBufSize(width, height, subsampling)); !reserved) {
    return std::unexpected(reserved.error());
  }
  tjhandle handle = compressor_->handle;
  unsigned char* target = destination_.get();
  unsigned long size = capacity_;
  const int status = tjCompress2(handle, request.bgra.data(), width, width * 4, height, TJPF_BGRX,
                                 &target, &size, subsampling, request.quality, TJFLAG_NOREALLOC);
  if (status != 0) return std::unexpected(handle_error(handle));
  return std::span<const std::uint8_t>(target, size);
}

jpeg_bands::McuSize jpeg_mcu_size(int quality) {
  if (subsampling_for(quality) == TJSAMP_420) return {16, 16};
  return {8, 8};
}

BandedJpegEncoder::BandedJpegEncoder() = default;
BandedJpegEncoder::~BandedJpegEncoder() = default;

std::size_t BandedJpegEncoder::default_workers() {
  return std::min<std::size_t>(usable_hardware_threads() - 1, kMaxBands - 1);
}

jpeg_bands::BandPlan BandedJpegEncoder::plan(const JpegRequest& request, std::size_t workers) {
  const std::size_t threads = workers + 1;
  const std::uint32_t wanted =
      request.height < kMinBandedRows || threads <= 1
          ? 1
          : static_cast<std::uint32_t>(std::min<std::size_t>(kMaxBands, kBandsPerThread * threads));
  return jpeg_bands::plan_bands(request.width, request.height, jpeg_mcu_size(request.quality),
                                wanted);
}

jpeg_bands::BandPlan BandedJpegEncoder::plan(const JpegRequest& request) {
  return plan(request, default_workers());
}

BandWorkers& BandedJpegEncoder::own_workers() {
  if (!own_workers_) own_workers_ = std::make_unique<JpegBandWorkers>();
  return *own_workers_;
}

JpegResult BandedJpegEncoder::encode(BandWorkers& workers, const JpegRequest& request,
                                     std::size_t headroom, std::vector<std::uint8_t> into) {
  const jpeg_bands::BandPlan cut = plan(request, workers.workers());
  if (cut.bands <= 1) return whole_.encode(request, headroom, std::move(into));
  return encode_in_bands(workers, request, cut.rows_per_band, headroom, std::move(into));
}

JpegResult BandedJpegEncoder::encode(const JpegRequest& request, std::size_t headroom,
                                     std::vector<std::uint8_t> into) {
  // A picture that stays whole needs no workers; none are started for it.
  if (plan(request).bands <= 1) return whole_.encode(request, headroom, std::move(into));
  return encode(own_workers(), request, headroom, std::move(into));
}

JpegResult BandedJpegEncoder::encode_in_bands(const JpegRequest& request,
                                              std::uint32_t rows_per_band, std::size_t headroom,
                                              std::vector<std::uint8_t> into) {
  return encode_in_bands(own_workers(), request, rows_per_band, headroom, std::move(into));
}

JpegResult BandedJpegEncoder::encode_in_bands(BandWorkers& workers, const JpegRequest& request,
                                              std::uint32_t rows_per_band, std::size_t headroom,
                                              std::vector<std::uint8_t> into) {
  if (rows_per_band == 0) return std::unexpected(std::string("a band needs at least one row"));
  if (rows_per_band >= request.height || !JpegEncoder::takes(request)) {
    return whole_.encode(request, headroom, std::move(into));
  }
  const std::uint32_t bands = jpeg_bands::band_count(request.height, rows_per_band);
  while (bands_.size() < bands)
    bands_.push_back(std::make_unique<JpegEncoder>());

  std::vector<std::expected<std::span<const std::uint8_t>, std::string>> outputs(bands);
  // While it waits, the caller takes bands of this picture only, never another caller's, so no
  // other picture reaches this encoder's band encoders from under it.
  workers.run(bands, [&](std::size_t band) {
    const auto index = static_cast<std::uint32_t>(band);
    outputs[band] = bands_[band]->encode_kept(band_request(request, index, rows_per_band));
  });

  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(bands);
  for (const auto& output : outputs) {
    if (!output) return std::unexpected(output.error());
    pieces.push_back(*output);
  }
  into.clear();
  into.resize(headroom);
  if (auto joined = jpeg_bands::join_bands(pieces, into); !joined) {
    return std::unexpected("JPEG bands do not join: " + joined.error());
  }
  return into;
}

JpegBandWorkers::JpegBandWorkers()
    : BandWorkers(BandedJpegEncoder::default_workers(), "jpeg-band") {}

JpegResult encode_jpeg(const JpegRequest& request, std::size_t headroom,
                       std::vector<std::uint8_t> into) {
  // Pictures are made on the threads that serve picture requests; each keeps its compressor
  // and destination from one picture to the next.
  thread_local JpegEncoder encoder;
  return encoder.encode(request, headroom, std::move(into));
}

namespace {

// The band encoders of the thread's pictures, whichever workers encode the bands.
BandedJpegEncoder& thread_banded_encoder() {
  thread_local BandedJpegEncoder encoder;
  return encoder;
}

}  // namespace

JpegResult encode_jpeg_banded(BandWorkers& workers, const JpegRequest& request,
                              std::size_t headroom, std::vector<std::uint8_t> into) {
  return thread_banded_encoder().encode(workers, request, headroom, std::move(into));
}

JpegResult encode_jpeg_banded(const JpegRequest& request, std::size_t headroom,
                              std::vector<std::uint8_t> into) {
  return thread_banded_encoder().encode(request, headroom, std::move(into));
}

}  // namespace orvo::platform
