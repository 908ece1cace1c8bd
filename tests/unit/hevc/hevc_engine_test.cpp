// The encoder thread against the stand-in encoder: sizes, bit rates, the packets of a run and
// how a run ends.
#include "hevc_engine/hevc_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "hevc_engine/output_queue.h"
#include "platform/media_encoder_standin.h"
#include "support/mp4_boxes.h"
#include "support/skew_clock.h"
#include "support/test_frames.h"

namespace orvo::hevc_engine {
namespace {

namespace media = platform::media;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A frame source of one colour at a fixed size, that can change its size or stay empty.
struct ScriptedFrames {
  std::atomic<std::uint32_t> width{320};
  std::atomic<std::uint32_t> height{240};
  std::atomic<int> empty_calls{0};  // calls that return no frame first
  std::atomic<int> calls{0};

  std::shared_ptr<FrameProvider> provider() {
    return std::make_shared<FrameProvider>([this]() -> capture::SourceFrame {
      ++calls;
      if (empty_calls.load() > 0) {
        --empty_calls;
        return capture::NoFrame{};
      }
      const std::uint32_t w = width, h = height;
      return capture::BgraFrame{std::make_shared<const std::vector<std::uint8_t>>(
                                    testing::solid_bgra(w, h, {40, 160, 220, 255})),
                                w, h};
    });
  }
};

class HevcEngine : public ::testing::Test {
 protected:
  void use(media::EncoderCatalogue catalogue) {
    system_ = media::make_standin_encoder_system(std::move(catalogue));
    runtime_ = {system_, clock_, std::make_shared<EncoderThreads>()};
  }
  void SetUp() override { use(media::catalogues::nvidia()); }

  // The NVIDIA catalogue with its transform scripted by `script`.
  void use_nvidia_with(const std::function<void(media::TransformScript&)>& script) {
    media::EncoderCatalogue catalogue = media::catalogues::nvidia();
    script(catalogue.transforms[0]);
    use(std::move(catalogue));
  }

  std::expected<HevcEngineHandle, std::string> start(std::uint32_t w = 320, std::uint32_t h = 240,
                                                     std::uint32_t fps = 30) {
    return start_hevc_engine(runtime_, {w, h, fps, frames_.provider(), EncoderPreference::automatic,
                                        EncoderStartReason::stream_begin});
  }

