// The desktop service's side of encoding: restart reasons and throttle, the encoder size for a
// stream, and the media timings object.
#include "hevc_engine/video_supervision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "capture/capture_session.h"
#include "platform/media_encoder_standin.h"
#include "platform/synthetic_capture.h"
#include "support/poison.h"
#include "support/skew_clock.h"
#include "support/test_frames.h"

namespace orvo::hevc_engine {
namespace {

namespace lib = platform::capture;
namespace media = platform::media;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ClassifyEncoderError, TheTextChoosesTheRestartReason) {
  struct Case {
    const char* text;
    EncoderStartReason reason;
  };
  const Case cases[] = {
      {"HEVC 编码器超过 5 秒没有输出", EncoderStartReason::restart_no_output},
      {"HEVC 采集尺寸发生变化，请重新连接", EncoderStartReason::restart_capture_size},
      {"ProcessInput [0x80004005]: Unspecified error (0x80004005)",
       EncoderStartReason::restart_encoder_error},
      {"", EncoderStartReason::restart_encoder_error},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_encoder_error(c.text), c.reason) << c.text;
}

class Supervision : public ::testing::Test {
 protected:
  void make(media::EncoderCatalogue catalogue, std::uint32_t jpeg_width = 1280, bool gpu = false) {
    lock_.reset();
    lib::SyntheticCaptureConfig config;
    config.frame_interval = 10ms;
    config.painter = lib::solid_painter(200, 100, 50);
    library_ = std::make_shared<lib::SyntheticCaptureLibrary>(config);
    encoders_ = media::make_standin_encoder_system(std::move(catalogue));
    capture::CaptureSettings settings;
    settings.jpeg_width = jpeg_width;
    settings.target_fps = 30;
    settings.gpu_pipeline = gpu;
    capture::CaptureEnvironment environment{
        library_,
        std::make_shared<platform::ScriptedApartmentRuntime>(),
        clock_,
        {encoders_, clock_, std::make_shared<EncoderThreads>()}};
    lock_ = std::make_unique<capture::CaptureLock>(settings, std::move(environment));
  }

  // An HEVC stream with capture running and a frame source, as a stream request leaves it
  // before it starts the encoder.
  static void prepare_hevc_stream(capture::CaptureControl& c) {
    c.stream_format = "hevc-fmp4";
    c.streaming = true;
    ASSERT_TRUE(capture::ensure_capture(c, true));
    auto source = capture::FrameSource::for_capture(c);
    c.frame_source = std::make_shared<FrameProvider>([source] { return (*source)(); });
  }

  // The whole stream start: the above, then an engine.
  void begin_hevc_stream() {
    auto control = lock_->lock();
    capture::CaptureControl& c = **control;
    prepare_hevc_stream(c);
    auto engine = start_stream_engine(c, c.frame_source, EncoderStartReason::stream_begin);
    if (!engine) c.media_error = "HEVC 启动失败: " + engine.error();
  }

  std::optional<std::string> media_error() { return (*lock_->lock())->media_error; }

  // Requests packets until one arrives or the time runs out.
  std::vector<std::uint8_t> packet_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto packet = next_video_packet(*lock_);
      if (packet && !packet->empty()) return *packet;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  // The engine's state as the running instance left it.
  EngineState engine_state() { return **(*lock_->lock())->engine->shared().lock(); }

