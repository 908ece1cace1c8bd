// The capture warm-up: right after a start of sharing, one short-lived thread asks the new
// desktop service for a JPEG stream and polls it until the capture shows a picture or 2.5 s have
// passed, so that the window can tell whether capture works before any viewer connects. It steps
// aside as soon as a browser viewer has taken the service over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "desktop/desktop_service.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"

namespace orvo::native {

// What the capture warm-up has found out about the running session.
struct CaptureState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct WarmingUp {
    friend bool operator==(const WarmingUp&, const WarmingUp&) = default;
  };
  struct Ready {
    std::uint32_t width = 0;  // of the JPEG output, after the width limit
    std::uint32_t height = 0;
    std::uint32_t target_fps = 0;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Idle, WarmingUp, Ready, Failed> value;

  CaptureState() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, CaptureState>) CaptureState(T&& state)
      : value(std::forward<T>(state)) {}  // NOLINT: a state is its value

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

// Capture warm-up. Each start gets its own token: a warm-up may outlive its session by a poll or
// a request, and must never write its outcome into the state of a later session (or into the
// Idle state a teardown left).
struct WarmupToken {
  std::atomic<bool> active{true};
};
using SharedCaptureState = platform::PoisonMutex<CaptureState>;

inline constexpr std::chrono::milliseconds WARMUP_POLL_INTERVAL{120};
inline constexpr std::chrono::milliseconds WARMUP_DEADLINE{2500};
inline constexpr std::string_view kWarmupBrowserOwned = "浏览器已接管采集预热";
inline constexpr std::string_view kWarmupLifecycleUnusable = "桌面生命周期锁不可用";
inline constexpr std::string_view kWarmupTimedOut = "屏幕采集未能出帧(2.5s 超时)";

// One request straight to the service's dispatcher under its lifecycle lock, refused once a
// browser viewer owns the capture; never changes that ownership.
std::expected<desktop::Bytes, std::string> warmup_request(desktop::DesktopService& service,
                                                          std::string_view request);

// The body of the thread "capture-warmup". Its deadline is measured on `clock`.
void capture_warmup(std::shared_ptr<desktop::DesktopService> service,
                    std::shared_ptr<SharedCaptureState> warmup_state,
                    std::shared_ptr<WarmupToken> token, std::uint32_t fps,
                    std::uint32_t jpeg_width_limit, const platform::Clock& clock);

// The Ready state a status reply gives: the display's size, scaled to the width limit.
CaptureState::Ready ready_state_from(const nlohmann::json& status, std::uint32_t jpeg_width_limit,
                                     std::uint32_t fps);

}  // namespace orvo::native
