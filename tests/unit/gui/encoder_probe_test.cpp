// The encoder self-test over scripted stand-in encoders: its pattern, the pass at the twelfth
// fragment, the pass and the failure at the five-second mark, and the engine's own failures.
#include "bin/orvo-gui/encoder_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/media_encoder_standin.h"

namespace orvo::gui {
namespace {

namespace media = platform::media;
using hevc_engine::EncoderPreference;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(ProbeTestFrame, IsTheFixedPatternInANewPictureEachCall) {
  const capture::SourceFrame first = probe_test_frame();
  const auto* bgra = std::get_if<capture::BgraFrame>(&first);
  ASSERT_NE(bgra, nullptr);
  EXPECT_EQ(bgra->width, 1280u);
  EXPECT_EQ(bgra->height, 720u);
  ASSERT_TRUE(bgra->bytes);
  ASSERT_EQ(bgra->bytes->size(), 3'686'400u);
  const auto pixel = [&](std::size_t i) {
    const std::uint8_t* p = bgra->bytes->data() + i * 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  };
  for (const std::size_t i : {0u, 1u, 254u, 255u, 256u, 1279u, 1280u, 921'599u})
    EXPECT_EQ(pixel(i), 0xFFC08000u + i % 255) << i;

  const capture::SourceFrame second = probe_test_frame();
  const auto* again = std::get_if<capture::BgraFrame>(&second);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->bytes->data(), bgra->bytes->data());
  EXPECT_TRUE(std::ranges::equal(*again->bytes, *bgra->bytes));
}

hevc_engine::EngineRuntime runtime_over(media::EncoderCatalogue catalogue) {
  return {media::make_standin_encoder_system(std::move(catalogue)), platform::system_clock(),
          std::make_shared<hevc_engine::EncoderThreads>()};
}

media::EncoderCatalogue nvidia_with(const std::function<void(media::TransformScript&)>& script) {
  media::EncoderCatalogue catalogue = media::catalogues::nvidia();
  script(catalogue.transforms[0]);
  return catalogue;
}

TEST(EncoderProbe, PassesAtTheTwelfthFragmentWithTheEncodersLabelAndCodec) {
  const auto runtime = runtime_over(media::catalogues::nvidia());
  const auto verdict = probe_encoder(runtime, EncoderPreference::automatic);
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_THAT(*verdict, MatchesRegex("NVIDIA HEVC Encoder \\(x265 software stand-in\\) \\[.+\\]"
                                     "；12 个 HEVC 分片；hvc1\\..+"));
}

TEST(EncoderProbe, TheStrictPreferencesChooseTheirVendor) {
  const auto both = runtime_over(media::catalogues::both());
  const auto intel = probe_encoder(both, EncoderPreference::intel);
  ASSERT_TRUE(intel) << intel.error();
  EXPECT_THAT(*intel, StartsWith("Intel(R) Quick Sync Video H.265 Encoder MFT"));

  const auto intel_only = runtime_over(media::catalogues::intel());
  const auto nvidia = probe_encoder(intel_only, EncoderPreference::nvidia);
  ASSERT_FALSE(nvidia);
  EXPECT_THAT(nvidia.error(), StartsWith("所有硬件 HEVC MFT 初始化失败: "));
}

TEST(EncoderProbe, FailsWithTheEnginesTextWithoutAnEncoder) {
  const auto runtime = runtime_over(media::catalogues::none());
  const auto verdict = probe_encoder(runtime, EncoderPreference::automatic);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "所有硬件 HEVC MFT 初始化失败: ");
}

TEST(EncoderProbe, FailsWithTheEnginesTextWhenEncodingBreaks) {
  const auto runtime = runtime_over(nvidia_with([](media::TransformScript& t) {
    t.failures[media::ScriptedCall::process_output] = {.after = 3};
  }));
  const auto verdict = probe_encoder(runtime, EncoderPreference::automatic);
  ASSERT_FALSE(verdict);
  EXPECT_NE(verdict.error(), "");
  EXPECT_NE(verdict.error(), "硬件编码器没有输出连续 HEVC 图片");
}

// An encoder that falls silent after a few pictures: the verdict waits for the five seconds.
TEST(EncoderProbe, PassesAtFiveSecondsWithFewerThanTwelveFragments) {
  const auto runtime =
      runtime_over(nvidia_with([](media::TransformScript& t) { t.silent_after_outputs = 4; }));
  const auto verdict = probe_encoder(runtime, EncoderPreference::automatic);
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_THAT(*verdict, MatchesRegex(".+；([2-9]|1[01]) 个 HEVC 分片；hvc1\\..+"));
}

TEST(EncoderProbe, FailsAtFiveSecondsWithFewerThanTwoFragments) {
  const auto runtime =
      runtime_over(nvidia_with([](media::TransformScript& t) { t.silent_after_outputs = 1; }));
  const auto verdict = probe_encoder(runtime, EncoderPreference::automatic);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "硬件编码器没有输出连续 HEVC 图片");
}

}  // namespace
}  // namespace orvo::gui
