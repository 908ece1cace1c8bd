// How a viewer session reaches the desktop without blocking a runtime worker: every hub request
// runs as one job of the blocking pool, and the session only awaits it. Also the small services
// the session loop leans on: the paced wait before a picture pull, the gap between requests and
// the input re-serialisation failure.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "server/asio.h"
#include "server/server_state.h"

namespace orvo::server {

using DesktopReply = viewer_hub::HubReply;

// A blocking job of a session that threw or never ran.
inline constexpr std::string_view kDesktopBackendFailed = "桌面后台异常";

// The hub's reply bytes or failure text; "桌面后台异常" when the job threw or never ran. The job
// holds its own reference to the lease, so the viewer stays registered until it has ended, even
// when the session stops waiting.
Task<DesktopReply> desktop_request_bytes(ServerState& state,
                                         const std::shared_ptr<viewer_hub::ViewerLease>& lease,
                                         const nlohmann::json& request);

// The reply as JSON: "桌面后台响应无效" when it is not one JSON text, the "error" string when the
// reply is an object that carries one.
Task<std::expected<nlohmann::json, std::string>> desktop_request_json(
    ServerState& state, const std::shared_ptr<viewer_hub::ViewerLease>& lease,
    const nlohmann::json& request);

enum class Pace { paced, shutdown };

// True: look at the shutdown first at this wake-up. The session passes a coin of its own random
// source; tests pass a scripted one.
using ShutdownFirst = std::function<bool()>;

// Waits until `deadline`, unless the shutdown watch changes (or loses its senders) first. At
// every wake-up the two are looked at in an order the coin decides, so neither wins by rank.
Task<Pace> pace_or_shutdown(std::chrono::steady_clock::time_point deadline,
                            ShutdownReceiver& shutdown, const ShutdownFirst& shutdown_first);

// Milliseconds from `earlier` to `now` (0 when `earlier` lies after it); none without `earlier`.
std::optional<double> elapsed_ms_since(std::optional<platform::MonotonicInstant> earlier,
                                       platform::MonotonicInstant now);

std::expected<nlohmann::json, std::string> input_serialize_error(
    std::expected<nlohmann::json, std::string> written);

}  // namespace orvo::server
