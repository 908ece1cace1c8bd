// A capture library for tests: frames are painted by a function, sessions run on a thread of
// their own like real ones, and every answer the host relies on (support queries, refused
// settings, start failures, a session that ends by itself) can be scripted.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture.h"

namespace orvo::platform::capture {

// Paints one BGRA frame: `pixels` has `height` rows of `row_pitch` bytes.
using FramePainter =
    std::function<void(std::uint64_t frame_index, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* pixels, std::uint32_t row_pitch)>;

// Fills every pixel with one colour.
FramePainter solid_painter(std::uint8_t blue, std::uint8_t green, std::uint8_t red);

struct SyntheticCaptureConfig {
  Monitor monitor{0, 0, 1920, 1080, "synthetic"};
  // The display mode the monitor reports; none when it cannot be read.
  std::optional<DisplayMode> display_mode = DisplayMode{1920, 1080};
  std::optional<LibraryError> monitor_error;
  // Answers of the support queries, in SupportQuery order.
  std::array<std::expected<bool, LibraryError>, 5> support{true, true, true, true, true};
  // Queries throw instead of answering (a probe that panics).
  bool queries_throw = false;
  // Settings that every start refuses while they are requested.
  std::vector<OptionalSetting> refused_settings;
  // Settings that every start refuses even when left at the system default.
  std::vector<OptionalSetting> refused_even_at_default;
  // Every start fails with this error (after the refused settings are checked).
  std::optional<StartError> start_error;
  // The next this many starts cannot start their session thread: start() throws the
  // std::system_error that std::thread throws when the system has no thread to give.
  int thread_start_failures = 0;
  // Frames arrive at this interval; zero means frames arrive only through deliver_frame().
  std::chrono::nanoseconds frame_interval = std::chrono::milliseconds(10);
  // Extra bytes at the end of every frame row (a staging pitch wider than width x 4).
  std::uint32_t row_padding = 0;
  FramePainter painter = solid_painter(0, 0, 0);
  gpu::FaultPlan gpu_faults;
};

class SyntheticCaptureLibrary final : public Library,
                                      public std::enable_shared_from_this<SyntheticCaptureLibrary> {
 public:
  explicit SyntheticCaptureLibrary(SyntheticCaptureConfig config);
  ~SyntheticCaptureLibrary() override;

  std::expected<Monitor, LibraryError> primary_monitor() override;
  std::optional<DisplayMode> current_display_mode(const Monitor& monitor) override;
  std::expected<bool, LibraryError> query_support(SupportQuery query) override;
  std::expected<std::unique_ptr<Session>, StartError> start(
      const SessionSettings& settings, FrameHandlerFactory make_handler) override;

  // Scripting, safe to call while sessions run.
  void set_frame_size(std::uint32_t width, std::uint32_t height);
  void set_painter(FramePainter painter);
  void set_refused_settings(std::vector<OptionalSetting> settings);
  void set_start_error(std::optional<StartError> error);
  // The display cannot be opened (none, or gone) while this is set.
  void set_monitor_error(std::optional<LibraryError> error);
  void set_thread_start_failures(int count);
  // The next this many delivered frames cannot be grabbed: no texture, and a failed read-back.
  void set_failed_grabs(int count);
  void set_support(SupportQuery query, std::expected<bool, LibraryError> answer);
  // Makes every running session end by itself, with this error or without one.
  void end_sessions(std::optional<LibraryError> error);
  // Delivers one frame to the running session and waits until its handler has returned;
  // false when no session runs.
  bool deliver_frame();

  // Observations.
  int start_attempts() const;
  std::vector<SessionSettings> attempted_settings() const;
  int live_sessions() const;
  std::uint64_t delivered_frames() const;

 private:
  class SyntheticSession;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvo::platform::capture
