// Baseline JPEG encoding of BGRA pixels (libjpeg-turbo, standard Huffman tables), in one piece
// or in horizontal bands encoded at once and joined with restart markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/band_workers.h"
#include "platform/jpeg_bands.h"

namespace orvo::platform {

struct JpegRequest {
  std::span<const std::uint8_t> bgra;  // rows packed, alpha ignored
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int quality = 75;  // chroma 4:2:0 below 90, 4:4:4 from 90
};

using JpegResult = std::expected<std::vector<std::uint8_t>, std::string>;

// Encodes into a buffer that begins with `headroom` unused bytes followed by the encoder's
// output (which starts with the SOI marker), so a caller can put bytes in front without a copy.
// The error is the encoder's own description. Runs on the calling thread's own JpegEncoder. The
// result is written into the memory of `into` when it has room (its contents are dropped).
JpegResult encode_jpeg(const JpegRequest& request, std::size_t headroom = 0,
                       std::vector<std::uint8_t> into = {});

// As encode_jpeg, on the calling thread's own BandedJpegEncoder: a large picture is encoded in
// bands on `workers`, and decodes to the pixels encode_jpeg's picture decodes to.
JpegResult encode_jpeg_banded(BandWorkers& workers, const JpegRequest& request,
                              std::size_t headroom = 0, std::vector<std::uint8_t> into = {});
// The same for a thread with no workers to share: its encoder starts workers of its own.
JpegResult encode_jpeg_banded(const JpegRequest& request, std::size_t headroom = 0,
                              std::vector<std::uint8_t> into = {});

// The MCU of the chroma sampling a quality chooses: 16x16 at 4:2:0, 8x8 at 4:4:4.
jpeg_bands::McuSize jpeg_mcu_size(int quality);

// One compressor and one destination of the library's worst-case size for the largest picture
// so far, both made once and kept: only the bytes a picture takes are copied out of it. Not for
// two threads at once.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  JpegResult encode(const JpegRequest& request, std::size_t headroom = 0,
                    std::vector<std::uint8_t> into = {});

  // The picture in the kept destination, valid until the next call: for a request whose pixels
  // suffice and whose sides are ones the library takes (see takes()).
  std::expected<std::span<const std::uint8_t>, std::string> encode_kept(const JpegRequest& request);

  // Whether encode_kept can serve the request; encode answers the others with their error.
  static bool takes(const JpegRequest& request);

  // Bytes of the destination kept for the next picture (0 before the first).
  std::size_t destination_capacity() const { return capacity_; }

 private:
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<unsigned char[]> destination_;
  std::size_t capacity_ = 0;

  std::expected<void, std::string> make_compressor();
  std::expected<void, std::string> reserve_destination(std::size_t worst_case);
};

// Pictures of at least kMinBandedRows rows cut into bands of whole MCU rows, two for each thread
// that takes bands (the workers and the caller) and at most kMaxBands, each encoded by a
// JpegEncoder of its own that is kept for the next picture, all at once, then joined. More bands
// than threads let the threads that start first take the bands of workers that wake late or are
// busy with another caller's picture. On four threads at 20 pictures a second a 1080p picture
// takes about a third of its one-piece time for the same CPU time within a few percent
// (bench/capture_jpeg_bench paced). Smaller pictures, a single thread and requests the library
// refuses get one piece, with encode's bytes and errors. Not for two threads at once; encoders
// of several threads may share one BandWorkers.
class BandedJpegEncoder {
 public:
  static constexpr std::uint32_t kMinBandedRows = 256;
  static constexpr std::uint32_t kBandsPerThread = 2;
  static constexpr std::uint32_t kMaxBands = 8;

  // One less than the hardware threads the process may use, since the caller takes bands too;
  // workers beyond kMaxBands - 1 would never get a band.
  static std::size_t default_workers();

  BandedJpegEncoder();
  ~BandedJpegEncoder();
  BandedJpegEncoder(const BandedJpegEncoder&) = delete;
  BandedJpegEncoder& operator=(const BandedJpegEncoder&) = delete;

  // In bands on `workers`, which must outlive the call.
  JpegResult encode(BandWorkers& workers, const JpegRequest& request, std::size_t headroom = 0,
                    std::vector<std::uint8_t> into = {});
  // In bands on workers of this encoder's own (default_workers() of them), started at the first
  // picture that needs them.
  JpegResult encode(const JpegRequest& request, std::size_t headroom = 0,
                    std::vector<std::uint8_t> into = {});

  // How encode cuts the picture with `workers` workers taking bands beside the caller.
  static jpeg_bands::BandPlan plan(const JpegRequest& request, std::size_t workers);
  // The same with default_workers().
  static jpeg_bands::BandPlan plan(const JpegRequest& request);

  // In bands of `rows_per_band` rows, which must be a whole number of MCU rows unless it covers
  // the picture (then one piece, encode's bytes).
  JpegResult encode_in_bands(BandWorkers& workers, const JpegRequest& request,
                             std::uint32_t rows_per_band, std::size_t headroom = 0,
                             std::vector<std::uint8_t> into = {});
  JpegResult encode_in_bands(const JpegRequest& request, std::uint32_t rows_per_band,
                             std::size_t headroom = 0, std::vector<std::uint8_t> into = {});

  // The JpegEncoders kept for bands (the most bands a picture had so far).
  std::size_t band_encoders() const { return bands_.size(); }

 private:
  BandWorkers& own_workers();

  JpegEncoder whole_;
  std::vector<std::unique_ptr<JpegEncoder>> bands_;
  std::unique_ptr<BandWorkers> own_workers_;
};

// Band workers for the pictures of a process: BandedJpegEncoder::default_workers() threads named
// "jpeg-band". One such pool serves every thread that makes pictures; a pool per thread would
// leave most of its threads idle.
class JpegBandWorkers final : public BandWorkers {
 public:
  JpegBandWorkers();
};

}  // namespace orvo::platform
