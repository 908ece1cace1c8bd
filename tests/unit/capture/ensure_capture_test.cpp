#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "capture/capture_session.h"
#include "platform/synthetic_capture.h"

namespace orvo::capture {
namespace {

namespace lib = platform::capture;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class EnsureCapture : public ::testing::Test {
 protected:
  void SetUp() override { make_control({}); }

  void make_control(lib::SyntheticCaptureConfig config, CaptureSettings settings = {}) {
    control_.reset();
    library_ = std::make_shared<lib::SyntheticCaptureLibrary>(std::move(config));
    control_ =
        std::make_unique<CaptureControl>(settings, CaptureEnvironment{library_, runtime_, clock_});
  }

  CaptureStatus status() { return **control_->capture_status->lock(); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::ScriptedApartmentRuntime> runtime_ =
      std::make_shared<platform::ScriptedApartmentRuntime>();
  std::shared_ptr<lib::SyntheticCaptureLibrary> library_;
  std::unique_ptr<CaptureControl> control_;
};

TEST_F(EnsureCapture, StartsOnceAndRecordsTheMonitorSize) {
  ASSERT_TRUE(ensure_capture(*control_, true));
  EXPECT_TRUE(capture_running(*control_));
  EXPECT_EQ(control_->capture_width, 1920u);
  EXPECT_EQ(control_->capture_height, 1080u);
  EXPECT_EQ(library_->start_attempts(), 1);
  EXPECT_EQ(runtime_->live_shared_apartment_uses(), 0) << "the startup report is gone";
  const CaptureStatus s = status();
  ASSERT_TRUE(s.wgc_startup);
  EXPECT_EQ((*s.wgc_startup)["rejectedOptions"], nlohmann::json::array());
  EXPECT_EQ(s.capture_restart_count, 0u);
  EXPECT_FALSE(s.last_capture_error);
}

TEST_F(EnsureCapture, RunningSessionIsNeverThrottled) {
  ASSERT_TRUE(ensure_capture(*control_, true));
  clock_->advance(1s);
  EXPECT_TRUE(ensure_capture(*control_, true));
  EXPECT_TRUE(ensure_capture(*control_, false));
  EXPECT_EQ(library_->start_attempts(), 1);
}

TEST_F(EnsureCapture, ThrottlesStartsWhileNoSessionRuns) {
  library_->set_start_error(
      lib::StartError{std::nullopt, {"device creation failed", "0x887A0004"}});
  const std::string failed =
      "[capture/wgc-start] 无法启动屏幕采集线程：device creation failed; 0x887A0004";
  const std::string throttled = "屏幕采集正在重启，请稍候";
  struct Step {
    std::chrono::milliseconds advance;
    bool force;
    std::optional<std::string> error;  // none: success
    int attempts_after;
  };
  // Forced starts are refused within 5 whole seconds of any start attempt; unforced ones
  // succeed quietly within 5 seconds of the last unforced attempt, which forced ones never move.
  const Step steps[] = {
      {0ms, false, failed, 1},       // t=0: first attempt
      {1000ms, false, {}, 1},        // t=1: quiet
      {3000ms, true, throttled, 1},  // t=4: 4 s after the last attempt
      {999ms, true, throttled, 1},   // t=4.999: still 4 whole seconds
      {1ms, true, failed, 2},        // t=5: forced attempt
      {1000ms, false, failed, 3},    // t=6: 6 s after the last unforced attempt
      {0ms, false, {}, 3},           // t=6: quiet
      {1000ms, true, throttled, 3},  // t=7: 1 s after the unforced attempt
      {4000ms, false, failed, 4},    // t=11: 5 s after the last unforced attempt
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    clock_->advance(step.advance);
    const auto result = ensure_capture(*control_, step.force);
    if (step.error) {
      ASSERT_FALSE(result) << "step " << i;
      EXPECT_EQ(result.error(), *step.error) << "step " << i;
    } else {
      EXPECT_TRUE(result) << "step " << i;
    }
    EXPECT_EQ(library_->start_attempts(), step.attempts_after) << "step " << i;
  }
}

TEST_F(EnsureCapture, FailedStartIsCountedAndExplained) {
  library_->set_start_error(
      lib::StartError{std::nullopt, {"Graphics Capture unsupported", "E_NOTIMPL"}});
  const auto result = ensure_capture(*control_, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "[capture/wgc-start] 无法启动屏幕采集线程：Graphics Capture unsupported; E_NOTIMPL");
  const CaptureStatus s = status();
  EXPECT_EQ(s.capture_frame_errors, 1u);
  EXPECT_EQ(s.last_capture_error, result.error());
  EXPECT_FALSE(control_->capture_thread);
}

TEST_F(EnsureCapture, ThreadThatCannotStartIsAStartErrorAndTheNextAttemptSucceeds) {
  CaptureLock lock(CaptureSettings{}, CaptureEnvironment{library_, runtime_, clock_});
  const auto ensure_under_lock = [&] {
    auto control = lock.lock();
    EXPECT_TRUE(control) << "the capture lock must stay usable";
    return ensure_capture(**control, true);
  };
  library_->set_thread_start_failures(1);

  const auto failed = ensure_under_lock();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("[capture/wgc-start] 无法启动屏幕采集线程："));
  {
    auto control = lock.lock();
    ASSERT_TRUE(control);
    const CaptureStatus s = **(*control)->capture_status->lock();
    EXPECT_EQ(s.capture_frame_errors, 1u);
    EXPECT_EQ(s.last_capture_error, failed.error());
    EXPECT_FALSE((*control)->capture_thread);
  }