  // Polls `done` until it holds, within a bound generous enough for any machine.
  template <class Done>
  static bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Real time for the tests that need pictures to flow; a clock that stands still for those
  // about time limits.
  std::shared_ptr<platform::ManualClock> still_clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::Clock> clock_ = std::make_shared<testing::SkewClock>();
  std::shared_ptr<lib::SyntheticCaptureLibrary> library_;
  std::shared_ptr<media::StandinEncoderSystem> encoders_;
  std::unique_ptr<capture::CaptureLock> lock_;
};

TEST_F(Supervision, EncoderSizeFollowsWhatTheFrameSourceWillDeliver) {
  make(media::catalogues::nvidia(), 1280, true);
  auto control = lock_->lock();
  capture::CaptureControl& c = **control;
  c.capture_width = 1920;
  c.capture_height = 1080;
  EXPECT_EQ(encoder_size_for(c), (capture::FrameSize{1280, 720})) << "no frame yet";

  platform::with_lock(*c.frame_slot, [](capture::CaptureShared& slot) {
    slot.bgra = std::make_shared<const std::vector<std::uint8_t>>(2560 * 1440 * 4, 0);
    slot.frame_width = 2560;
    slot.frame_height = 1440;
  });
  platform::with_lock(*c.capture_status, [](capture::CaptureStatus& s) {
    s.backend = capture::CaptureBackendKind::cpu_fallback;
  });
  EXPECT_EQ(encoder_size_for(c), (capture::FrameSize{1280, 720})) << "newest frame, fitted";

  c.jpeg_width = 3840;
  EXPECT_EQ(encoder_size_for(c), (capture::FrameSize{2560, 1440}));

  platform::with_lock(*c.frame_slot, [](capture::CaptureShared& slot) {
    slot.nv12 = std::make_shared<const std::vector<std::uint8_t>>(1000 * 500 * 3 / 2, 0);
    slot.nv12_width = 1000;
    slot.nv12_height = 500;
  });
  EXPECT_EQ(encoder_size_for(c), (capture::FrameSize{2560, 1440})) << "GPU path not current";
  platform::with_lock(*c.capture_status, [](capture::CaptureStatus& s) {
    s.backend = capture::CaptureBackendKind::gpu_nv12;
  });
  EXPECT_EQ(encoder_size_for(c), (capture::FrameSize{1000, 500}));
}

TEST_F(Supervision, NoPacketsOutsideAnHevcStream) {
  make(media::catalogues::nvidia());
  auto packet = next_video_packet(*lock_);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->empty());
  EXPECT_EQ(library_->start_attempts(), 0);
}

TEST_F(Supervision, DeliversPacketsOfTheRunningInstance) {
  make(media::catalogues::nvidia());
  begin_hevc_stream();
  const auto packet = packet_within(10s);
  ASSERT_FALSE(packet.empty());
  EXPECT_FALSE(media_error());
  EXPECT_TRUE(current_media_time(*lock_).has_value());
}

TEST_F(Supervision, AFailedInstanceIsRestartedAtMostOnceInFiveSeconds) {
  // Time moves only by the test's step: neither the no-output watchdog nor the throttle's window
  // runs out while a busy machine encodes the first picture of an instance.
  clock_ = still_clock_;
  media::EncoderCatalogue catalogue = media::catalogues::nvidia();
  catalogue.transforms[0].reorders_frames = true;  // every instance fails on its first output
  make(catalogue);
  begin_hevc_stream();
  const auto first_instance = engine_state().encoder_instance;

  // The first failure restarts at once (the stream start cleared the throttle).
  std::uint64_t instance = first_instance;
  ASSERT_TRUE(eventually([&] {
    if (!next_video_packet(*lock_)) return true;  // fails the assertion below
    instance = engine_state().encoder_instance;
    return instance != first_instance;
  }));
  ASSERT_NE(instance, first_instance);
  EXPECT_EQ(engine_state().start_reason, EncoderStartReason::restart_encoder_error);

  // The new instance fails too, within the same 5 s: that only renews the media error.
  ASSERT_TRUE(eventually([&] { return engine_state().fatal_error.has_value(); }));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(next_video_packet(*lock_));
  EXPECT_THAT(media_error().value_or(""), StartsWith("HEVC 编码失败: HEVC 输出包含 B 帧"));
  EXPECT_EQ(engine_state().encoder_instance, instance);

  still_clock_->advance(5s);
  ASSERT_TRUE(next_video_packet(*lock_));
  EXPECT_NE(engine_state().encoder_instance, instance);
}

TEST_F(Supervision, AStreamWhoseEncoderNeverStartedIsRetriedUnderTheThrottle) {
  make(media::catalogues::nvidia());
  {
    auto control = lock_->lock();
    prepare_hevc_stream(**control);
    (*control)->media_error = "HEVC 启动失败: 无法启动 HEVC 编码线程: test";
  }
  ASSERT_TRUE(next_video_packet(*lock_));
  EXPECT_TRUE((*lock_->lock())->engine.has_value()) << "the next request starts an engine";
  EXPECT_FALSE(media_error());
  EXPECT_FALSE(packet_within(10s).empty());
}

