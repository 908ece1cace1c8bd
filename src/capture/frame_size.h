// The size rule shared by the NV12 output, the encoder and the frame source: fit a frame into a
// largest width, keeping the aspect ratio, with both sides even and at least 2.
#pragma once

#include <cstdint>

namespace orvo::capture {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(FrameSize, FrameSize) = default;
};

constexpr FrameSize fit_to_width(std::uint32_t width, std::uint32_t height,
                                 std::uint32_t max_width) {
  std::uint32_t w = (width < max_width ? width : max_width) & ~1u;
  std::uint32_t h = height;
  if (width > max_width) {
    h = static_cast<std::uint32_t>(static_cast<std::uint64_t>(w) * height / width);
  }
  h &= ~1u;
  if (w < 3) w = 2;
  if (h < 3) h = 2;
  return {w, h};
}

}  // namespace orvo::capture
