// Choosing the hardware encoder: which candidates a catalogue and a preference give, in which
// order they are tried, how a failed candidate shows in the display name, and the probe.
#include "hevc_engine/encoder_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/media_encoder_standin.h"

namespace orvo::hevc_engine {
namespace {

namespace media = platform::media;
using ::testing::HasSubstr;

constexpr const char* kNvidia = "NVIDIA HEVC Encoder (x265 software stand-in)";
constexpr const char* kIntel =
    "Intel(R) Quick Sync Video H.265 Encoder MFT (x265 software stand-in)";
const EncoderSettings kSettings{640, 360, 30, 2'000'000};

std::vector<std::string> candidate_names(media::EncoderCatalogue catalogue,
                                         EncoderPreference preference) {
  auto system = media::make_standin_encoder_system(std::move(catalogue));
  auto candidates = hevc_candidate_list(*system, preference);
  std::vector<std::string> names;
  if (candidates) {
    for (const auto& c : *candidates)
      names.push_back(c.name);
  }
  return names;
}

media::TransformScript transform(std::string name, std::vector<std::uint64_t> adapters = {},
                                 bool global = true) {
  media::TransformScript script;
  script.friendly_name = std::move(name);
  script.adapter_luids = std::move(adapters);
  script.listed_globally = global;
  return script;
}

TEST(EncoderCandidates, CatalogueAndPreferenceGiveTheTryingOrder) {
  const std::string nvidia_bound = std::string(kNvidia) + " [NVIDIA adapter]";
  struct Case {
    const char* name;
    media::EncoderCatalogue catalogue;
    EncoderPreference preference;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"none", media::catalogues::none(), EncoderPreference::automatic, {}},
      {"nvidia auto",
       media::catalogues::nvidia(),
       EncoderPreference::automatic,
       {nvidia_bound, kNvidia}},
      {"nvidia strict",
       media::catalogues::nvidia(),
       EncoderPreference::nvidia,
       {nvidia_bound, kNvidia}},
      {"nvidia, intel wanted", media::catalogues::nvidia(), EncoderPreference::intel, {}},
      {"intel auto", media::catalogues::intel(), EncoderPreference::automatic, {kIntel}},
      {"intel, nvidia wanted", media::catalogues::intel(), EncoderPreference::nvidia, {}},
      {"both auto",
       media::catalogues::both(),
       EncoderPreference::automatic,
       {nvidia_bound, kNvidia, kIntel}},
      {"both intel", media::catalogues::both(), EncoderPreference::intel, {kIntel}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate_names(c.catalogue, c.preference), c.expected) << c.name;
  }
}

TEST(EncoderCandidates, NamesMustNameHevcAndTheVendorDecidesTheRank) {
  media::EncoderCatalogue catalogue;
  catalogue.transforms = {transform("Other H.265 Encoder"), transform("Intel AVC Encoder"),
                          transform("Generic H265 MFT"), transform("Intel HEVC Encoder"),
                          transform("NVIDIA HEVC Encoder")};
  media::TransformScript nameless;
  nameless.friendly_name = std::nullopt;
  catalogue.transforms.push_back(nameless);
  EXPECT_EQ(candidate_names(catalogue, EncoderPreference::automatic),
            (std::vector<std::string>{"NVIDIA HEVC Encoder", "Intel HEVC Encoder",
                                      "Other H.265 Encoder", "Generic H265 MFT"}))
      << "AVC and nameless transforms are dropped; the sort by vendor is stable";
}

TEST(EncoderCandidates, EachNvidiaAdapterPutsItsEncodersFirstTheLastAdapterFirstOfAll) {
  media::EncoderCatalogue catalogue;
  catalogue.adapters = {{media::kVendorNvidia, 11, "first"},
                        {media::kVendorIntel, 12, "intel"},
                        {media::kVendorNvidia, 13, "second"}};
  catalogue.transforms = {transform("NVIDIA HEVC A", {11}), transform("NVIDIA HEVC B", {13}, false),
                          transform("Intel HEVC", {12})};
  EXPECT_EQ(
      candidate_names(catalogue, EncoderPreference::automatic),
      (std::vector<std::string>{"NVIDIA HEVC B [NVIDIA adapter]", "NVIDIA HEVC A [NVIDIA adapter]",
                                "NVIDIA HEVC A", "Intel HEVC"}));
}

TEST(EncoderCandidates, EnumerationFailureIsTheResult) {
  media::EncoderCatalogue catalogue = media::catalogues::nvidia();
  catalogue.enumeration_failure = platform::error_codes::access_denied;
  auto system = media::make_standin_encoder_system(catalogue);
  auto candidates = hevc_candidate_list(*system, EncoderPreference::automatic);
  ASSERT_FALSE(candidates);
  EXPECT_EQ(candidates.error(), "MFTEnumEx(硬件 HEVC): Access is denied. (0x80070005)");
}

class CreateEncoder : public ::testing::Test {
 protected:
  std::expected<std::unique_ptr<HardwareHevcEncoder>, std::string> create(
      media::EncoderCatalogue catalogue,
      EncoderPreference preference = EncoderPreference::automatic) {
    system_ = media::make_standin_encoder_system(std::move(catalogue));
    ::testing::internal::CaptureStderr();
    auto encoder = create_hardware_hevc_encoder(*system_, kSettings, preference, clock_);
    errors_ = ::testing::internal::GetCapturedStderr();
    return encoder;
  }

