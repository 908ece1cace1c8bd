// The encoder self-test over scripted stand-in encoders: its pattern, the pass at the twelfth
// fragment, the pass and the failure at the five-second mark, and the engine's own failures.
// The verdict runs on a scripted clock here; the program's tests run it on the real one.
#include "bin/orvo-gui/encoder_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "platform/clock.h"
#include "platform/media_encoder_standin.h"

namespace orvo::gui {
namespace {

namespace media = platform::media;
using hevc_engine::EncoderPreference;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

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

// The verdict's clock stands still unless a case moves it at a fragment: the pass at the
// twelfth fragment and the engine's failures do not depend on how fast this machine encodes.
struct ScriptedVerdictTime {
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  ProbeTiming timing() const { return {clock, {}}; }
  // Moves the clock by `step` once the given fragment has been counted.
  ProbeTiming advancing(std::map<std::uint64_t, std::chrono::milliseconds> steps) const {
    return {clock, [clock = clock, steps = std::move(steps)](std::uint64_t fragments) {
              if (const auto step = steps.find(fragments); step != steps.end())
                clock->advance(step->second);
            }};
  }
};

TEST(EncoderProbe, PassesAtTheTwelfthFragmentWithTheEncodersLabelAndCodec) {
  const auto runtime = runtime_over(media::catalogues::nvidia());
  const auto verdict =
      probe_encoder(runtime, EncoderPreference::automatic, ScriptedVerdictTime{}.timing());
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_THAT(*verdict, MatchesRegex("NVIDIA HEVC Encoder \\(x265 software stand-in\\) \\[.+\\]"
                                     "；12 个 HEVC 分片；hvc1\\..+"));
}

TEST(EncoderProbe, TheStrictPreferencesChooseTheirVendor) {
  const auto both = runtime_over(media::catalogues::both());
  const auto intel = probe_encoder(both, EncoderPreference::intel, ScriptedVerdictTime{}.timing());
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
  const auto verdict =
      probe_encoder(runtime, EncoderPreference::automatic, ScriptedVerdictTime{}.timing());
  ASSERT_FALSE(verdict);
  EXPECT_NE(verdict.error(), "");
  EXPECT_NE(verdict.error(), "硬件编码器没有输出连续 HEVC 图片");
}

// An encoder that falls silent after a few pictures (a fragment is written once the next
// picture is out, so N outputs give N - 1 fragments): the verdict waits for the five whole
// seconds, then passes with at least two fragments and fails with fewer.
TEST(EncoderProbe, TheFiveSecondVerdictCountsTheFragmentsSoFar) {
  using Steps = std::map<std::uint64_t, std::chrono::milliseconds>;
  struct Case {
    const char* what;
    std::uint32_t silent_after_outputs;
    Steps steps;
    std::optional<std::string> fragments;  // none: the failure
  };
  const Case cases[] = {
      {"three fragments at five seconds", 4, {{3, 5000ms}}, "3"},
      {"4.999 s are four whole seconds", 3, {{1, 4999ms}, {2, 1ms}}, "2"},
      {"the twelfth fragment comes before the five seconds", 40, {{1, 4999ms}}, "12"},
      {"one fragment at five seconds", 2, {{1, 5000ms}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto runtime = runtime_over(nvidia_with(
        [&](media::TransformScript& t) { t.silent_after_outputs = c.silent_after_outputs; }));
    const auto verdict = probe_encoder(runtime, EncoderPreference::automatic,
                                       ScriptedVerdictTime{}.advancing(c.steps));
    if (c.fragments) {
      ASSERT_TRUE(verdict) << verdict.error();
      EXPECT_THAT(*verdict, MatchesRegex(".+；" + *c.fragments + " 个 HEVC 分片；hvc1\\..+"));
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), "硬件编码器没有输出连续 HEVC 图片");
    }
  }
}

}  // namespace
}  // namespace orvo::gui
