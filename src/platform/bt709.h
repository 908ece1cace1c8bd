// BT.709 limited-range RGB to Y'CbCr in integer arithmetic, the one colour matrix of the video
// path: the encoder's input conversion and the graphics-device stand-in both use it, and the
// encoder signals BT.709 in the stream.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvo::platform::bt709 {

inline int luma(int r, int g, int b) {
  return ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16;
}

// Chroma of one pixel without its offset, truncated toward zero.
inline int cb_part(int r, int g, int b) {
  return (-26 * r - 88 * g + 114 * b + 128) / 256;
}
inline int cr_part(int r, int g, int b) {
  return (112 * r - 102 * g - 10 * b + 128) / 256;
}

// Chroma of a 2x2 block from the sum of its four pixels' parts.
inline std::uint8_t block_chroma(int sum_of_parts) {
  return static_cast<std::uint8_t>(std::clamp((sum_of_parts + 512) >> 2, 16, 240));
}

// Two packed BGRA rows of an even width to two Y rows and their interleaved CbCr row.
inline void rows_to_nv12(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                         std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* chroma) {
  for (std::uint32_t x = 0; x < width; x += 2) {
    const std::uint8_t* pixels[4] = {top + x * 4, top + x * 4 + 4, bottom + x * 4,
                                     bottom + x * 4 + 4};
    std::uint8_t* lumas[4] = {y_top + x, y_top + x + 1, y_bottom + x, y_bottom + x + 1};
    int cb = 0;
    int cr = 0;
    for (int i = 0; i < 4; ++i) {
      const int b = pixels[i][0], g = pixels[i][1], r = pixels[i][2];
      *lumas[i] = static_cast<std::uint8_t>(luma(r, g, b));
      cb += cb_part(r, g, b);
      cr += cr_part(r, g, b);
    }
    chroma[x] = block_chroma(cb);
    chroma[x + 1] = block_chroma(cr);
  }
}

}  // namespace orvo::platform::bt709
