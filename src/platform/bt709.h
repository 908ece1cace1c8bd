// BT.709 limited-range RGB to Y'CbCr in integer arithmetic, the one colour matrix of the video
// path: the encoder's input conversion and the graphics-device stand-in both use it, and the
// encoder signals BT.709 in the stream.
#pragma once

#include <algorithm>
#include <cstdint>

// The row loops are built at -O3 so that GCC vectorises them in an -O2 build, once for AVX2 and
// once for the x86-64 baseline, chosen at run time. Other compilers get the plain loops.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ORVO_BT709_DISPATCH 1
#define ORVO_BT709_BODY [[gnu::always_inline]] inline
#define ORVO_BT709_FAST(...) [[gnu::optimize("O3"), __VA_ARGS__]] inline
#else
#define ORVO_BT709_BODY inline
#endif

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

namespace detail {

// One packed BGRA row to its Y row: a straight loop over pixels.
ORVO_BT709_BODY void luma_row(const std::uint8_t* __restrict bgra, std::uint32_t width,
                              std::uint8_t* __restrict y) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* pixel = bgra + 4 * static_cast<std::size_t>(x);
    y[x] = static_cast<std::uint8_t>(luma(pixel[2], pixel[1], pixel[0]));
  }
}

// Sum of the chroma parts of the 2x2 block whose top-left pixel is `a` (top row) and `b` (the
// row below).
ORVO_BT709_BODY int block_cb(const std::uint8_t* a, const std::uint8_t* b) {
  return cb_part(a[2], a[1], a[0]) + cb_part(a[6], a[5], a[4]) + cb_part(b[2], b[1], b[0]) +
         cb_part(b[6], b[5], b[4]);
}
ORVO_BT709_BODY int block_cr(const std::uint8_t* a, const std::uint8_t* b) {
  return cr_part(a[2], a[1], a[0]) + cr_part(a[6], a[5], a[4]) + cr_part(b[2], b[1], b[0]) +
         cr_part(b[6], b[5], b[4]);
}

// Two BGRA rows to their interleaved CbCr row, one 2x2 block per pair of bytes.
ORVO_BT709_BODY void chroma_row(const std::uint8_t* __restrict top,
                                const std::uint8_t* __restrict bottom, std::uint32_t width,
                                std::uint8_t* __restrict chroma) {
  for (std::uint32_t x = 0; x < width / 2; ++x) {
    const std::size_t at = 8 * static_cast<std::size_t>(x);
    chroma[2 * x] = block_chroma(block_cb(top + at, bottom + at));
    chroma[2 * x + 1] = block_chroma(block_cr(top + at, bottom + at));
  }
}

ORVO_BT709_BODY void rows_to_nv12_plain(const std::uint8_t* top, const std::uint8_t* bottom,
                                        std::uint32_t width, std::uint8_t* y_top,
                                        std::uint8_t* y_bottom, std::uint8_t* chroma) {
  luma_row(top, width, y_top);
  luma_row(bottom, width, y_bottom);
  chroma_row(top, bottom, width, chroma);
}

#if ORVO_BT709_DISPATCH
ORVO_BT709_FAST(gnu::target("avx2"))
void rows_to_nv12_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                       std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* chroma) {
  rows_to_nv12_plain(top, bottom, width, y_top, y_bottom, chroma);
}

ORVO_BT709_FAST(gnu::noinline)
void rows_to_nv12_baseline(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                           std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* chroma) {
  rows_to_nv12_plain(top, bottom, width, y_top, y_bottom, chroma);
}
#endif

}  // namespace detail

// Two packed BGRA rows of an even width to two Y rows and their interleaved CbCr row. The rows
// must not overlap.
inline void rows_to_nv12(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                         std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* chroma) {
#if ORVO_BT709_DISPATCH
  if (__builtin_cpu_supports("avx2")) {
    detail::rows_to_nv12_avx2(top, bottom, width, y_top, y_bottom, chroma);
  } else {
    detail::rows_to_nv12_baseline(top, bottom, width, y_top, y_bottom, chroma);
  }
#else
  detail::rows_to_nv12_plain(top, bottom, width, y_top, y_bottom, chroma);
#endif
}

}  // namespace orvo::platform::bt709

#undef ORVO_BT709_BODY
#undef ORVO_BT709_FAST
#undef ORVO_BT709_DISPATCH