  // Pops until `count` packets arrived or the instance failed; gives up after `limit`.
  std::expected<std::vector<std::vector<std::uint8_t>>, std::string> pop(
      HevcEngineHandle& handle, std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::vector<std::vector<std::uint8_t>> packets;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (packets.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto packet = next_encoded_packet(handle, clock_->monotonic_now());
      if (!packet) return std::unexpected(packet.error());
      if (*packet) {
        packets.push_back(std::move(**packet));
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return packets;
  }

  // Waits until the instance failed and returns its text.
  std::string failure(HevcEngineHandle& handle, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto packet = next_encoded_packet(handle, clock_->monotonic_now());
      if (!packet) return packet.error();
      std::this_thread::sleep_for(2ms);
    }
    return "no failure";
  }

  EngineState state(HevcEngineHandle& handle) { return **handle.shared().lock(); }

  std::shared_ptr<testing::SkewClock> clock_ = std::make_shared<testing::SkewClock>();
  std::shared_ptr<media::StandinEncoderSystem> system_;
  EngineRuntime runtime_;
  ScriptedFrames frames_;
};

TEST(HevcBitrate, FollowsThePercentageSetting) {
  struct Case {
    const char* text;
    std::uint32_t bitrate;
  };
  const Case cases[] = {
      {nullptr, 2'000'000},      {"", 2'000'000},    {"40", 800'000},    {"0", 800'000},
      {"41", 820'000},           {"+75", 1'500'000}, {"100", 2'000'000}, {"500", 2'000'000},
      {"-5", 2'000'000},         {"50%", 2'000'000}, {"abc", 2'000'000}, {"++5", 2'000'000},
      {"4294967296", 2'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hevc_bitrate_from(c.text), c.bitrate) << (c.text ? c.text : "(unset)");
  }
}

TEST_F(HevcEngine, RefusesSizesAndRatesOutsideTheEncodersRange) {
  struct Case {
    std::uint32_t w, h, fps;
  };
  for (const Case c :
       {Case{320, 240, 0}, Case{320, 240, 61}, Case{1, 240, 30}, Case{8194, 240, 30},
        Case{321, 240, 30}, Case{320, 0, 30}, Case{320, 8194, 30}, Case{320, 241, 30}}) {
    auto handle = start(c.w, c.h, c.fps);
    ASSERT_FALSE(handle) << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(handle.error(), "HEVC 编码尺寸或帧率无效");
  }
  EXPECT_EQ(runtime_.threads->running(), 0u);
}

TEST_F(HevcEngine, FirstPacketIsAResetAndTheStreamFollows) {
  auto handle = start();
  ASSERT_TRUE(handle) << handle.error();
  ::testing::internal::CaptureStderr();
  auto packets = pop(*handle, 6);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(packets) << packets.error();
  ASSERT_EQ(packets->size(), 6u);
  EXPECT_THAT(errors, HasSubstr("ORVO_MEDIA_RESET {\"version\":1,"));

  const auto first = testing::mp4::split_video_packet((*packets)[0]);
  ASSERT_TRUE(first) << first.error();
  const auto header = nlohmann::json::parse(first->header);
  EXPECT_EQ(header["reset"], true);
  EXPECT_EQ(header["keyframe"], true);
  EXPECT_EQ(header["width"], 320);
  EXPECT_EQ(header["height"], 240);
  EXPECT_EQ(header["fps"], 30);
  EXPECT_EQ(header["bitrate"], 2'000'000);
  EXPECT_EQ(header["diagnostics"]["resetReason"], "encoder-start");
  EXPECT_EQ(header["diagnostics"]["encoderStartReason"], "stream-begin");
  EXPECT_EQ(header["diagnostics"]["resetId"], 1);
  for (std::size_t i = 1; i < packets->size(); ++i) {
    const auto next = testing::mp4::split_video_packet((*packets)[i]);
    ASSERT_TRUE(next);
    const auto h = nlohmann::json::parse(next->header);
    EXPECT_EQ(h["reset"], false);
    EXPECT_EQ(h["mediaEpoch"], header["mediaEpoch"]) << "one stream, one epoch";
  }
  const EngineState s = state(*handle);
  EXPECT_EQ(s.encoder_name, "NVIDIA HEVC Encoder (x265 software stand-in) [NVIDIA adapter]")
      << "the encoder bound to the NVIDIA adapter is tried first";
  EXPECT_EQ(s.resets_emitted, 1u);
  EXPECT_EQ(s.last_reset_reason, ResetReason::encoder_start);
  EXPECT_EQ(s.last_reset_id, 1u);
  EXPECT_FALSE(s.waiting_for_keyframe);
  EXPECT_EQ(handle->last_media_time, header["mediaEpoch"].get<std::uint64_t>());
}

TEST_F(HevcEngine, KeepsAtMostTwoSamplesInsideAndForcesTheFirstKeyframe) {
  auto handle = start();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(pop(*handle, 10));
  const media::StandinStats stats = system_->stats();
  EXPECT_LE(stats.max_samples_inside, 2u);
  EXPECT_GE(stats.forced_keyframes, 1u);
}

TEST_F(HevcEngine, SlotsWithoutAFrameAreSkippedNotEncodedLate) {
  frames_.empty_calls = 1'000'000;
  auto handle = start();
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(150ms);
  frames_.empty_calls = 0;  // the first frame starts the clock
  ASSERT_TRUE(pop(*handle, 2));
  std::this_thread::sleep_for(50ms);
  frames_.empty_calls = 1'000'000;
  std::this_thread::sleep_for(200ms);  // about six slots pass without a frame
  frames_.empty_calls = 0;
  // Packets encoded before the gap may still be queued: keep draining until the first frame
  // after the gap was fed, which is when the skipped slots are counted.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state(*handle).capture_skipped_slots < 3 && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(pop(*handle, 1, 20ms));
  EXPECT_GE(state(*handle).capture_skipped_slots, 3u);
}

TEST_F(HevcEngine, ACaptureSizeChangeEndsTheInstance) {
  auto handle = start();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(pop(*handle, 2));
  frames_.width = 640;
  EXPECT_EQ(failure(*handle), "HEVC 采集尺寸发生变化，请重新连接");
}

TEST_F(HevcEngine, ReorderedOutputIsRefused) {
  use_nvidia_with([](media::TransformScript& t) { t.reorders_frames = true; });
  auto handle = start();
  ASSERT_TRUE(handle);
  EXPECT_EQ(failure(*handle), "HEVC 输出包含 B 帧，拒绝低延迟协议");
}

TEST_F(HevcEngine, AStreamChangeIsAnsweredAndEncodingGoesOn) {
  use_nvidia_with([](media::TransformScript& t) { t.stream_change_after_outputs = 3; });
  auto handle = start();
  ASSERT_TRUE(handle);
  auto packets = pop(*handle, 8);
  ASSERT_TRUE(packets) << packets.error();
  EXPECT_EQ(packets->size(), 8u);
}

TEST_F(HevcEngine, NewParameterSetsMidStreamEndTheInstance) {
  use_nvidia_with([](media::TransformScript& t) { t.new_parameter_sets_after_outputs = 4; });
  auto handle = start();
  ASSERT_TRUE(handle);
  EXPECT_EQ(failure(*handle), "HEVC 参数集已变化");
}

TEST_F(HevcEngine, AnEncoderThatFallsSilentIsCaughtByTheWatchdog) {
  use_nvidia_with([](media::TransformScript& t) { t.silent_after_outputs = 3; });
  auto handle = start();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(pop(*handle, 2));
  // Jump only once the third and last output was taken: a later output would renew the watch.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (system_->stats().samples_encoded < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(pop(*handle, 1, 2s));
  std::this_thread::sleep_for(50ms);
  clock_->jump(6s);
  EXPECT_EQ(failure(*handle), "HEVC 编码器超过 5 秒没有输出");
}

TEST_F(HevcEngine, NoEncoderMeansTheRunFailsWithTheSelectionText) {
  use(media::catalogues::none());
  auto handle = start();
  ASSERT_TRUE(handle) << "the encoder is created on the encoder thread";
  EXPECT_EQ(failure(*handle), "所有硬件 HEVC MFT 初始化失败: ");
}

TEST_F(HevcEngine, DroppingTheHandleDrainsAndEndsTheThread) {
  auto handle = start();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(pop(*handle, 3));
  { auto dropped = std::move(*handle); }
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (runtime_.threads->running() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime_.threads->running(), 0u);
  EXPECT_EQ(system_->stats().live_transforms, 0u);
}

TEST_F(HevcEngine, DestroyingTheThreadGroupJoinsRunningInstances) {
  auto handle = start();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(pop(*handle, 1));
  runtime_.threads.reset();  // the handle still exists: the group stops and joins it
  EXPECT_EQ(system_->stats().live_transforms, 0u);
}

}  // namespace
}  // namespace orvo::hevc_engine
