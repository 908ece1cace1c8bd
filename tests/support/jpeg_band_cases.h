// Pictures for the banded JPEG proofs: frames of awkward sizes and content, the qualities at and
// around the chroma sampling switch, and band heights from the encoder's own choice down to one
// MCU row. The unit tests, the ffmpeg test and the browser fixture all use this one table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/jpeg_encoder.h"

namespace orvo::testing {

struct BandFrame {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// 1920x1080 and 1920x1081 text-like screens, a 1920x1080 noisy frame, and small ones with odd
// widths and heights that are no multiple of 16 (17, 8, 1x1).
std::vector<BandFrame> band_frames();

inline constexpr int kBandQualities[] = {50, 75, 89, 90, 95};

// Pixels no encoder shrinks much, or pixels like a terminal's text on a gradient.
std::vector<std::uint8_t> noise_bgra(std::uint32_t width, std::uint32_t height, unsigned seed);
std::vector<std::uint8_t> text_bgra(std::uint32_t width, std::uint32_t height);

struct BandedPair {
  std::string name;       // frame, quality and band height, usable as a file name
  std::size_t frame = 0;  // in the frames given
  int quality = 0;
  std::uint32_t rows_per_band = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> single;  // JpegEncoder's picture
  std::vector<std::uint8_t> banded;  // the same picture in bands
  std::uint32_t bands = 1;
};

// For every frame and quality: the encoder's own band choice, one MCU row per band (RST0..RST7
// cycle), and three. Band heights that come out the same for a frame are made once.
std::vector<BandedPair> banded_pairs(const std::vector<BandFrame>& frames);

// The number of RSTn markers in a picture's entropy-coded data (after its SOS).
std::uint32_t restart_markers(const std::vector<std::uint8_t>& picture);

}  // namespace orvo::testing
