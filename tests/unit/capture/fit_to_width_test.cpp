#include <gtest/gtest.h>

#include "capture/frame_size.h"

namespace orvo::capture {
namespace {

TEST(FitToWidth, KeepsAspectWithEvenSidesOfAtLeastTwo) {
  struct Case {
    std::uint32_t width, height, max_width;
    FrameSize expected;
  };
  const Case cases[] = {
      {2560, 1440, 1920, {1920, 1080}},
      {1366, 768, 1920, {1366, 768}},
      {1366, 768, 3840, {1366, 768}},
      {0, 0, 1920, {2, 2}},
      {1919, 1080, 1920, {1918, 1080}},
      {1920, 1081, 1920, {1920, 1080}},
      {1921, 1080, 1920, {1920, 1078}},
      {3840, 2160, 640, {640, 360}},
      {7680, 4320, 3840, {3840, 2160}},
      {1, 1, 1920, {2, 2}},
      {3, 3, 1920, {2, 2}},
      {4, 3, 1920, {4, 2}},
      {4000, 1, 640, {640, 2}},
      {4294967295u, 4294967295u, 3840, {3840, 3840}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_to_width(c.width, c.height, c.max_width), c.expected)
        << c.width << "x" << c.height << " into " << c.max_width;
  }
}

}  // namespace
}  // namespace orvo::capture
