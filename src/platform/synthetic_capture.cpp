#include "platform/synthetic_capture.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace orvo::platform::capture {

FramePainter solid_painter(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  return [=](std::uint64_t, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels,
             std::uint32_t row_pitch) {
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* row = pixels + static_cast<std::size_t>(y) * row_pitch;
      for (std::uint32_t x = 0; x < width; ++x) {
        row[x * 4 + 0] = blue;
        row[x * 4 + 1] = green;
        row[x * 4 + 2] = red;
        row[x * 4 + 3] = 0xFF;
      }
    }
  };
}

struct SyntheticCaptureLibrary::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  SyntheticCaptureConfig config;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::vector<SessionSettings> attempts;
  std::vector<SyntheticSession*> sessions;
  std::uint64_t delivered = 0;
  int failed_grabs = 0;
};

namespace {

class PaintedReadBack final : public ReadBack {
 public:
  PaintedReadBack(const std::uint8_t* data, std::uint32_t pitch) : data_(data), pitch_(pitch) {}
  const std::uint8_t* data() const override { return data_; }
  std::uint32_t row_pitch() const override { return pitch_; }

 private:
  const std::uint8_t* data_;
  std::uint32_t pitch_;
};

// A frame whose pixels are painted the first time somebody looks at them.
class PaintedFrame final : public Frame {
 public:
  PaintedFrame(gpu::Device& device, std::uint64_t index, std::uint32_t width, std::uint32_t height,
               std::uint32_t padding, FramePainter painter, bool grab_fails)
      : device_(device),
        index_(index),
        width_(width),
        height_(height),
        pitch_(width * 4 + padding),
        painter_(std::move(painter)),
        grab_fails_(grab_fails) {}

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  gpu::PixelFormat format() const override { return gpu::PixelFormat::bgra8; }
  gpu::Device& device() override { return device_; }
  gpu::DeviceContext& immediate_context() override { return device_.immediate_context(); }

  const std::shared_ptr<gpu::Texture2D>& texture() override {
    paint();
    return texture_;
  }

  std::expected<std::unique_ptr<ReadBack>, std::string> read_back() override {
    if (grab_fails_) return std::unexpected(std::string("synthetic grab failed"));
    paint();
    return std::make_unique<PaintedReadBack>(pixels_->data(), pitch_);
  }

 private:
  void paint() {
    if (pixels_ || grab_fails_) return;
    pixels_ =
        std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(pitch_) * height_);
    if (painter_) painter_(index_, width_, height_, pixels_->data(), pitch_);
    gpu::TextureDesc desc;
    desc.width = width_;
    desc.height = height_;
    desc.format = gpu::PixelFormat::bgra8;
    if (width_ > 0 && height_ > 0) {
      texture_ = gpu::Texture2D::wrap(desc, pixels_->data(), pitch_, pixels_);
    }
  }

  gpu::Device& device_;
  std::uint64_t index_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t pitch_;
  FramePainter painter_;
  bool grab_fails_;
  std::shared_ptr<std::vector<std::uint8_t>> pixels_;
  std::shared_ptr<gpu::Texture2D> texture_;
};

bool is_requested(const SessionSettings& settings, OptionalSetting setting) {
  switch (setting) {
    case OptionalSetting::cursor:
      return settings.with_cursor;
    case OptionalSetting::border:
      return settings.without_border;
    case OptionalSetting::minimum_update_interval:
      return settings.minimum_update_interval.has_value();
    case OptionalSetting::dirty_region:
      return settings.dirty_region_report_only;
    case OptionalSetting::secondary_windows:
      return true;  // always set, to the default
  }
  return false;
}

const char* setting_label(OptionalSetting setting) {
  switch (setting) {
    case OptionalSetting::cursor:
      return "IsCursorCaptureEnabled";
    case OptionalSetting::border:
      return "IsBorderRequired";
    case OptionalSetting::secondary_windows:
      return "IncludeSecondaryWindows";
    case OptionalSetting::minimum_update_interval:
      return "MinUpdateInterval";
    case OptionalSetting::dirty_region:
      return "DirtyRegionMode";
  }
  return "?";
}