  platform::ManualClock clock_;
  std::shared_ptr<media::StandinEncoderSystem> system_;
  std::string errors_;
};

TEST_F(CreateEncoder, ConfiguresTheFirstCandidateAndNamesIt) {
  auto encoder = create(media::catalogues::nvidia());
  ASSERT_TRUE(encoder) << encoder.error();
  const HardwareHevcEncoder& e = **encoder;
  EXPECT_EQ(e.name, std::string(kNvidia) + " [NVIDIA adapter]");
  EXPECT_EQ(errors_, "hevc: 硬件编码器 " + e.name + ", 640x360@30, 2000000bps\n");
  EXPECT_TRUE(e.transform && e.events && e.output_type);
  EXPECT_GE(e.output_buffer_size, 4096u);
  EXPECT_EQ(e.writer.fragment_sequence, 1u);
  EXPECT_TRUE(e.writer.reset_pending);
  EXPECT_EQ(e.writer.counters.armed_at, clock_.monotonic_now());
  EXPECT_EQ(e.writer.counters.queue_packet_limit, 7u);
  EXPECT_EQ(e.writer.counters.queue_byte_limit, 8'388'608u);
  EXPECT_EQ(system_->stats().activations, 1u);
}

TEST_F(CreateEncoder, AFailedCandidateIsNotedInTheDisplayNameOnly) {
  media::EncoderCatalogue catalogue = media::catalogues::both();
  for (auto& t : catalogue.transforms) {
    if (t.friendly_name && t.friendly_name->starts_with("NVIDIA")) t.asynchronous = false;
  }
  auto encoder = create(catalogue);
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ((*encoder)->name, std::string(kIntel) + "（优先候选不可用：" + kNvidia +
                                  " [NVIDIA adapter]: 不是异步 MFT | " + kNvidia +
                                  ": 不是异步 MFT）");
  EXPECT_EQ(errors_, std::string("hevc: 硬件编码器 ") + kIntel + ", 640x360@30, 2000000bps\n");
}

TEST_F(CreateEncoder, EachConfigurationStepFailsWithItsText) {
  using media::ScriptedCall;
  const std::string failed = "Unspecified error (0x80004005)";
  struct Case {
    ScriptedCall call;
    bool no_object;
    std::string text;
  };
  const Case cases[] = {
      {ScriptedCall::activate, false, "ActivateObject: " + failed},
      {ScriptedCall::activate, true, "ActivateObject: Invalid pointer (0x80004003)"},
      {ScriptedCall::attributes, false, "GetAttributes: " + failed},
      {ScriptedCall::async_unlock, false, "解锁异步: " + failed},
      {ScriptedCall::set_output_type, false, "SetOutputType(HEVC): " + failed},
      {ScriptedCall::set_input_type, false, "SetInputType(NV12 系统内存): " + failed},
      {ScriptedCall::output_stream_info, false, "GetOutputStreamInfo: " + failed},
      {ScriptedCall::event_generator, false, "cast IMFMediaEventGenerator: " + failed},
      {ScriptedCall::event_generator, true,
       "cast IMFMediaEventGenerator: Invalid pointer (0x80004003)"},
  };
  for (const Case& c : cases) {
    media::EncoderCatalogue catalogue = media::catalogues::intel();
    catalogue.transforms[0].failures[c.call] = {platform::error_codes::unspecified_failure,
                                                c.no_object, 0};
    auto encoder = create(catalogue);
    ASSERT_FALSE(encoder) << c.text;
    EXPECT_EQ(encoder.error(),
              "所有硬件 HEVC MFT 初始化失败: " + std::string(kIntel) + ": " + c.text);
    EXPECT_EQ(system_->stats().live_transforms, 0u) << "the failed try released its objects";
  }
}

TEST_F(CreateEncoder, AMissingHevcOutputTypeIsBuiltByTheHost) {
  media::EncoderCatalogue catalogue = media::catalogues::intel();
  catalogue.transforms[0].offers_hevc_output_type = false;
  EXPECT_TRUE(create(catalogue));

  catalogue.transforms[0].failures[media::ScriptedCall::create_media_type] = {};
  auto encoder = create(catalogue);
  ASSERT_FALSE(encoder);
  EXPECT_THAT(encoder.error(), HasSubstr(": MFCreateMediaType(输出): Unspecified error"));
}

TEST_F(CreateEncoder, CodecPropertiesAreSkippedWhenUnsupportedAndFatalWhenRefused) {
  media::EncoderCatalogue catalogue = media::catalogues::intel();
  catalogue.transforms[0].unsupported_properties = {media::codec_properties::low_latency_mode,
                                                    media::codec_properties::gop_size};
  EXPECT_TRUE(create(catalogue));

  catalogue.transforms[0].refused_properties = {media::codec_properties::default_b_picture_count};
  auto encoder = create(catalogue);
  ASSERT_FALSE(encoder);
  EXPECT_THAT(encoder.error(),
              HasSubstr(": 低延迟编码属性 8D390AAC-DC5C-4200-B57F-814D04BABAB2: "));

  catalogue.transforms[0].refused_properties.clear();
  catalogue.transforms[0].failures[media::ScriptedCall::codec_api] = {};
  auto without_codec_api = create(catalogue);
  ASSERT_TRUE(without_codec_api) << "an encoder without codec properties is still used";
  EXPECT_FALSE((*without_codec_api)->codec_api);
}

TEST_F(CreateEncoder, StrictIntelNeverTriesNvidia) {
  media::EncoderCatalogue catalogue = media::catalogues::both();
  for (auto& t : catalogue.transforms) {
    if (t.friendly_name && t.friendly_name->starts_with("Intel")) t.asynchronous = false;
  }
  auto encoder = create(catalogue, EncoderPreference::intel);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(),
            "所有硬件 HEVC MFT 初始化失败: " + std::string(kIntel) + ": 不是异步 MFT");
  EXPECT_EQ(system_->stats().activations, 1u);
}

