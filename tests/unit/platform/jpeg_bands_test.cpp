// The band plan and the joiner on real band outputs of the library, whole and spoilt.
#include "platform/jpeg_bands.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>
#include <random>

#include "platform/jpeg_encoder.h"
#include "support/jpeg_band_cases.h"
#include "support/test_frames.h"

namespace orvo::platform::jpeg_bands {
namespace {

using Pixels = std::vector<std::uint8_t>;

TEST(JpegBandPlan, CutsWholeMcuRowsWithinTheRestartIntervalsLimit) {
  struct Case {
    std::uint32_t width, height;
    McuSize mcu;
    std::uint32_t wanted;
    BandPlan plan;
  };
  for (const Case& c : {
           Case{1920, 1080, {16, 16}, 4, {272, 4}},
           Case{1920, 1080, {8, 8}, 4, {272, 4}},
           Case{1920, 1080, {16, 16}, 8, {144, 8}},
           Case{1920, 1081, {16, 16}, 4, {272, 4}},
           Case{1920, 1080, {16, 16}, 1, {1080, 1}},
           Case{640, 16, {16, 16}, 4, {16, 1}},
           Case{640, 17, {16, 16}, 4, {16, 2}},
           Case{640, 40, {8, 8}, 4, {16, 3}},
           // 8188 MCUs a row: a band holds at most 8 MCU rows.
           Case{65500, 1000, {8, 8}, 2, {64, 16}},
           Case{65500, 1000, {16, 16}, 2, {256, 4}},
       }) {
    const BandPlan plan = plan_bands(c.width, c.height, c.mcu, c.wanted);
    EXPECT_EQ(plan.rows_per_band, c.plan.rows_per_band) << c.width << "x" << c.height;
    EXPECT_EQ(plan.bands, c.plan.bands) << c.width << "x" << c.height;
  }
}

// Real bands: the library's pictures of consecutive row ranges.
std::vector<Pixels> encode_bands(const Pixels& bgra, std::uint32_t width, std::uint32_t height,
                                 int quality, std::uint32_t rows_per_band) {
  std::vector<Pixels> bands;
  JpegEncoder encoder;
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t row = 0; row < height; row += rows_per_band) {
    const std::uint32_t rows = std::min(rows_per_band, height - row);
    const JpegRequest request{std::span(bgra).subspan(row * row_bytes, rows * row_bytes), width,
                              rows, quality};
    bands.push_back(*encoder.encode(request));
  }
  return bands;
}

std::expected<Pixels, std::string> join(const std::vector<Pixels>& bands, Pixels out = {}) {
  std::vector<std::span<const std::uint8_t>> spans(bands.begin(), bands.end());
  if (auto joined = join_bands(spans, out); !joined) return std::unexpected(joined.error());
  return out;
}

std::size_t find(const Pixels& bytes, std::initializer_list<std::uint8_t> pattern,
                 std::size_t from = 0) {
  const auto found = std::search(bytes.begin() + from, bytes.end(), pattern.begin(), pattern.end());
  return found == bytes.end() ? std::string::npos : found - bytes.begin();
}

TEST(JpegBandJoin, WritesOneHeaderADriAndTheBandsBetweenCyclingRestartMarkers) {
  const Pixels pixels = testing::text_bgra(40, 11 * 16);
  const auto bands = encode_bands(pixels, 40, 11 * 16, 75, 16);
  ASSERT_EQ(bands.size(), 11u);
  const auto joined = join(bands, Pixels{1, 2, 3});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(Pixels(joined->begin(), joined->begin() + 3), (Pixels{1, 2, 3})) << "kept in front";
  const Pixels picture(joined->begin() + 3, joined->end());
  const std::size_t dri = find(picture, {0xFF, 0xDD});
  const std::size_t sos = find(picture, {0xFF, 0xDA});
  ASSERT_NE(dri, std::string::npos);
  EXPECT_EQ(dri + 6, sos) << "DRI right before the SOS";
  // 40 columns of 16: three MCUs a row, one MCU row a band.
  EXPECT_EQ(Pixels(picture.begin() + dri, picture.begin() + dri + 6),
            (Pixels{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x03}));
  std::size_t at = sos;
  for (const std::uint8_t marker : {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0, 0xD1}) {
    const std::size_t next = find(picture, {0xFF, marker}, at);
    ASSERT_NE(next, std::string::npos) << std::hex << int{marker};
    at = next + 2;
  }
  EXPECT_EQ(find(picture, {0xFF, 0xD2}, at), std::string::npos);
  EXPECT_EQ(picture.size() - 2, find(picture, {0xFF, 0xD9}, at));
  const auto decoded = testing::decode_jpeg(picture);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->height, 11u * 16);
}

TEST(JpegBandJoin, AppendsASingleBandAsItIs) {
  const Pixels pixels = testing::text_bgra(33, 20);
  const auto bands = encode_bands(pixels, 33, 20, 90, 20);
  const auto joined = join(bands, Pixels{9});
  ASSERT_TRUE(joined) << joined.error();
  Pixels expected{9};
  expected.insert(expected.end(), bands[0].begin(), bands[0].end());
  EXPECT_EQ(*joined, expected);
}

// Sets a 16-bit big-endian field of the SOF segment (5: height, 7: width).
void set_sof_field(Pixels& band, std::size_t offset, std::uint16_t value) {
  const std::size_t sof = find(band, {0xFF, 0xC0});
  band[sof + offset] = static_cast<std::uint8_t>(value >> 8);
  band[sof + offset + 1] = static_cast<std::uint8_t>(value);
}

