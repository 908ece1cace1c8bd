#include "hevc_engine/nv12_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/bt709.h"

namespace orvo::hevc_engine {
namespace {

struct Yuv {
  int y, cb, cr;
  friend bool operator==(const Yuv&, const Yuv&) = default;
};

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, int r, int g, int b) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<std::uint8_t>(b);
    pixels[i + 1] = static_cast<std::uint8_t>(g);
    pixels[i + 2] = static_cast<std::uint8_t>(r);
    pixels[i + 3] = 0xFF;
  }
  return pixels;
}

TEST(Nv12Convert, SolidColoursGiveTheirBt709Values) {
  struct Case {
    const char* name;
    int r, g, b;
    Yuv expected;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, {235, 128, 128}}, {"black", 0, 0, 0, {16, 128, 128}},
      {"red", 255, 0, 0, {63, 103, 240}},        {"green", 0, 255, 0, {172, 41, 27}},
      {"blue", 0, 0, 255, {32, 240, 119}},
  };
  for (const Case& c : cases) {
    const auto pixels = solid(4, 2, c.r, c.g, c.b);
    std::vector<std::uint8_t> out(4 * 3, 0);
    convert_bgra_to_nv12(pixels, 4, 2, out.data(), 4);
    EXPECT_EQ((Yuv{out[0], out[8], out[9]}), c.expected) << c.name;
    EXPECT_EQ(out[7], c.expected.y) << c.name;
  }
}

// The conversion written out plainly, pixel by pixel, to compare the fast one against.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& bgra, std::uint32_t w,
                                    std::uint32_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
  const auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return bgra[(y * w + x) * 4 + c];
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out[y * w + x] = static_cast<std::uint8_t>(
          ((47 * px(x, y, 2) + 157 * px(x, y, 1) + 16 * px(x, y, 0) + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t by = 0; by < h / 2; ++by) {
    for (std::uint32_t bx = 0; bx < w / 2; ++bx) {
      int cb = 0, cr = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const int r = px(bx * 2 + dx, by * 2 + dy, 2), g = px(bx * 2 + dx, by * 2 + dy, 1),
                    b = px(bx * 2 + dx, by * 2 + dy, 0);
          cb += (-26 * r - 88 * g + 114 * b + 128) / 256;
          cr += (112 * r - 102 * g - 10 * b + 128) / 256;
        }
      }
      out[w * h + by * w + bx * 2] =
          static_cast<std::uint8_t>(std::clamp((cb + 512) >> 2, 16, 240));
      out[w * h + by * w + bx * 2 + 1] =
          static_cast<std::uint8_t>(std::clamp((cr + 512) >> 2, 16, 240));
    }
  }
  return out;
}

TEST(Nv12Convert, MatchesThePlainConversionOnRandomPixelsAtAWiderPitch) {
  const std::uint32_t w = 98, h = 66, pitch = 128;
  std::mt19937 random(3);
  std::vector<std::uint8_t> bgra(w * h * 4);
  for (auto& byte : bgra)
    byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> out(pitch * h * 3 / 2, 0xAB);
  convert_bgra_to_nv12(bgra, w, h, out.data(), pitch);
  const auto expected = reference(bgra, w, h);
  for (std::uint32_t row = 0; row < h * 3 / 2; ++row) {
    ASSERT_EQ(
        std::vector<std::uint8_t>(out.begin() + row * pitch, out.begin() + row * pitch + w),
        std::vector<std::uint8_t>(expected.begin() + row * w, expected.begin() + (row + 1) * w))
        << "row " << row;
    EXPECT_EQ(out[row * pitch + w], 0xAB) << "bytes past the width stay untouched";
  }
}

// The vectorised loops have main parts and tails: widths around the vector lengths, odd pitches
// and a single pair of rows must all give the plain conversion's bytes and leave the padding.
TEST(Nv12Convert, MatchesThePlainConversionBitForBitAtOddSizesAndPitches) {
  std::mt19937 random(11);
  for (const std::uint32_t w : {2u, 6u, 14u, 16u, 30u, 34u, 62u, 66u, 130u, 1926u}) {
    for (const std::uint32_t h : {2u, 6u, 34u}) {
      for (const std::uint32_t padding : {0u, 1u, 3u, 61u}) {
        const std::uint32_t pitch = w + padding;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
        for (auto& byte : bgra)
          byte = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> out(static_cast<std::size_t>(pitch) * h * 3 / 2, 0xAB);
        convert_bgra_to_nv12(bgra, w, h, out.data(), pitch);
        const auto expected = reference(bgra, w, h);
        for (std::uint32_t row = 0; row < h * 3 / 2; ++row) {
          const auto at = out.begin() + static_cast<std::ptrdiff_t>(row) * pitch;
          ASSERT_TRUE(
              std::equal(at, at + w, expected.begin() + static_cast<std::ptrdiff_t>(row) * w))
              << w << "x" << h << " pitch " << pitch << " row " << row;
          ASSERT_TRUE(std::all_of(at + w, at + pitch, [](std::uint8_t b) { return b == 0xAB; }))
              << w << "x" << h << " pitch " << pitch << " row " << row << " padding written";
        }
      }
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// The conversion picks its AVX2 build at run time; the x86-64 baseline build, which this machine
// may never pick, must give the same bytes.
TEST(Nv12Convert, TheBaselineBuildMatchesThePlainConversion) {
  std::mt19937 random(5);
  for (const std::uint32_t w : {2u, 14u, 34u, 1926u}) {
    const std::uint32_t h = 4;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    for (auto& byte : bgra)
      byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
    for (std::uint32_t pair = 0; pair < h / 2; ++pair) {
      const std::size_t y = 2 * pair;
      platform::bt709::detail::rows_to_nv12_baseline(
          bgra.data() + y * w * 4, bgra.data() + (y + 1) * w * 4, w, out.data() + y * w,
          out.data() + (y + 1) * w, out.data() + static_cast<std::size_t>(w) * h + pair * w);
    }
    EXPECT_EQ(out, reference(bgra, w, h)) << "width " << w;
  }
}
#endif

TEST(Nv12Convert, CopyKeepsPlanesAtThePitch) {
  const std::uint32_t w = 6, h = 4, pitch = 8;
  std::vector<std::uint8_t> nv12(w * h * 3 / 2);
  for (std::size_t i = 0; i < nv12.size(); ++i)
    nv12[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> out(pitch * h * 3 / 2, 0);
  copy_nv12(nv12, w, h, out.data(), pitch);
  EXPECT_EQ(out[pitch * 1 + 0], 6);
  EXPECT_EQ(out[pitch * 4 + 0], 24) << "chroma starts at row `height`";
  EXPECT_EQ(out[pitch * 5 + 5], 35);
  EXPECT_EQ(out[pitch * 5 + 6], 0);
}

}  // namespace
}  // namespace orvo::hevc_engine
