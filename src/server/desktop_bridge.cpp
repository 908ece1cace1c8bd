#include "server/desktop_bridge.h"

#include "desktop/json_reply.h"
#include "json/json_writer.h"
#include "server/async_tools.h"

namespace orvo::server {
namespace {

constexpr std::size_t kRequestBufferStart = 128;

viewer_hub::Bytes request_bytes(const nlohmann::json& request) {
  std::string text;
  text.reserve(kRequestBufferStart);
  json::append(text, request);
  return viewer_hub::Bytes(text.begin(), text.end());
}

bool shutdown_seen(const ShutdownReceiver& shutdown) {
  return shutdown.has_changed() || shutdown.sender_gone();
}

}  // namespace

Task<DesktopReply> desktop_request_bytes(ServerState& state,
                                         const std::shared_ptr<viewer_hub::ViewerLease>& lease,
                                         const nlohmann::json& request) {
  auto job = [bytes = request_bytes(request), lease]() {
    return lease->hub()->handle_hub_request(lease, bytes);
  };
  auto result = co_await run_blocking(*state.pool, "desktop request", std::move(job));
  if (!result) co_return std::unexpected(std::string(kDesktopBackendFailed));
  co_return std::move(*result);
}

Task<std::expected<nlohmann::json, std::string>> desktop_request_json(
    ServerState& state, const std::shared_ptr<viewer_hub::ViewerLease>& lease,
    const nlohmann::json& request) {
  auto reply = co_await desktop_request_bytes(state, lease, request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return desktop::read_json_reply(*reply);
}

Task<Pace> pace_or_shutdown(std::chrono::steady_clock::time_point deadline,
                            ShutdownReceiver& shutdown, const ShutdownFirst& shutdown_first) {
  while (true) {
    const bool shutdown_now = shutdown_seen(shutdown);
    const bool paced_now = std::chrono::steady_clock::now() >= deadline;
    if (shutdown_now || paced_now) {
      if (shutdown_now && paced_now) co_return shutdown_first() ? Pace::shutdown : Pace::paced;
      co_return shutdown_now ? Pace::shutdown : Pace::paced;
    }
    co_await changed_before<bool>(shutdown, *platform::system_clock(), deadline);
  }
}

std::optional<double> elapsed_ms_since(std::optional<platform::MonotonicInstant> earlier,
                                       platform::MonotonicInstant now) {
  if (!earlier) return std::nullopt;
  return platform::elapsed_ms(*earlier, now);
}

std::expected<nlohmann::json, std::string> input_serialize_error(
    std::expected<nlohmann::json, std::string> written) {
  if (!written) return std::unexpected(std::string("输入序列化失败"));
  return written;
}

}  // namespace orvo::server
