#include "platform/jpeg_encoder.h"

#include <gtest/gtest.h>

#include "support/test_frames.h"

namespace orvo::platform {
namespace {

TEST(JpegEncoder, ChromaIsSubsampledBelowQuality90Only) {
  const auto pixels = testing::solid_bgra(64, 48, {10, 200, 30, 255});
  struct Case {
    int quality;
    const char* subsampling;
  };
  for (const Case c : {Case{30, "420"}, Case{89, "420"}, Case{90, "444"}, Case{95, "444"}}) {
    const auto encoded = encode_jpeg({pixels, 64, 48, c.quality});
    ASSERT_TRUE(encoded) << encoded.error();
    const auto decoded = testing::decode_jpeg(*encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->subsampling, c.subsampling) << "quality " << c.quality;
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->height, 48u);
  }
}

TEST(JpegEncoder, HeadroomPrecedesTheSoiMarker) {
  const auto pixels = testing::solid_bgra(16, 16, {0, 0, 0, 0});
  const auto encoded = encode_jpeg({pixels, 16, 16, 75}, 16);
  ASSERT_TRUE(encoded);
  EXPECT_EQ((*encoded)[16], 0xFF);
  EXPECT_EQ((*encoded)[17], 0xD8);
  EXPECT_EQ(encoded->back(), 0xD9);
}

TEST(JpegEncoder, RefusesAShortBufferAndPassesTheLibrarysOwnLimitOn) {
  const auto pixels = testing::solid_bgra(4, 4, {0, 0, 0, 0});
  EXPECT_FALSE(encode_jpeg({pixels, 8, 8, 75}));
  const std::vector<std::uint8_t> column(65501 * 4, 0x80);
  const auto too_tall = encode_jpeg({column, 1, 65501, 75});
  ASSERT_FALSE(too_tall);
  EXPECT_NE(too_tall.error().find("65500"), std::string::npos) << too_tall.error();
}

}  // namespace
}  // namespace orvo::platform
