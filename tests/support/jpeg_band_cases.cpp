#include "support/jpeg_band_cases.h"

#include <algorithm>
#include <random>
#include <set>

#include "platform/jpeg_bands.h"

namespace orvo::testing {

std::vector<std::uint8_t> noise_bgra(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (auto& byte : pixels)
    byte = static_cast<std::uint8_t>(random());
  return pixels;
}

std::vector<std::uint8_t> text_bgra(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // Cells of 6x13 pixels, most of them holding a "glyph" of strokes, on a slow gradient.
      const std::uint32_t cx = x % 6, cy = y % 13, cell = x / 6 * 7 + y / 13 * 3;
      const bool glyph = cell % 5 != 0 && cy >= 2 && cy <= 10 &&
                         (cx == 1 + cell % 3 || cy == 2 + cell % 7 || (cx + cy + cell) % 9 == 0);
      p[0] = glyph ? 230 : static_cast<std::uint8_t>(30 + x * 50 / std::max(width, 1u));
      p[1] = glyph ? static_cast<std::uint8_t>(200 + cell % 40) : 40;
      p[2] = glyph ? 220 : static_cast<std::uint8_t>(20 + y * 60 / std::max(height, 1u));
      p[3] = 255;
    }
  }
  return pixels;
}

std::vector<BandFrame> band_frames() {
  std::vector<BandFrame> frames;
  frames.push_back({"1920x1080-text", 1920, 1080, text_bgra(1920, 1080)});
  frames.push_back({"1920x1081-text", 1920, 1081, text_bgra(1920, 1081)});
  frames.push_back({"961x541-noise", 961, 541, noise_bgra(961, 541, 7)});
  frames.push_back({"1919x300-text", 1919, 300, text_bgra(1919, 300)});
  frames.push_back({"641x17-noise", 641, 17, noise_bgra(641, 17, 3)});
  frames.push_back({"333x8-text", 333, 8, text_bgra(333, 8)});
  frames.push_back({"1x1-noise", 1, 1, noise_bgra(1, 1, 5)});
  return frames;
}

namespace {

// Band heights for a frame at a quality: the encoder's choice, one and three MCU rows. A height
// covering the picture (one piece) appears once, as the picture's height.
std::vector<std::uint32_t> band_heights(const BandFrame& frame, int quality) {
  const platform::jpeg_bands::McuSize mcu = platform::jpeg_mcu_size(quality);
  const std::uint32_t planned =
      platform::BandedJpegEncoder::plan({frame.bgra, frame.width, frame.height, quality})
          .rows_per_band;
  std::set<std::uint32_t> heights;
  for (const std::uint32_t rows : {planned, mcu.height, 3 * mcu.height})
    heights.insert(std::min(rows, frame.height));
  return {heights.begin(), heights.end()};
}

}  // namespace

std::vector<BandedPair> banded_pairs(const std::vector<BandFrame>& frames) {
  platform::JpegEncoder single;
  platform::BandedJpegEncoder banded;
  std::vector<BandedPair> pairs;
  for (std::size_t index = 0; index < frames.size(); ++index) {
    const BandFrame& frame = frames[index];
    for (const int quality : kBandQualities) {
      const platform::JpegRequest request{frame.bgra, frame.width, frame.height, quality};
      const auto whole = single.encode(request);
      for (const std::uint32_t rows : band_heights(frame, quality)) {
        BandedPair pair;
        pair.name = frame.name + "-q" + std::to_string(quality) + "-r" + std::to_string(rows);
        pair.frame = index;
        pair.quality = quality;
        pair.rows_per_band = rows;
        pair.width = frame.width;
        pair.height = frame.height;
        pair.bands = platform::jpeg_bands::band_count(frame.height, rows);
        const auto in_bands = banded.encode_in_bands(request, rows);
        if (whole) pair.single = *whole;
        if (in_bands) pair.banded = *in_bands;
        pairs.push_back(std::move(pair));
      }
    }
  }
  return pairs;
}

std::uint32_t restart_markers(const std::vector<std::uint8_t>& picture) {
  std::size_t at = 2;
  // Segments by their lengths up to the SOS, then markers in the data.
  while (at + 4 <= picture.size() && picture[at] == 0xFF && picture[at + 1] != 0xDA)
    at += 2 + (picture[at + 2] << 8 | picture[at + 3]);
  std::uint32_t count = 0;
  for (; at + 1 < picture.size(); ++at) {
    if (picture[at] == 0xFF && picture[at + 1] >= 0xD0 && picture[at + 1] <= 0xD7) ++count;
  }
  return count;
}

}  // namespace orvo::testing