StartError refusal_of(OptionalSetting setting) {
  return {
      setting,
      {std::string("the system refused the setting ") + setting_label(setting), "E_NOTSUPPORTED"}};
}

}  // namespace

class SyntheticCaptureLibrary::SyntheticSession final : public Session {
 public:
  SyntheticSession(std::shared_ptr<Shared> shared, FrameHandlerFactory make_handler)
      : shared_(std::move(shared)) {
    std::promise<void> started;
    auto started_future = started.get_future();
    thread_ = std::thread(
        [this, make_handler = std::move(make_handler), started = std::move(started)]() mutable {
          set_current_thread_name("synthetic-capture");
          run(std::move(make_handler), started);
        });
    started_future.wait();
  }

  ~SyntheticSession() override { stop(); }

  bool finished() const override { return finished_.load(); }

  std::optional<LibraryError> stop() override {
    {
      std::lock_guard lock(shared_->mutex);
      stop_requested_ = true;
    }
    shared_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(shared_->mutex);
    return ended_error_;
  }

  // Called with the shared mutex held.
  void end_by_itself(std::optional<LibraryError> error) {
    end_requested_ = true;
    end_error_ = std::move(error);
  }
  void request_frame() { ++frames_requested_; }
  std::uint64_t frames_done() const { return frames_done_; }
  bool running() const { return !finished_.load(); }

 private:
  void run(FrameHandlerFactory make_handler, std::promise<void>& started) {
    gpu::FaultPlan faults;
    {
      std::lock_guard lock(shared_->mutex);
      faults = shared_->config.gpu_faults;
      shared_->sessions.push_back(this);
    }
    gpu::Device device(faults);
    std::unique_ptr<FrameHandler> handler = make_handler();
    started.set_value();

    std::uint64_t index = 0;
    std::unique_lock lock(shared_->mutex);
    while (true) {
      const auto interval = shared_->config.frame_interval;
      const auto wake = [&] {
        return stop_requested_ || end_requested_ || frames_requested_ > frames_done_;
      };
      bool timed_tick = false;
      if (interval.count() > 0) {
        timed_tick = !shared_->changed.wait_for(lock, interval, wake);
      } else {
        shared_->changed.wait(lock, wake);
      }
      if (stop_requested_) break;
      if (end_requested_) {
        ended_error_ = end_error_;
        break;
      }
      if (!timed_tick && frames_requested_ <= frames_done_) continue;

      const bool grab_fails = shared_->failed_grabs > 0;
      if (grab_fails) --shared_->failed_grabs;
      PaintedFrame frame(device, index++, shared_->frame_width, shared_->frame_height,
                         shared_->config.row_padding, shared_->config.painter, grab_fails);
      lock.unlock();
      if (handler) handler->on_frame(frame);
      lock.lock();
      ++shared_->delivered;
      if (frames_requested_ > frames_done_) ++frames_done_;
      shared_->changed.notify_all();
    }
    std::erase(shared_->sessions, this);
    lock.unlock();
    handler.reset();
    finished_.store(true);
    shared_->changed.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  // Guarded by shared_->mutex.
  bool stop_requested_ = false;
  bool end_requested_ = false;
  std::optional<LibraryError> end_error_;
  std::optional<LibraryError> ended_error_;
  std::uint64_t frames_requested_ = 0;
  std::uint64_t frames_done_ = 0;
};

SyntheticCaptureLibrary::SyntheticCaptureLibrary(SyntheticCaptureConfig config)
    : shared_(std::make_shared<Shared>()) {
  shared_->frame_width = config.monitor.width;
  shared_->frame_height = config.monitor.height;
  shared_->config = std::move(config);
}

SyntheticCaptureLibrary::~SyntheticCaptureLibrary() = default;

std::expected<Monitor, LibraryError> SyntheticCaptureLibrary::primary_monitor() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->config.monitor_error) return std::unexpected(*shared_->config.monitor_error);
  return shared_->config.monitor;
}

