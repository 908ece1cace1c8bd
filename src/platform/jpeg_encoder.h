// Baseline JPEG encoding of BGRA pixels (libjpeg-turbo, standard Huffman tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

  // Bytes of the destination kept for the next picture (0 before the first).
  std::size_t destination_capacity() const { return capacity_; }

 private:
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<unsigned char[]> destination_;
  std::size_t capacity_ = 0;
};

}  // namespace orvo::platform