TEST(HardwareProbe, ResultsAreCachedPerPreferenceSuccessOrFailure) {
  auto system = media::make_standin_encoder_system(media::catalogues::nvidia());
  HardwareProbe probe(system, platform::system_clock());
  ::testing::internal::CaptureStderr();
  const auto automatic = probe.probe(EncoderPreference::automatic);
  const auto intel = probe.probe(EncoderPreference::intel);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(automatic) << automatic.error();
  EXPECT_EQ(*automatic, std::string(kNvidia) + " [NVIDIA adapter]");
  ASSERT_FALSE(intel);
  EXPECT_EQ(intel.error(), "所有硬件 HEVC MFT 初始化失败: ");
  const auto activations = system->stats().activations;
  EXPECT_EQ(probe.probe(EncoderPreference::automatic), automatic);
  EXPECT_EQ(probe.probe(EncoderPreference::intel), intel);
  EXPECT_EQ(system->stats().activations, activations) << "never probed twice";
  EXPECT_EQ(system->stats().live_transforms, 0u) << "the probe's encoder is dropped at once";
}

TEST(HardwareProbe, ConcurrentCallersWaitForOneProbe) {
  auto system = media::make_standin_encoder_system(media::catalogues::nvidia());
  HardwareProbe probe(system, platform::system_clock());
  std::vector<std::expected<std::string, std::string>> results(8);
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> callers;
    for (auto& result : results) {
      callers.emplace_back([&] { result = probe.probe(EncoderPreference::nvidia); });
    }
  }
  ::testing::internal::GetCapturedStderr();
  for (const auto& result : results)
    EXPECT_EQ(result, results[0]);
  EXPECT_EQ(system->stats().activations, 1u);
}

TEST(HardwareProbe, ThreadSetUpFailuresAreTheResult) {
  media::EncoderCatalogue catalogue = media::catalogues::nvidia();
  catalogue.initialize_thread_failure = platform::error_codes::changed_thread_mode;
  HardwareProbe com(media::make_standin_encoder_system(catalogue), platform::system_clock());
  EXPECT_EQ(
      com.probe(EncoderPreference::automatic),
      std::unexpected(std::string("Cannot change thread mode after it is set. (0x80010106)")));

  catalogue.initialize_thread_failure.reset();
  catalogue.startup_failure = platform::error_codes::not_implemented;
  HardwareProbe media_platform(media::make_standin_encoder_system(catalogue),
                               platform::system_clock());
  EXPECT_EQ(media_platform.probe(EncoderPreference::automatic),
            std::unexpected(std::string("Not implemented (0x80004001)")));
}

TEST(MediaErrorText, TheCodeFollowsTheMessageOrStandsAlone) {
  EXPECT_EQ(media_error_text(platform::error_codes::invalid_argument),
            "The parameter is incorrect. (0x80070057)");
  EXPECT_EQ(media_error_text(platform::ErrorCode{0x12345678}), "0x12345678");
}

}  // namespace
}  // namespace orvo::hevc_engine