// A band with TurboJPEG's own restart every MCU row.
Pixels band_with_restarts(const Pixels& bgra, std::uint32_t width, std::uint32_t height) {
  ::setenv("TJ_RESTART", "1", 1);
  Pixels band = *JpegEncoder().encode({bgra, width, height, 75});
  ::unsetenv("TJ_RESTART");
  return band;
}

Pixels progressive(const Pixels& bgra, std::uint32_t width, std::uint32_t height) {
  const std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitCompress(), &tjDestroy);
  unsigned char* target = nullptr;
  unsigned long size = 0;
  tjCompress2(handle.get(), bgra.data(), static_cast<int>(width), static_cast<int>(width) * 4,
              static_cast<int>(height), TJPF_BGRX, &target, &size, TJSAMP_420, 75,
              TJFLAG_PROGRESSIVE);
  const std::unique_ptr<unsigned char, decltype(&tjFree)> written(target, &tjFree);
  return Pixels(target, target + size);
}

TEST(JpegBandJoin, RefusesBandsThatCannotBeJoinedAndLeavesTheOutputAlone) {
  const Pixels pixels = testing::text_bgra(48, 48);
  const auto good = encode_bands(pixels, 48, 48, 75, 16);
  ASSERT_EQ(good.size(), 3u);
  const std::size_t data_end = good[1].size() - 2;
  struct Case {
    const char* name;
    std::function<void(std::vector<Pixels>&)> spoil;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no bands", [](auto& b) { b.clear(); }, "no bands"},
      {"no SOI", [](auto& b) { b[1][1] = 0xD9; }, "band 1: band does not start with SOI"},
      {"empty band", [](auto& b) { b[2].clear(); }, "band 2: band does not start with SOI"},
      {"EOI missing", [](auto& b) { b[1].resize(b[1].size() - 2); }, "has no EOI"},
      {"bytes after EOI", [](auto& b) { b[2].push_back(0); }, "bytes after its EOI"},
      {"marker in the data",
       [&](auto& b) {
         b[1].insert(b[1].begin() + data_end, {0xFF, 0xD3});
       },
       "data holds a marker"},
      {"own restarts", [&](auto& b) { b[1] = band_with_restarts(pixels, 48, 16); },
       "restart interval of its own"},
      {"progressive", [&](auto& b) { b[0] = progressive(pixels, 48, 16); }, "not a baseline JPEG"},
      {"other quality", [&](auto& b) { b[1] = encode_bands(pixels, 48, 16, 76, 16)[0]; },
       "band 1 has headers unlike the first band's"},
      {"other width",
       [&](auto& b) { b[2] = encode_bands(testing::text_bgra(47, 16), 47, 16, 75, 16)[0]; },
       "band 2 has headers unlike"},
      {"short middle band", [&](auto& b) { b[1] = encode_bands(pixels, 48, 8, 75, 8)[0]; },
       "band 1 is not as tall as the first band"},
      {"tall last band", [&](auto& b) { b[2] = encode_bands(pixels, 48, 32, 75, 32)[0]; },
       "the last band is taller than the first"},
      {"part of an MCU row",
       [&](auto& b) {
         const auto eights = encode_bands(pixels, 48, 24, 75, 8);
         b.assign(eights.begin(), eights.end());
       },
       "not a whole number of MCU rows"},
      {"frame too tall",
       [](auto& b) {
         for (auto& band : b)
           set_sof_field(band, 5, 32768);
       },
       "taller than a JPEG frame can be"},
      // 4094 MCUs a row, 17 MCU rows a band.
      {"interval too long",
       [](auto& b) {
         for (auto& band : b) {
           set_sof_field(band, 7, 65500);
           set_sof_field(band, 5, 272);
         }
       },
       "more MCUs than a restart interval can"},
      {"zero width",
       [](auto& b) {
         for (auto& band : b)
           set_sof_field(band, 7, 0);
       },
       "declares no pixels"},
  };
  for (const Case& c : cases) {
    std::vector<Pixels> bands = good;
    c.spoil(bands);
    const Pixels before{7, 7};
    Pixels out = before;
    std::vector<std::span<const std::uint8_t>> spans(bands.begin(), bands.end());
    const auto joined = join_bands(spans, out);
    ASSERT_FALSE(joined) << c.name;
    EXPECT_NE(joined.error().find(c.error), std::string::npos) << c.name << ": " << joined.error();
    EXPECT_EQ(out, before) << c.name;
  }
}

// Every cut of a band and a few thousand bytes changed at random: a clear refusal or a joined
// picture, never a read outside the bands.
TEST(JpegBandJoin, SurvivesTruncatedAndCorruptedBands) {
  const Pixels pixels = testing::noise_bgra(24, 32, 11);
  const auto good = encode_bands(pixels, 24, 32, 90, 16);
  for (std::size_t band = 0; band < good.size(); ++band) {
    for (std::size_t size = 0; size < good[band].size(); ++size) {
      std::vector<Pixels> bands = good;
      bands[band].resize(size);
      EXPECT_FALSE(join(bands)) << "band " << band << " cut to " << size;
    }
  }
  std::mt19937 random(5);
  for (int trial = 0; trial < 4000; ++trial) {
    std::vector<Pixels> bands = good;
    Pixels& band = bands[random() % bands.size()];
    for (int change = 0; change < 1 + trial % 3; ++change) {
      const std::uint8_t value = trial % 2 ? 0xFF : static_cast<std::uint8_t>(random());
      band[random() % band.size()] = value;
    }
    const auto joined = join(bands);
    if (joined) EXPECT_EQ(joined->back(), 0xD9);
  }
}

}  // namespace
}  // namespace orvo::platform::jpeg_bands
