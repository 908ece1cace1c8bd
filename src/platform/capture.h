// The screen-capture library: it opens the primary monitor, runs a capture session on a thread
// of its own and hands every frame to the host's frame handler on that thread.
//
// Backends: the X display named by DISPLAY (x11_capture.h) and a synthetic source for tests
// (synthetic_capture.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gpu.h"

namespace orvo::platform::capture {

// A failure as the library reports it: a description and a short diagnostic form.
struct LibraryError {
  std::string description;
  std::string diagnostic;
};

// The optional session settings that a start can refuse.
enum class OptionalSetting {
  cursor,
  border,
  secondary_windows,
  minimum_update_interval,
  dirty_region
};

struct StartError {
  // Set when the start failed because the system refused this setting.
  std::optional<OptionalSetting> refused_setting;
  LibraryError error;
};

// The support questions the host asks before a start.
enum class SupportQuery { capture, cursor, border, minimum_update_interval, dirty_region };

struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the host asks for; every member left at its default means "the system default".
struct SessionSettings {
  Monitor item;
  bool with_cursor = false;
  bool without_border = false;
  std::optional<std::chrono::nanoseconds> minimum_update_interval;
  bool dirty_region_report_only = false;
  gpu::PixelFormat pixel_format = gpu::PixelFormat::bgra8;
};

// A read-back of a frame into CPU memory. Valid until destroyed; `data` holds `height` rows of
// `row_pitch` bytes each, of which the first width x 4 bytes are the pixels.
class ReadBack {
 public:
  virtual ~ReadBack() = default;
  virtual const std::uint8_t* data() const = 0;
  virtual std::uint32_t row_pitch() const = 0;
  // Shared ownership of the memory behind data(), which the library then leaves unchanged for as
  // long as it is held (later frames are grabbed elsewhere), so a consumer may keep the pixels
  // without copying them; none when later frames reuse the memory.
  virtual std::shared_ptr<const void> stable_memory() const { return nullptr; }
};

// One delivered frame; valid only during the handler call it is passed to.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual gpu::PixelFormat format() const = 0;
  // Null when the frame's pixels could not be had (a failed grab); read_back() then says why.
  virtual const std::shared_ptr<gpu::Texture2D>& texture() = 0;
  virtual gpu::Device& device() = 0;
  virtual gpu::DeviceContext& immediate_context() = 0;
  virtual std::expected<std::unique_ptr<ReadBack>, std::string> read_back() = 0;
};

// The host's per-session frame handler. It is created on the capture thread and lives there; it
// is destroyed there when the session ends (by itself or by stop()), before finished() is true.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual void on_frame(Frame& frame) = 0;
};

using FrameHandlerFactory = std::function<std::unique_ptr<FrameHandler>()>;

// A running capture session. Destroying it stops and joins its thread.
class Session {
 public:
  virtual ~Session() = default;
  // The session's thread has ended (by itself or after stop).
  virtual bool finished() const = 0;
  // Ends the session's thread and joins it; the error with which the thread ended by itself.
  virtual std::optional<LibraryError> stop() = 0;
};

class Library {
 public:
  virtual ~Library() = default;

  // The monitor that contains the point (0, 0).
  virtual std::expected<Monitor, LibraryError> primary_monitor() = 0;
  // The monitor's current display mode; none when it cannot be read.
  virtual std::optional<DisplayMode> current_display_mode(const Monitor& monitor) = 0;
  virtual std::expected<bool, LibraryError> query_support(SupportQuery query) = 0;

  // Starts a session on a new capture thread and waits until that thread reports whether the
  // session started. The handler is made by `make_handler` on the capture thread.
  virtual std::expected<std::unique_ptr<Session>, StartError> start(
      const SessionSettings& settings, FrameHandlerFactory make_handler) = 0;
};

}  // namespace orvo::platform::capture
