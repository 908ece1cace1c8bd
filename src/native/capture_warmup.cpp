#include "native/capture_warmup.h"

#include <thread>

#include "platform/diagnostics.h"
#include "platform/thread_name.h"

namespace orvo::native {
namespace {

constexpr std::string_view kBeginJpeg = R"({"type":"begin","format":"jpeg"})";
constexpr std::string_view kStatus = R"({"type":"status"})";
constexpr std::string_view kFrame = R"({"type":"frame"})";
constexpr std::string_view kEnd = R"({"type":"end"})";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A non-negative integer's low 32 bits, else 0.
std::uint32_t low_bits_of(const nlohmann::json& status, const char* key) {
  const auto found = status.find(key);
  if (found == status.end()) return 0;
  if (found->is_number_unsigned()) return static_cast<std::uint32_t>(found->get<std::uint64_t>());
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
  }
  return 0;
}

// Every outcome goes through here: a warm-up whose session has ended (its token cleared by the
// teardown) leaves the state to the teardown and to the next start.
void record(SharedCaptureState& state, const WarmupToken& token, CaptureState value) {
  auto guard = state.lock();
  if (!guard) return;
  if (!token.active.load(std::memory_order_acquire)) return;
  **guard = std::move(value);
}

}  // namespace

CaptureState::Ready ready_state_from(const nlohmann::json& status, std::uint32_t jpeg_width_limit,
                                     std::uint32_t fps) {
  std::uint32_t width = low_bits_of(status, "displayWidth");
  std::uint32_t height = low_bits_of(status, "displayHeight");
  const auto display_height = status.find("displayHeight");
  const bool has_height = display_height != status.end() && display_height->is_number();
  if (has_height && height != 0 && jpeg_width_limit < width) {
    // 64 bits: a 32-bit height times a 32-bit limit does not fit in 32.
    const std::uint64_t scaled =
        (std::uint64_t{height} * jpeg_width_limit + width / 2) / std::uint64_t{width};
    height = static_cast<std::uint32_t>(scaled);
    width = jpeg_width_limit;
  }
  return {.width = width, .height = height, .target_fps = fps};
}

std::expected<desktop::Bytes, std::string> warmup_request(desktop::DesktopService& service,
                                                          std::string_view request) {
  auto guard = service.lifecycle().lock();
  if (!guard) return std::unexpected(std::string(kWarmupLifecycleUnusable));
  if (service.browser_owned()) return std::unexpected(std::string(kWarmupBrowserOwned));
  return service.dispatch_desktop_request(bytes_of(request));
}

void capture_warmup(std::shared_ptr<desktop::DesktopService> service,
                    std::shared_ptr<SharedCaptureState> warmup_state,
                    std::shared_ptr<WarmupToken> token, std::uint32_t fps,
                    std::uint32_t jpeg_width_limit, const platform::Clock& clock) {
  platform::set_current_thread_name("capture-warmup");
  const auto session_active = [&] { return token->active.load(std::memory_order_acquire); };
  const auto active = [&] { return session_active() && !service->browser_owned(); };

  if (!active()) return;
  auto begun = warmup_request(*service, kBeginJpeg);
  if (!begun) {
    const std::string first_error = std::move(begun.error());
    if (!active()) return;
    auto retried = warmup_request(*service, kBeginJpeg);
    if (!retried) {
      if (!active()) return;
      const std::string text =
          "屏幕采集启动失败：首次预热(jpeg)：" + first_error + "；JPEG 重试：" + retried.error();
      platform::write_diagnostic_line("capture warmup failed: " + text);
      record(*warmup_state, *token, CaptureState::Failed{text});
      return;
    }
  }

  const auto deadline = clock.monotonic_now() + WARMUP_DEADLINE;
  for (;;) {
    if (service->browser_owned()) return;
    if (!session_active()) break;
    if (auto reply = warmup_request(*service, kStatus)) {
      const auto status = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
      if (status.is_object()) {
        const auto ready = status.find("ready");
        if (ready != status.end() && ready->is_boolean() && ready->get<bool>()) {
          record(*warmup_state, *token, ready_state_from(status, jpeg_width_limit, fps));
          return;
        }
      }
    }
    (void)warmup_request(*service, kFrame);
    if (clock.monotonic_now() >= deadline) break;
    std::this_thread::sleep_for(WARMUP_POLL_INTERVAL);
  }
  (void)warmup_request(*service, kEnd);
  record(*warmup_state, *token, CaptureState::Failed{std::string(kWarmupTimedOut)});
}

}  // namespace orvo::native
