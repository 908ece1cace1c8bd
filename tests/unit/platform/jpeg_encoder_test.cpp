#include "platform/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>
#include <random>
#include <thread>

#include "support/test_frames.h"

namespace orvo::platform {
namespace {

using Pixels = std::vector<std::uint8_t>;

// What a fresh compressor writes into a buffer of the library's own, grown as it goes: the
// output every picture must keep, byte for byte.
Pixels reference_encode(const JpegRequest& request) {
  const std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitCompress(), &tjDestroy);
  unsigned char* target = nullptr;
  unsigned long size = 0;
  const int width = static_cast<int>(request.width);
  const int height = static_cast<int>(request.height);
  const int status =
      tjCompress2(handle.get(), request.bgra.data(), width, width * 4, height, TJPF_BGRX, &target,
                  &size, request.quality < 90 ? TJSAMP_420 : TJSAMP_444, request.quality, 0);
  const std::unique_ptr<unsigned char, decltype(&tjFree)> written(target, &tjFree);
  EXPECT_EQ(status, 0) << tjGetErrorStr2(handle.get());
  return Pixels(target, target + size);
}

// Pixels that no encoder shrinks much (noise), or that look like a screen (flat areas, edges).
Pixels noise_bgra(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Pixels pixels(static_cast<std::size_t>(width) * height * 4);
  for (auto& byte : pixels)
    byte = static_cast<std::uint8_t>(random());
  return pixels;
}

Pixels screen_bgra(std::uint32_t width, std::uint32_t height) {
  Pixels pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      const bool text = (x / 3 + y / 7) % 5 == 0 && y % 13 < 9;
      p[0] = text ? 240 : static_cast<std::uint8_t>(40 + x % 64);
      p[1] = text ? 240 : static_cast<std::uint8_t>(60 + y % 32);
      p[2] = text ? 240 : 80;
      p[3] = 255;
    }
  }
  return pixels;
}

struct Frame {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  Pixels pixels;
};

std::vector<Frame> frames() {
  std::vector<Frame> all;
  all.push_back({"1x1", 1, 1, testing::solid_bgra(1, 1, {1, 2, 3, 4})});
  all.push_back({"17x9 noise", 17, 9, noise_bgra(17, 9, 1)});
  all.push_back({"256x256 noise", 256, 256, noise_bgra(256, 256, 2)});
  all.push_back({"641x480 screen", 641, 480, screen_bgra(641, 480)});
  all.push_back({"64x48 solid", 64, 48, testing::solid_bgra(64, 48, {10, 200, 30, 255})});
  all.push_back({"1920x1080 screen", 1920, 1080, screen_bgra(1920, 1080)});
  return all;
}

// One encoder through every frame and quality in turn, so that its kept destination meets
// pictures larger and smaller than the one before, noise at 4:4:4 near the worst case included.
TEST(JpegEncoder, WritesWhatAFreshCompressorWritesForEveryFrameAndQuality) {
  JpegEncoder encoder;
  for (int round = 0; round < 2; ++round) {
    for (const Frame& frame : frames()) {
      for (const int quality : {30, 75, 89, 90, 95}) {
        const JpegRequest request{frame.pixels, frame.width, frame.height, quality};
        const auto encoded = encoder.encode(request);
        ASSERT_TRUE(encoded) << encoded.error();
        EXPECT_EQ(*encoded, reference_encode(request)) << frame.name << " at " << quality;
      }
    }
  }
}

TEST(JpegEncoder, KeepsOneDestinationForTheLargestPictureSoFar) {
  JpegEncoder encoder;
  EXPECT_EQ(encoder.destination_capacity(), 0u);
  const Pixels large = screen_bgra(1920, 1080);
  const Pixels small = screen_bgra(320, 200);
  ASSERT_TRUE(encoder.encode({large, 1920, 1080, 90}));
  const std::size_t kept = encoder.destination_capacity();
  EXPECT_EQ(kept, tjBufSize(1920, 1080, TJSAMP_444));
  for (const auto& [pixels, width, height, quality] : {std::tuple{&small, 320u, 200u, 95},
                                                       {&large, 1920u, 1080u, 75},
                                                       {&large, 1920u, 1080u, 95}}) {
    ASSERT_TRUE(encoder.encode({*pixels, width, height, quality}));
    EXPECT_EQ(encoder.destination_capacity(), kept) << width << "x" << height << " at " << quality;
  }
}

TEST(JpegEncoder, WritesIntoTheMemoryItIsGivenWhenThatHasRoom) {
  JpegEncoder encoder;
  const Pixels screen = screen_bgra(641, 480);
  const JpegRequest request{screen, 641, 480, 75};
  const Pixels expected = reference_encode(request);
  std::vector<std::uint8_t> roomy(3, 0xAB);
  roomy.reserve(expected.size() + 16);
  const std::uint8_t* memory = roomy.data();
  const auto encoded = encoder.encode(request, 16, std::move(roomy));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->data(), memory);
  ASSERT_EQ(encoded->size(), expected.size() + 16);
  EXPECT_EQ(Pixels(encoded->begin() + 16, encoded->end()), expected);
  const auto from_small = encoder.encode(request, 0, std::vector<std::uint8_t>(8, 0xAB));
  ASSERT_TRUE(from_small);
  EXPECT_EQ(*from_small, expected) << "memory too small is grown, its old bytes gone";
}

TEST(JpegEncoder, EveryThreadGetsTheSameBytesAsAFreshCompressor) {
  const std::vector<Frame> all = frames();
  std::vector<std::string> mismatches(4);
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 3; ++repeat) {
        for (std::size_t f = t; f < all.size() + t; ++f) {
          const Frame& frame = all[f % all.size()];
          const JpegRequest request{frame.pixels, frame.width, frame.height, 89 + (f % 2 == 0)};
          const auto encoded = encode_jpeg(request, 16);
          const Pixels expected = reference_encode(request);
          if (!encoded || Pixels(encoded->begin() + 16, encoded->end()) != expected)
            mismatches[t] += std::string(frame.name) + "; ";
        }
      }
    });
  }
  threads.clear();
  for (const std::string& mismatch : mismatches)
    EXPECT_EQ(mismatch, "");
}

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

TEST(JpegEncoder, ARefusedPictureLeavesTheEncoderAsItWas) {
  JpegEncoder encoder;
  const Pixels screen = screen_bgra(641, 480);
  const JpegRequest request{screen, 641, 480, 75};
  ASSERT_TRUE(encoder.encode(request));
  const std::vector<std::uint8_t> column(65501 * 4, 0x80);
  EXPECT_FALSE(encoder.encode({column, 1, 65501, 75}));
  EXPECT_FALSE(encoder.encode({column, 0, 4, 75}));
  const auto again = encoder.encode(request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, reference_encode(request));
}

}  // namespace
}  // namespace orvo::platform