  clock_->advance(5s);
  ASSERT_TRUE(ensure_under_lock());
  auto control = lock.lock();
  ASSERT_TRUE(control);
  EXPECT_TRUE(capture_running(**control));
  EXPECT_EQ(library_->start_attempts(), 2);
}

TEST_F(EnsureCapture, MissingPrimaryMonitorFails) {
  lib::SyntheticCaptureConfig config;
  config.monitor_error = lib::LibraryError{"no monitor at 0,0", "MONITOR_DEFAULTTONULL"};
  make_control(config);
  const auto result = ensure_capture(*control_, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "[capture/monitor-primary] 无法打开主显示器：no monitor at 0,0; MONITOR_DEFAULTTONULL");
  EXPECT_EQ(library_->start_attempts(), 0);
}

TEST_F(EnsureCapture, RefusedSettingsAreDroppedOneByOne) {
  lib::SyntheticCaptureConfig config;
  config.refused_settings = {lib::OptionalSetting::cursor, lib::OptionalSetting::dirty_region};
  make_control(config);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_capture(*control_, true));
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const auto attempts = library_->attempted_settings();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_TRUE(attempts[0].with_cursor);
  EXPECT_FALSE(attempts[1].with_cursor);
  EXPECT_TRUE(attempts[1].dirty_region_report_only);
  EXPECT_FALSE(attempts[2].dirty_region_report_only);
  EXPECT_TRUE(attempts[2].without_border);

  EXPECT_THAT(errors, HasSubstr("capture: optional WGC setting rejected; retrying with {"));
  EXPECT_THAT(errors, HasSubstr(R"("cursorMode":"system-default")"));
  EXPECT_THAT(errors, HasSubstr(R"("rejectedOptions":["cursor"])"));
  EXPECT_THAT(errors, HasSubstr(R"("rejectedOptions":["cursor","dirty-region"])"));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2);

  const CaptureStatus s = status();
  EXPECT_EQ((*s.wgc_startup)["rejectedOptions"], nlohmann::json::array({"cursor", "dirty-region"}));
  EXPECT_EQ((*s.wgc_startup)["cursorMode"], "system-default");
}

TEST_F(EnsureCapture, EverySettingRefusedMeansFiveAttemptsThenSuccess) {
  lib::SyntheticCaptureConfig config;
  config.refused_settings = {lib::OptionalSetting::cursor, lib::OptionalSetting::border,
                             lib::OptionalSetting::minimum_update_interval,
                             lib::OptionalSetting::dirty_region};
  make_control(config);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ensure_capture(*control_, true));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(library_->start_attempts(), 5);
}

TEST_F(EnsureCapture, RefusalOfASettingNotRequestedIsFinal) {
  struct Case {
    lib::OptionalSetting refused;
    std::size_t unsupported_query;  // makes the setting unrequested (or 99: none)
  };
  for (const Case c :
       {Case{lib::OptionalSetting::secondary_windows, 99}, Case{lib::OptionalSetting::cursor, 1}}) {
    lib::SyntheticCaptureConfig config;
    config.refused_even_at_default = {c.refused};
    if (c.unsupported_query < 5) config.support[c.unsupported_query] = false;
    make_control(config);
    const auto result = ensure_capture(*control_, true);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(),
                HasSubstr("[capture/wgc-start] 无法启动屏幕采集线程：the system refused"));
    EXPECT_EQ(library_->start_attempts(), 1);
    EXPECT_EQ(status().capture_frame_errors, 1u);
  }
}

TEST_F(EnsureCapture, UpdateIntervalFollowsThePacingRate) {
  struct Case {
    std::uint32_t target_fps;
    std::chrono::nanoseconds interval;
    std::uint32_t report_fps;
  };
  for (const Case c : {Case{30, 33'333'333ns, 30}, Case{0, 1s, 1}, Case{120, 16'666'666ns, 60}}) {
    CaptureSettings settings;
    settings.target_fps = c.target_fps;
    make_control({}, settings);
    ASSERT_TRUE(ensure_capture(*control_, true));
    EXPECT_EQ(library_->attempted_settings().at(0).minimum_update_interval, c.interval);
    EXPECT_EQ((*status().wgc_startup)["fps"], c.report_fps);
  }
}