using testing::poison;

TEST_F(Supervision, AFailedRestartIsReportedAfterTheFailureThatCalledForIt) {
  struct Case {
    const char* failure;
    bool reordering_encoder;
    bool poisoned_queue;
    std::string media_error;
  };
  const std::string restart_failed = "; MFT restart failed: HEVC 编码尺寸或帧率无效";
  const Case cases[] = {
      {"encoder", true, false,
       "HEVC 编码失败: HEVC 输出包含 B 帧，拒绝低延迟协议" + restart_failed},
      {"queue lock", false, true, "HEVC 编码失败: HEVC 输出队列不可用" + restart_failed},
  };
  // A clock that stands still: the failure comes from the script, never from the no-output
  // watchdog while a busy machine encodes the first picture.
  clock_ = still_clock_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    media::EncoderCatalogue catalogue = media::catalogues::nvidia();
    catalogue.transforms[0].reorders_frames = c.reordering_encoder;
    make(catalogue);
    begin_hevc_stream();
    {
      auto control = lock_->lock();
      (*control)->target_fps = 0;  // the next start is refused
      if (c.poisoned_queue) poison((*control)->engine->shared());
    }
    EXPECT_TRUE(eventually([&] {
      if (!next_video_packet(*lock_)) return true;  // the checks below tell
      return !(*lock_->lock())->engine.has_value();
    }));
    EXPECT_FALSE((*lock_->lock())->engine) << "no engine until the next stream begin";
    EXPECT_EQ(media_error(), c.media_error);
  }
}

TEST_F(Supervision, AnUnusableCaptureLockFailsTheRequestsThatNeedIt) {
  make(media::catalogues::nvidia());
  begin_hevc_stream();
  ASSERT_FALSE(packet_within(10s).empty());
  poison(*lock_);
  auto packet = next_video_packet(*lock_);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error(), "屏幕采集状态锁不可用");
  EXPECT_EQ(current_media_time(*lock_), std::nullopt);
  EXPECT_TRUE(media_timings_json(*lock_).is_null());
}

TEST_F(Supervision, MediaTimingsHoldTheEngineAndCaptureKeys) {
  make(media::catalogues::nvidia());
  nlohmann::json idle = media_timings_json(*lock_);
  EXPECT_EQ(idle["encoderBackend"], "media-foundation-hevc-mft");
  EXPECT_EQ(idle["backend"], "cpu");
  EXPECT_FALSE(idle.contains("encoderInstance")) << "no engine: capture keys only";
  EXPECT_EQ(idle.size(), 15u);

  begin_hevc_stream();
  ASSERT_FALSE(packet_within(10s).empty());
  nlohmann::json running = media_timings_json(*lock_);
  for (const char* key : {"sourceMs",
                          "nv12Ms",
                          "encodeMs",
                          "mftInputMs",
                          "mftOutputMs",
                          "fmp4WrapMs",
                          "queueMs",
                          "queuedPackets",
                          "queuedBytes",
                          "oldestQueueMs",
                          "dequeueGapMs",
                          "encoderInstance",
                          "encoderStartReason",
                          "resetsEmitted",
                          "overflowCount",
                          "totalDroppedPackets",
                          "waitingForKeyframe",
                          "lastResetReason",
                          "lastResetId",
                          "captureBackpressured",
                          "capturePauseCount",
                          "capturePausedMs",
                          "captureSkippedSlots",
                          "encoderInFlight",
                          "flowPacketBudget",
                          "lastOutputAgeMs"}) {
    EXPECT_TRUE(running.contains(key)) << key;
  }
  EXPECT_EQ(running["encoderStartReason"], "stream-begin");
  EXPECT_EQ(running["lastResetReason"], "encoder-start");
  EXPECT_EQ(running["flowPacketBudget"], 6);
  EXPECT_EQ(running["captureReadbackMs"].is_number(), true);
}

}  // namespace
}  // namespace orvo::hevc_engine
