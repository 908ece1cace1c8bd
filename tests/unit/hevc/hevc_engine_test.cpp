// The encoder thread against the stand-in encoder: sizes, bit rates, the packets of a run and
// how a run ends.
#include "hevc_engine/hevc_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

// NV12 frames of the GPU pipeline: packed Y rows, then interleaved CbCr rows.
std::shared_ptr<FrameProvider> nv12_frames(std::uint32_t width, std::uint32_t height,
                                           std::size_t bytes) {
  auto packed = std::make_shared<const std::vector<std::uint8_t>>(bytes, 128);
  return std::make_shared<FrameProvider>([=]() -> capture::SourceFrame {
    return capture::Nv12Frame{packed, width, height};
  });
}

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
    return start_with(frames_.provider(), w, h, fps);
  }
  std::expected<HevcEngineHandle, std::string> start_with(std::shared_ptr<FrameProvider> frames,
                                                          std::uint32_t w = 320,
                                                          std::uint32_t h = 240,
                                                          std::uint32_t fps = 30) {
    return start_hevc_engine(runtime_, {w, h, fps, std::move(frames), EncoderPreference::automatic,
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

// Failures the encoder scripts, each ending the run with its own text.
TEST_F(HevcEngine, ScriptedEncoderFaultsEndTheRunWithTheirTexts) {
  enum class Frames { bgra, nv12, short_nv12 };
  struct Case {
    const char* fault;
    std::function<void(media::EncoderCatalogue&)> script;
    Frames frames;
    std::string text;
  };
  const auto transform = [](std::function<void(media::TransformScript&)> edit) {
    return [edit](media::EncoderCatalogue& c) { edit(c.transforms[0]); };
  };
  const media::ScriptedFailure fails{platform::error_codes::unspecified_failure};
  const std::string unspecified = "Unspecified error (0x80004005)";
  const std::string no_memory =
      "Not enough memory resources are available to complete this operation. (0x8007000E)";
  const std::string stand_in = "NVIDIA HEVC Encoder (x265 software stand-in)";
  const Case cases[] = {
      {"thread set-up",
       [](auto& c) { c.initialize_thread_failure = platform::error_codes::unspecified_failure; },
       Frames::bgra, "CoInitializeEx(MTA): " + unspecified},
      {"media platform start",
       [](auto& c) { c.startup_failure = platform::error_codes::unspecified_failure; },
       Frames::bgra, "MFStartup: " + unspecified},
      {"worker thread",
       transform([&](auto& t) { t.failures[media::ScriptedCall::worker_thread] = fails; }),
       Frames::bgra,
       "所有硬件 HEVC MFT 初始化失败: " + stand_in + " [NVIDIA adapter]: ActivateObject: " +
           no_memory + " | " + stand_in + ": ActivateObject: " + no_memory},
      {"begin streaming",
       transform([&](auto& t) { t.failures[media::ScriptedCall::begin_streaming] = fails; }),
       Frames::bgra, "NOTIFY_BEGIN_STREAMING: " + unspecified},
      {"start of stream",
       transform([&](auto& t) { t.failures[media::ScriptedCall::start_of_stream] = fails; }),
       Frames::bgra, "NOTIFY_START_OF_STREAM: " + unspecified},
      {"input", transform([&](auto& t) { t.failures[media::ScriptedCall::process_input] = fails; }),
       Frames::bgra, "ProcessInput [0x80004005]: " + unspecified},
      {"event", transform([&](auto& t) {
         t.failures[media::ScriptedCall::get_event] = {fails.code, false, 3};
       }),
       Frames::bgra, "GetEvent: " + unspecified},
      {"output",
       transform([&](auto& t) { t.failures[media::ScriptedCall::process_output] = fails; }),
       Frames::bgra, "ProcessOutput [0x80004005]: " + unspecified},
      {"output without sample", transform([&](auto& t) {
         t.failures[media::ScriptedCall::process_output] = {fails.code, true};
       }),
       Frames::bgra, "ProcessOutput 没有样本"},
      {"output without time",
       transform([](auto& t) { t.output_times = media::OutputTimes::missing; }), Frames::bgra,
       "GetSampleTime: No sample timestamp was found. (0xC00D36C8)"},
      {"negative time", transform([](auto& t) { t.output_times = media::OutputTimes::negative; }),
       Frames::bgra, "HEVC 输出时间戳无效"},
      {"repeated time", transform([](auto& t) { t.output_times = media::OutputTimes::repeated; }),
       Frames::bgra, "HEVC 输出时间戳未递增或样本时长过大"},
      {"huge access unit", transform([](auto& t) { t.access_unit_padding = 8'500'000; }),
       Frames::bgra, "HEVC 分片超过 8MiB"},
      {"type refused after a stream change", transform([&](auto& t) {
         t.stream_change_after_outputs = 2;
         t.failures[media::ScriptedCall::set_output_type] = {fails.code, false, 1};
       }),
       Frames::bgra, "SetOutputType(重声明): " + unspecified},
      {"narrow pitch, BGRA", [](auto& c) { c.narrow_input_pitch = true; }, Frames::bgra,
       "BGRA/NV12 缓冲区尺寸或步长无效"},
      {"narrow pitch, NV12", [](auto& c) { c.narrow_input_pitch = true; }, Frames::nv12,
       "NV12 destination pitch invalid"},
      {"short NV12 frame", [](auto&) {}, Frames::short_nv12, "NV12 packed frame size invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    media::EncoderCatalogue catalogue = media::catalogues::nvidia();
    c.script(catalogue);
    use(std::move(catalogue));
    const std::size_t nv12_bytes = 320 * 240 * 3 / 2;
    auto handle = c.frames == Frames::bgra   ? start()
                  : c.frames == Frames::nv12 ? start_with(nv12_frames(320, 240, nv12_bytes))
                                             : start_with(nv12_frames(320, 240, nv12_bytes - 1));
    ASSERT_TRUE(handle) << handle.error();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(failure(*handle), c.text);
    ::testing::internal::GetCapturedStderr();
  }
}

// An encoder system that passes every call on to another one.
class ForwardingEncoderSystem : public media::EncoderSystem {
 public:
  explicit ForwardingEncoderSystem(std::shared_ptr<media::EncoderSystem> inner)
      : inner_(std::move(inner)) {}
  media::Result<platform::Registration> initialize_thread() override {
    return inner_->initialize_thread();
  }
  media::Result<platform::Registration> startup() override { return inner_->startup(); }
  media::Result<std::vector<std::shared_ptr<media::Activate>>> enum_hardware_encoders() override {
    return inner_->enum_hardware_encoders();
  }
  media::Result<std::vector<std::shared_ptr<media::Activate>>> enum_hardware_encoders_for_adapter(
      std::uint64_t luid) override {
    return inner_->enum_hardware_encoders_for_adapter(luid);
  }
  media::Result<std::shared_ptr<media::AdapterFactory>> create_adapter_factory() override {
    return inner_->create_adapter_factory();
  }
  media::Result<std::shared_ptr<media::MediaType>> create_media_type() override {
    return inner_->create_media_type();
  }
  media::Result<std::shared_ptr<media::Sample>> create_sample() override {
    return inner_->create_sample();
  }
  media::Result<std::shared_ptr<media::MediaBuffer>> create_memory_buffer(
      std::uint32_t size) override {
    return inner_->create_memory_buffer(size);
  }
  media::Result<std::shared_ptr<media::MediaBuffer>> create_2d_media_buffer(
      std::uint32_t width, std::uint32_t height, std::uint32_t fourcc, bool bottom_up) override {
    return inner_->create_2d_media_buffer(width, height, fourcc, bottom_up);
  }

 private:
  std::shared_ptr<media::EncoderSystem> inner_;
};

// An encoder system whose input buffers cannot be made: the call throws.
class ThrowingEncoderSystem final : public ForwardingEncoderSystem {
 public:
  using ForwardingEncoderSystem::ForwardingEncoderSystem;
  media::Result<std::shared_ptr<media::MediaBuffer>> create_2d_media_buffer(std::uint32_t,
                                                                            std::uint32_t,
                                                                            std::uint32_t,
                                                                            bool) override {
    throw std::runtime_error("no buffer today");
  }
};

// Holds whoever passes it until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_until_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// An encoder system that holds the encoder thread at one step of its start.
class GatedEncoderSystem final : public ForwardingEncoderSystem {
 public:
  enum class Step { platform_startup, encoder_list };
  GatedEncoderSystem(std::shared_ptr<media::EncoderSystem> inner, Step step, Gate& gate)
      : ForwardingEncoderSystem(std::move(inner)), step_(step), gate_(gate) {}
  media::Result<platform::Registration> startup() override {
    if (step_ == Step::platform_startup) gate_.pass();
    return ForwardingEncoderSystem::startup();
  }
  media::Result<std::vector<std::shared_ptr<media::Activate>>> enum_hardware_encoders() override {
    if (step_ == Step::encoder_list) gate_.pass();
    return ForwardingEncoderSystem::enum_hardware_encoders();
  }

 private:
  Step step_;
  Gate& gate_;
};

TEST_F(HevcEngine, AnExceptionFromAPlatformCallEndsOnlyTheRun) {
  runtime_.encoders = std::make_shared<ThrowingEncoderSystem>(system_);
  auto handle = start();
  ASSERT_TRUE(handle);
  EXPECT_EQ(failure(*handle), "HEVC 编码线程异常: no buffer today");
}

// An instance whose owner lets go of it while its start is under way takes none of the start's
// remaining steps: the encoder is not made, or not given a frame, and libx265 is never opened.
TEST_F(HevcEngine, AnInstanceStoppedBeforeItsStartIsDoneBuildsNoEncoder) {
  enum class HeldAt { platform_startup, encoder_list, first_frame };
  struct Case {
    const char* name;
    HeldAt held_at;
    std::uint32_t activations;
    std::uint32_t streams_started;
  };
  const Case cases[] = {
      {"media platform start-up", HeldAt::platform_startup, 0, 0},
      {"the encoder list, while the encoder is made", HeldAt::encoder_list, 1, 0},
      {"the first frame", HeldAt::first_frame, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(media::catalogues::nvidia());
    Gate gate;
    std::shared_ptr<FrameProvider> frames = frames_.provider();
    if (c.held_at == HeldAt::first_frame) {
      frames = std::make_shared<FrameProvider>([&gate, inner = frames] {
        gate.pass();
        return (*inner)();
      });
    } else {
      runtime_.encoders = std::make_shared<GatedEncoderSystem>(
          system_,
          c.held_at == HeldAt::platform_startup ? GatedEncoderSystem::Step::platform_startup
                                                : GatedEncoderSystem::Step::encoder_list,
          gate);
    }
    auto handle = start_with(frames);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(gate.wait_until_reached());
    handle = std::unexpected(std::string("dropped"));  // the owner lets go
    gate.open();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (runtime_.threads->running() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(runtime_.threads->running(), 0u);
    const media::StandinStats stats = system_->stats();
    EXPECT_EQ(stats.activations, c.activations);
    EXPECT_EQ(stats.streams_started, c.streams_started);
    EXPECT_EQ(stats.inputs_accepted, 0u);
    EXPECT_EQ(stats.x265_encoders_opened, 0u);
    EXPECT_EQ(stats.live_transforms, 0u);
  }
}

// The first frame has been handed over, but libx265's open waits behind another encoder's: the
// stopped instance ends without ever opening it, and without waiting for that turn.
TEST_F(HevcEngine, AStoppedInstanceGivesUpAnEncoderOpenStillWaitingForItsTurn) {
  system_->hold_x265_turn();
  auto handle = start();
  ASSERT_TRUE(handle);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (system_->stats().x265_opens_waiting == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(system_->stats().x265_opens_waiting, 1u);
  handle = std::unexpected(std::string("dropped"));
  while (runtime_.threads->running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  const std::size_t still_running = runtime_.threads->running();
  system_->release_x265_turn();
  EXPECT_EQ(still_running, 0u) << "the instance waited for the turn it no longer needed";
  const media::StandinStats stats = system_->stats();
  EXPECT_EQ(stats.x265_opens_abandoned, 1u);
  EXPECT_EQ(stats.x265_encoders_opened, 0u);
  EXPECT_EQ(stats.live_transforms, 0u);
}

// Beside the running instance one stopped instance may still drain; a start beyond that waits
// for one of them to end and, when none does within the wait, is refused instead of adding a
// thread.
TEST(EncoderThreadGroup, AStartBeyondTheLiveLimitWaitsForAnInstanceToEndOrIsRefused) {
  // Declared before the groups, so that every gate is open by the time a group joins.
  Gate first, second;
  struct OpenAll {
    std::vector<Gate*> gates;
    ~OpenAll() {
      for (Gate* gate : gates)
        gate->open();
    }
  };
  const auto no_stop = [] { return std::make_shared<std::atomic<bool>>(false); };
  std::atomic<int> refused_runs = 0;
  std::atomic<bool> saw_first_ended = false;
  {
    EncoderThreads hurried(2, 100ms);
    OpenAll open_all{{&first, &second}};
    ASSERT_TRUE(hurried.start(no_stop(), [&] { first.pass(); }));
    ASSERT_TRUE(hurried.start(no_stop(), [&] { second.pass(); }));
    const auto refused = hurried.start(no_stop(), [&] { ++refused_runs; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "上一个编码实例未能及时结束");
    EXPECT_EQ(hurried.running(), 2u);
    EXPECT_EQ(hurried.most_running(), 2u);
  }
  EXPECT_EQ(refused_runs, 0);

  // With a wait long enough for an instance to end, the start goes ahead once one has.
  Gate a, b;
  std::atomic<bool> a_ended = false;
  EncoderThreads patient(2, 20s);
  OpenAll open_all{{&a, &b}};
  ASSERT_TRUE(patient.start(no_stop(), [&] {
    a.pass();
    a_ended = true;
  }));
  ASSERT_TRUE(patient.start(no_stop(), [&] { b.pass(); }));
  std::thread opener([&] { a.open(); });
  const auto started = patient.start(no_stop(), [&] { saw_first_ended = a_ended.load(); });
  opener.join();
  ASSERT_TRUE(started);
  b.open();
  while (patient.running() > 0)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(saw_first_ended);
  EXPECT_EQ(patient.most_running(), 2u);
}

// An engine on a clock that moves only when the test moves it, over an encoder whose pace the
// test can hold: every step of a run is the test's.
class PacedHevcEngine : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kFps = 20;
  static constexpr auto kSlot = 50ms;

  void SetUp() override { use(media::catalogues::nvidia()); }
  void TearDown() override {
    system_->release_encoding();
    handle_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (runtime_.threads->running() > 0 && std::chrono::steady_clock::now() < deadline) {
      clock_->advance(kSlot);  // the drain is timed by this clock
      std::this_thread::sleep_for(1ms);
    }
  }

  void use(media::EncoderCatalogue catalogue) {
    system_ = media::make_standin_encoder_system(std::move(catalogue));
    runtime_ = {system_, clock_, std::make_shared<EncoderThreads>()};
  }
  void use_nvidia_with(const std::function<void(media::TransformScript&)>& script) {
    media::EncoderCatalogue catalogue = media::catalogues::nvidia();
    script(catalogue.transforms[0]);
    use(std::move(catalogue));
  }

  void start() {
    auto handle = start_hevc_engine(
        runtime_, {320, 240, kFps, frames_.provider(), EncoderPreference::automatic,
                   EncoderStartReason::stream_begin});
    ASSERT_TRUE(handle) << handle.error();
    handle_.emplace(std::move(*handle));
    settle();
  }

  // Returns once the engine took every event posted so far and began a pass after this call
  // (two polls that found no event), or ended.
  void settle() {
    const std::uint32_t idle = system_->stats().idle_polls;
    wait_until([&] { return system_->stats().idle_polls >= idle + 2 || state().fatal_error; });
  }
  // One frame slot passes.
  void step() {
    clock_->advance(kSlot);
    settle();
  }
  // One frame slot passes once the encoder has encoded every sample it took, so that the clock
  // never outruns an encoder slowed down by a busy machine.
  void step_after_encoder() {
    wait_until([&] {
      const media::StandinStats stats = system_->stats();
      return stats.samples_encoded == stats.inputs_accepted || state().fatal_error;
    });
    step();
  }
  // The held encoder encodes `count` more of the samples inside it.
  void encode(std::uint32_t count) {
    const std::uint32_t target = system_->stats().samples_encoded + count;
    system_->allow_encodes(count);
    wait_until([&] { return system_->stats().samples_encoded >= target; });
    settle();
  }
  void wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done()) << "no progress within 20 s";
  }

  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> pop() {
    return next_encoded_packet(*handle_, clock_->monotonic_now());
  }
  EngineState state() { return **handle_->shared().lock(); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<media::StandinEncoderSystem> system_;
  EngineRuntime runtime_;
  ScriptedFrames frames_;
  std::optional<HevcEngineHandle> handle_;
};

TEST_F(PacedHevcEngine, FeedsNoThirdSampleToAnEncoderThatAsksForMore) {
  use_nvidia_with([](media::TransformScript& t) { t.input_window = 4; });
  system_->hold_encoding();
  ::testing::internal::CaptureStderr();
  start();
  for (int i = 0; i < 4; ++i)
    step();
  EXPECT_EQ(system_->stats().inputs_accepted, 2u) << "two samples inside, two more asked for";
  EXPECT_EQ(system_->stats().max_samples_inside, 2u);

  system_->release_encoding();
  std::size_t packets = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (packets < 3 && std::chrono::steady_clock::now() < deadline) {
    step_after_encoder();
    auto packet = pop();
    ASSERT_TRUE(packet) << packet.error();
    packets += *packet ? 1 : 0;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(packets, 3u) << "the stream goes on";
  EXPECT_LE(system_->stats().max_samples_inside, 2u);
}

TEST_F(PacedHevcEngine, AConsumerThatStopsPullingForSevenSecondsCausesNoResetAndNoFailure) {
  ::testing::internal::CaptureStderr();
  start();
  for (int i = 0; i < 7 * static_cast<int>(kFps); ++i)
    step_after_encoder();
  const EngineState paused = state();
  EXPECT_EQ(paused.overflow_count, 0u);
  EXPECT_TRUE(paused.capture_backpressured);
  EXPECT_EQ(paused.capture_pause_count, 1u);
  EXPECT_LE(paused.queue.size(), 4u) << "intake pauses one packet before the limit of 5";

  std::size_t resets = 0;
  std::size_t packets = 0;
  for (int i = 0; i < 40 && packets < 10; ++i) {
    auto packet = pop();
    ASSERT_TRUE(packet) << packet.error();
    if (*packet) {
      ++packets;
      const auto parts = testing::mp4::split_video_packet(**packet);
      ASSERT_TRUE(parts) << parts.error();
      resets += nlohmann::json::parse(parts->header)["reset"].get<bool>() ? 1 : 0;
    } else {
      step_after_encoder();
    }
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(packets, 10u) << "pulling again resumes the stream";
  EXPECT_EQ(resets, 1u) << "only the stream's first packet";
  EXPECT_EQ(state().overflow_count, 0u);
}

TEST_F(PacedHevcEngine, AnOverflowRestartsTheStreamAtTheNextPictureAsAKeyframe) {
  // Access units of 3 MiB: two queued ones pause intake, a third overflows the byte budget.
  use_nvidia_with([](media::TransformScript& t) { t.access_unit_padding = 3 << 20; });
  system_->hold_encoding();
  ::testing::internal::CaptureStderr();
  start();
  // While the consumer pulls, the pictures forced for the stream's start pass through.
  for (int i = 0; i < 4; ++i) {
    step();
    encode(1);
    while (true) {
      auto packet = pop();
      ASSERT_TRUE(packet) << packet.error();
      if (!*packet) break;
    }
  }
  for (int i = 0; i < 10 && state().overflow_count == 0; ++i) {
    step();
    encode(1);
  }
  ASSERT_EQ(state().overflow_count, 1u);
  ASSERT_TRUE(state().queue.empty());
  // The stream's GOP is 20 pictures: the new stream starts only because the next input is a
  // forced keyframe.
  for (int i = 0; i < 6 && state().queue.empty(); ++i) {
    step();
    encode(1);
  }
  auto packet = pop();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(packet) << packet.error();
  ASSERT_TRUE(*packet) << "no keyframe within six pictures of the overflow";
  const auto parts = testing::mp4::split_video_packet(**packet);
  ASSERT_TRUE(parts) << parts.error();
  const auto header = nlohmann::json::parse(parts->header);
  EXPECT_EQ(header["reset"], true);
  EXPECT_EQ(header["keyframe"], true);
  EXPECT_EQ(header["diagnostics"]["resetReason"], "queue-byte-limit");
  EXPECT_EQ(header["diagnostics"]["skippedUntilKeyframe"], 2)
      << "the unit being written and the one behind it";
  const EngineState s = state();
  EXPECT_EQ(s.last_reset_reason, ResetReason::queue_byte_limit);
  EXPECT_EQ(s.total_dropped_packets, 2u);
  EXPECT_FALSE(s.waiting_for_keyframe);
}

}  // namespace
}  // namespace orvo::hevc_engine