std::optional<DisplayMode> SyntheticCaptureLibrary::current_display_mode(const Monitor&) {
  std::lock_guard lock(shared_->mutex);
  return shared_->config.display_mode;
}

std::expected<bool, LibraryError> SyntheticCaptureLibrary::query_support(SupportQuery query) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->config.queries_throw) throw std::runtime_error("support query failed");
  return shared_->config.support[static_cast<std::size_t>(query)];
}

std::expected<std::unique_ptr<Session>, StartError> SyntheticCaptureLibrary::start(
    const SessionSettings& settings, FrameHandlerFactory make_handler) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->attempts.push_back(settings);
    for (const OptionalSetting setting : shared_->config.refused_settings) {
      if (is_requested(settings, setting)) return std::unexpected(refusal_of(setting));
    }
    if (!shared_->config.refused_even_at_default.empty()) {
      return std::unexpected(refusal_of(shared_->config.refused_even_at_default.front()));
    }
    if (shared_->config.start_error) return std::unexpected(*shared_->config.start_error);
    if (shared_->config.thread_start_failures > 0) {
      --shared_->config.thread_start_failures;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "synthetic capture thread");
    }
  }
  return std::make_unique<SyntheticSession>(shared_, std::move(make_handler));
}

void SyntheticCaptureLibrary::set_frame_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(shared_->mutex);
  shared_->frame_width = width;
  shared_->frame_height = height;
}

void SyntheticCaptureLibrary::set_painter(FramePainter painter) {
  std::lock_guard lock(shared_->mutex);
  shared_->config.painter = std::move(painter);
}

void SyntheticCaptureLibrary::set_refused_settings(std::vector<OptionalSetting> settings) {
  std::lock_guard lock(shared_->mutex);
  shared_->config.refused_settings = std::move(settings);
}

void SyntheticCaptureLibrary::set_monitor_error(std::optional<LibraryError> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->config.monitor_error = std::move(error);
}

void SyntheticCaptureLibrary::set_start_error(std::optional<StartError> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->config.start_error = std::move(error);
}

void SyntheticCaptureLibrary::set_thread_start_failures(int count) {
  std::lock_guard lock(shared_->mutex);
  shared_->config.thread_start_failures = count;
}

void SyntheticCaptureLibrary::set_failed_grabs(int count) {
  std::lock_guard lock(shared_->mutex);
  shared_->failed_grabs = count;
}

void SyntheticCaptureLibrary::set_support(SupportQuery query,
                                          std::expected<bool, LibraryError> answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->config.support[static_cast<std::size_t>(query)] = std::move(answer);
}

void SyntheticCaptureLibrary::end_sessions(std::optional<LibraryError> error) {
  std::unique_lock lock(shared_->mutex);
  for (SyntheticSession* session : shared_->sessions)
    session->end_by_itself(error);
  shared_->changed.notify_all();
  shared_->changed.wait(lock, [&] { return shared_->sessions.empty(); });
}

bool SyntheticCaptureLibrary::deliver_frame() {
  std::unique_lock lock(shared_->mutex);
  if (shared_->sessions.empty()) return false;
  SyntheticSession* session = shared_->sessions.front();
  session->request_frame();
  shared_->changed.notify_all();
  const std::uint64_t before = shared_->delivered;
  shared_->changed.wait(lock,
                        [&] { return shared_->delivered > before || shared_->sessions.empty(); });
  return shared_->delivered > before;
}

int SyntheticCaptureLibrary::start_attempts() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->attempts.size());
}

std::vector<SessionSettings> SyntheticCaptureLibrary::attempted_settings() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->attempts;
}

int SyntheticCaptureLibrary::live_sessions() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->sessions.size());
}

std::uint64_t SyntheticCaptureLibrary::delivered_frames() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->delivered;
}

}  // namespace orvo::platform::capture
