// The encoder's input conversions: packed BGRA to NV12 (BT.709, 2x2 blocks, integer arithmetic,
// rows in parallel) and packed NV12 into a pitched buffer.
#pragma once

#include <cstdint>
#include <span>

namespace orvo::hevc_engine {

// Writes `height` Y rows then height / 2 interleaved CbCr rows at `pitch` bytes per row into
// `destination`. Width and height are even; `bgra` holds width x height x 4 bytes.
void convert_bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                          std::uint32_t height, std::uint8_t* destination, std::size_t pitch);

// Copies packed NV12 (width x height Y bytes, then width x height / 2 CbCr bytes) row by row.
void copy_nv12(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
               std::uint8_t* destination, std::size_t pitch);

}  // namespace orvo::hevc_engine
