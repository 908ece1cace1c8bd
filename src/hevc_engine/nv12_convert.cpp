#include "hevc_engine/nv12_convert.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>

#include "platform/bt709.h"

namespace orvo::hevc_engine {

void convert_bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                          std::uint32_t height, std::uint8_t* destination, std::size_t pitch) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::uint8_t* chroma_plane = destination + pitch * height;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height / 2, 8),
                    [&](const tbb::blocked_range<std::uint32_t>& pairs) {
                      for (std::uint32_t pair = pairs.begin(); pair != pairs.end(); ++pair) {
                        const std::size_t y = static_cast<std::size_t>(pair) * 2;
                        platform::bt709::rows_to_nv12(
                            bgra.data() + y * row_bytes, bgra.data() + (y + 1) * row_bytes, width,
                            destination + y * pitch, destination + (y + 1) * pitch,
                            chroma_plane + pair * pitch);
                      }
                    });
}

void copy_nv12(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
               std::uint8_t* destination, std::size_t pitch) {
  const std::uint32_t rows = height + height / 2;
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::memcpy(destination + row * pitch, nv12.data() + static_cast<std::size_t>(row) * width,
                width);
  }
}

}  // namespace orvo::hevc_engine