TEST_F(EnsureCapture, EndedSessionIsReplacedWithARestartNote) {
  struct Case {
    std::optional<lib::LibraryError> end_error;
    const char* note;
  };
  const Case cases[] = {
      {lib::LibraryError{"X server connection lost", "xcb error 1"},
       "WGC/DXGI access lost: X server connection lost"},
      {std::nullopt, "WGC/DXGI capture session ended; session recreated"},
  };
  for (const Case& c : cases) {
    make_control({});
    ASSERT_TRUE(ensure_capture(*control_, false));  // started by a picture request
    library_->end_sessions(c.end_error);
    EXPECT_FALSE(capture_running(*control_));

    clock_->advance(1s);
    EXPECT_TRUE(ensure_capture(*control_, false)) << "the quiet throttle succeeds";
    EXPECT_EQ(library_->start_attempts(), 1);
    const auto forced = ensure_capture(*control_, true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), "屏幕采集正在重启，请稍候");
    clock_->advance(4s);
    ASSERT_TRUE(ensure_capture(*control_, false));
    EXPECT_TRUE(capture_running(*control_));
    EXPECT_EQ(library_->start_attempts(), 2);
    CaptureStatus s = status();
    EXPECT_EQ(s.capture_restart_count, 1u);
    EXPECT_EQ(s.last_capture_error, c.note);
  }
}

// A display that is gone for a while: the first starts after the session ended fail, and the
// start that finally succeeds is still the restart of the ended session.
TEST_F(EnsureCapture, ARestartThatOnlySucceedsAfterFailedStartsIsStillARestart) {
  const lib::LibraryError gone{"cannot open X display :9", "xcb_connect error 1"};
  struct Case {
    const char* failure;
    std::function<void(bool)> display_gone;
  };
  const Case cases[] = {
      {"no monitor",
       [&](bool gone_now) {
         library_->set_monitor_error(gone_now ? std::optional(gone) : std::nullopt);
       }},
      {"start refused",
       [&](bool gone_now) {
         library_->set_start_error(gone_now ? std::optional(lib::StartError{std::nullopt, gone})
                                            : std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    make_control({});
    ASSERT_TRUE(ensure_capture(*control_, false));
    c.display_gone(true);
    library_->end_sessions(lib::LibraryError{"X server connection lost", "xcb error 1"});
    for (int attempt = 0; attempt < 3; ++attempt) {
      clock_->advance(5s);
      EXPECT_FALSE(ensure_capture(*control_, false));
      EXPECT_FALSE(capture_running(*control_));
    }
    c.display_gone(false);
    clock_->advance(5s);
    ASSERT_TRUE(ensure_capture(*control_, false));
    ASSERT_TRUE(capture_running(*control_));
    CaptureStatus s = status();
    EXPECT_EQ(s.capture_restart_count, 1u);
    EXPECT_EQ(s.last_capture_error, "WGC/DXGI access lost: X server connection lost");
  }
}

TEST_F(EnsureCapture, ForcedStartRightAfterAnEndedSessionWaitsForTheThrottle) {
  ASSERT_TRUE(ensure_capture(*control_, true));
  library_->end_sessions(std::nullopt);
  clock_->advance(2s);
  EXPECT_FALSE(ensure_capture(*control_, true));
  clock_->advance(3s);
  ASSERT_TRUE(ensure_capture(*control_, true));
  EXPECT_EQ(status().capture_restart_count, 1u);
}

TEST_F(EnsureCapture, StartResetsTheStatusOfTheLastSession) {
  platform::with_lock(*control_->capture_status, [](CaptureStatus& s) {
    s.capture_restart_count = 4;
    s.gpu_fallback_count = 2;
    s.capture_frame_errors = 9;
    s.capture_readback_ms = 5.0;
    s.last_gpu_error = "old";
    s.backend = CaptureBackendKind::cpu_fallback;
  });
  ASSERT_TRUE(ensure_capture(*control_, true));
  const CaptureStatus s = status();
  EXPECT_EQ(s.capture_restart_count, 0u);
  EXPECT_EQ(s.gpu_fallback_count, 0u);
  EXPECT_EQ(s.capture_frame_errors, 0u);
  EXPECT_EQ(s.capture_readback_ms, 0.0);
  EXPECT_FALSE(s.last_gpu_error);
  EXPECT_EQ(s.backend, CaptureBackendKind::cpu);
}

TEST_F(EnsureCapture, PoisonedStatusLockOnlySkipsTheStatusUpdates) {
  try {
    auto guard = control_->capture_status->lock();
    throw std::runtime_error("status holder failed");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(ensure_capture(*control_, true));
  EXPECT_TRUE(capture_running(*control_));
}

TEST_F(EnsureCapture, UnreadableDisplayModeStartsWithZeroSize) {
  lib::SyntheticCaptureConfig config;
  config.display_mode = std::nullopt;
  make_control(config);
  ASSERT_TRUE(ensure_capture(*control_, true));
  EXPECT_EQ(control_->capture_width, 0u);
  EXPECT_EQ(control_->capture_height, 0u);
}

}  // namespace
}  // namespace orvo::capture
