// Baseline JPEG encoding of BGRA pixels (libjpeg-turbo, standard Huffman tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

// Encodes into a buffer that begins with `headroom` unused bytes followed by the encoder's
// output (which starts with the SOI marker), so a caller can put bytes in front without a copy.
// The error is the encoder's own description.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const JpegRequest& request,
                                                                  std::size_t headroom = 0);

}  // namespace orvo::platform
