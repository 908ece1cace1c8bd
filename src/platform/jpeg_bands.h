// Horizontal bands of one picture, each a baseline JPEG of its own, joined into a single baseline
// JPEG with restart markers. A band's encoder starts its DC prediction at 0 and pads its last
// byte with 1-bits, exactly what a restart does, so the joined picture holds the coefficients
// of the whole picture encoded in one piece and decodes to the same pixels. Pure byte work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvo::platform::jpeg_bands {

// The largest restart interval the DRI segment can hold, in MCUs.
inline constexpr std::uint32_t kMaxRestartInterval = 65535;

struct McuSize {
  std::uint32_t width = 8;
  std::uint32_t height = 8;
};

// How a picture is cut: every band but the last has `rows_per_band` rows, a whole number of MCU
// rows; the last has the rest.
struct BandPlan {
  std::uint32_t rows_per_band = 0;
  std::uint32_t bands = 1;
};

// The height split into about `wanted_bands` bands of whole MCU rows, each holding at most
// kMaxRestartInterval MCUs. One band for a picture of at most one MCU row or a wish of one.
BandPlan plan_bands(std::uint32_t width, std::uint32_t height, McuSize mcu,
                    std::uint32_t wanted_bands);

// Bands of `rows_per_band` rows for a picture of `height` rows (rows_per_band > 0).
std::uint32_t band_count(std::uint32_t height, std::uint32_t rows_per_band);

// Appends the picture made of `bands` (the encoder's outputs, top to bottom) to `out`: the first
// band's headers with the frame height set to the sum of the bands' heights, a DRI segment of
// one band's MCUs, the first band's SOS, then each band's entropy-coded data in order with
// RST0..RST7 between them, then EOI. A single band is appended as it is. Refused, with `out`
// left as it was, unless every band is a baseline JPEG with one scan of all its components,
// no restart interval of its own and the same headers as the first band but for its height;
// every band but the last is as tall as the first, which is a whole number of MCU rows; the
// last is not taller; and the total and the interval fit their 16-bit fields.
std::expected<void, std::string> join_bands(std::span<const std::span<const std::uint8_t>> bands,
                                            std::vector<std::uint8_t>& out);

}  // namespace orvo::platform::jpeg_bands
