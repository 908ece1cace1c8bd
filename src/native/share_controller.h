// The desktop program's owner of a sharing session. The window holds one ShareController behind
// HostBackend and calls it on its main thread: start builds the desktop service, the viewer web
// server, the tunnel agent (when internet access is wanted) and the capture warm-up, then writes
// the settings file; stopping tears them down in a fixed order; status gathers what the window
// shows. The server's types pull in Boost.Asio, so this header only names them: the handle sits
// behind a pointer and everything that touches it lives in the one source file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agent_process/tunnel_agent.h"
#include "desktop/desktop_service.h"
#include "hevc_engine/encoder_preference.h"
#include "native/capture_warmup.h"
#include "native/share_options.h"
#include "platform/poison_mutex.h"
#include "settings/option_rules.h"

namespace orvo::server {
class ServerHandle;
struct ServerConfig;
}  // namespace orvo::server

namespace orvo::native {

struct StatusSnapshot {
  std::vector<std::string> lan_urls;
  std::optional<std::string> device_code;
  std::optional<std::string> local_url;
  std::optional<std::string> public_url;
  std::optional<std::string> error;
  std::optional<std::string> agent_text;
  std::optional<std::string> media_text;
  CaptureState capture;
  std::uint16_t port = 0;
  bool running = false;
  bool lan_on = false;
  bool internet_on = false;
  bool viewer_connected = false;
  bool viewer_controlling = false;
};

// An imported in-process FRP lease; this build contains no FRP, so none is ever made.
struct FrpSession {
  std::string device_code;
  std::int64_t expires_at = 0;  // Unix seconds
};

inline constexpr std::string_view kNoFrpInBuild = "此构建未静态链接进程内 FRP";
inline constexpr std::string_view kFrpTransportRefused =
    "此构建未静态链接进程内 FRP，不能启动此传输方式";
inline constexpr std::string_view kAlreadySharing = "共享已在运行";
inline constexpr std::string_view kServerStoppedUnexpectedly = "共享服务意外停止";
// Development mode turns login off; through the tunnel that would hand the desktop to anyone
// who learns the device code, so such a session stays local.
inline constexpr std::string_view kDevModeNoInternet = "开发模式未启用登录，已停用互联网访问";

// The window's interface to the host core.
class HostBackend {
 public:
  virtual ~HostBackend() = default;
  virtual std::vector<settings::RemoteTransport> supported_transports() = 0;
  virtual std::expected<FrpSession, std::string> import_frp_session(std::string_view lease) = 0;
  virtual void clear_frp_session() = 0;
  virtual std::optional<FrpSession> frp_session() = 0;
  virtual bool auto_provisioning_available() = 0;
  virtual bool second_frp_probe() = 0;
  virtual std::optional<std::string> check_transport(const ShareOptions& options) = 0;
  virtual std::expected<void, std::string> start(ShareOptions options) = 0;
  virtual void stop_by_user() = 0;
  virtual void shutdown() = 0;
  virtual std::expected<std::string, std::string> generate_password() = 0;
  virtual StatusSnapshot status() = 0;
};

// "自动 · NVIDIA 优先", "仅 NVIDIA 独立显卡", "仅 Intel 集成显卡".
std::string_view encoder_preference_label(hevc_engine::EncoderPreference preference);

// The server's state as one JSON object: "authRequired", "connected", "lan", "port",
// "running", "viewers".
nlohmann::json server_status_json(const server::ServerHandle& handle);

// The base of viewers' internet addresses: ORVO_RELAY_URL's value exactly as set (none: unset),
// else the relay service's default; the address is base, "/", device code.
std::string public_address(const std::optional<std::string>& relay_url,
                           std::string_view device_code);
std::optional<std::string> relay_url_from_environment();

using Ipv4Address = std::array<std::uint8_t, 4>;

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  int family = 0;          // AF_INET, AF_INET6, ...
  unsigned int flags = 0;  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
  Ipv4Address address{};   // meaningful for AF_INET
};

// The IPv4 addresses of interfaces that are up and running and not loopback, in numeric order
// without repeats.
std::vector<Ipv4Address> lan_addresses_from(std::span<const InterfaceAddress> interfaces);
// The same over the machine's interfaces; empty when they cannot be listed.
std::vector<Ipv4Address> lan_addresses();
std::string ipv4_text(const Ipv4Address& address);

// What a start builds; tests replace any of them.
struct ShareMakers {
  using ServerResult = std::expected<std::unique_ptr<server::ServerHandle>, std::string>;
  // A null result counts as "started no agent, nothing to report".
  using AgentResult = std::expected<std::optional<agent_process::TunnelAgent>, std::string>;

  std::function<std::shared_ptr<desktop::DesktopService>(const desktop::DesktopServiceOptions&)>
      service;
  std::function<ServerResult(server::ServerConfig&&, std::shared_ptr<desktop::DesktopBackend>)>
      server;
  // The session's options and the port its server is bound to.
  std::function<AgentResult(const ShareOptions&, std::uint16_t local_port)> agent;
  std::function<std::expected<std::string, std::string>(hevc_engine::EncoderPreference)> probe;
  // Starts a thread running `body`; throws std::system_error when it cannot.
  std::function<std::thread(std::function<void()> body)> thread;
  // What the capture warm-up's deadline is measured on.
  std::shared_ptr<const platform::Clock> clock;

  // The system's: DesktopService::create, create_server, spawn_agent for this program, the
  // process-wide encoder probe, std::thread, the system clock.
  static ShareMakers system();
};

class ShareController final : public HostBackend {
 public:
  ShareController(ShareOptions defaults, std::optional<std::string> launch_device_id,
                  std::optional<std::filesystem::path> settings_path,
                  ShareMakers makers = ShareMakers::system());
  ShareController(const ShareController&) = delete;
  ShareController& operator=(const ShareController&) = delete;
  // Tears down, then waits for every warm-up thread.
  ~ShareController() override;

  std::vector<settings::RemoteTransport> supported_transports() override;
  std::expected<FrpSession, std::string> import_frp_session(std::string_view lease) override;
  void clear_frp_session() override;
  std::optional<FrpSession> frp_session() override;
  bool auto_provisioning_available() override;
  bool second_frp_probe() override;
  std::optional<std::string> check_transport(const ShareOptions& options) override;
  std::expected<void, std::string> start(ShareOptions options) override;
  void stop_by_user() override;
  void shutdown() override;
  std::expected<std::string, std::string> generate_password() override;
  StatusSnapshot status() override;

  void teardown();

  const ShareOptions& options() const { return options_; }
  const std::optional<std::string>& warning() const { return warning_; }
  // The running session's service; null while stopped.
  const std::shared_ptr<desktop::DesktopService>& service() const { return service_; }

 private:
  struct WarmupThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_warmups();

  ShareMakers makers_;
  std::optional<agent_process::TunnelAgent> agent_;
  ShareOptions options_;
  std::optional<std::string> launch_device_id_;
  std::optional<std::filesystem::path> settings_path_;
  std::optional<std::string> warning_;
  std::shared_ptr<SharedCaptureState> warmup_state_;
  std::shared_ptr<WarmupToken> warmup_token_;
  std::unique_ptr<server::ServerHandle> server_;
  std::shared_ptr<desktop::DesktopService> service_;
  std::vector<WarmupThread> warmups_;
};

}  // namespace orvo::native
