// The program's icon as the window and the notification area get it.
#include "icon/icon.h"

#include <gtest/gtest.h>

namespace orvo::ui {
namespace {

struct Pixel {
  int r, g, b, a;
};

Pixel at(const std::vector<std::uint8_t>& pixels, int size, int x, int y) {
  const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Icon, ABlueRoundedSquareWithAWhiteMonitorAtEitherSize) {
  for (const int size : {kWindowIconSize, kTrayIconSize}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> pixels = icon_rgba(size);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(size) * size * 4);
    // Rounded: the corners are clear, the edges' middles are not.
    EXPECT_EQ(at(pixels, size, 0, 0).a, 0);
    EXPECT_EQ(at(pixels, size, size - 1, size - 1).a, 0);
    EXPECT_EQ(at(pixels, size, size / 2, size * 6 / 128).a, 255);
    // Blue inside the screen and around the monitor, white on the screen's frame.
    const Pixel screen = at(pixels, size, size / 2, size * 57 / 128);
    EXPECT_GT(screen.b, screen.r + 80);
    const Pixel frame = at(pixels, size, size / 2, size * 33 / 128);
    EXPECT_GE(frame.r, 240);
    EXPECT_GE(frame.g, 240);
    EXPECT_EQ(frame.a, 255);
  }
  EXPECT_EQ(icon_rgba(kWindowIconSize).size(), 65536u);
}

}  // namespace
}  // namespace orvo::ui
