#include "native/share_controller.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "agent_process/relay.h"
#include "hevc_engine/encoder_selection.h"
#include "server/server.h"
#include "server/session.h"
#include "settings/user_settings.h"

namespace orvo::native {
namespace {

constexpr std::string_view kStatusRequest = R"({"type":"status"})";
constexpr std::string_view kEndRequest = R"({"type":"end"})";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_true(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::string_view encoder_preference_label(hevc_engine::EncoderPreference preference) {
  switch (preference) {
    case hevc_engine::EncoderPreference::nvidia:
      return "仅 NVIDIA 独立显卡";
    case hevc_engine::EncoderPreference::intel:
      return "仅 Intel 集成显卡";
    case hevc_engine::EncoderPreference::automatic:
      break;
  }
  return "自动 · NVIDIA 优先";
}

nlohmann::json server_status_json(const server::ServerHandle& handle) {
  const server::ServerState& state = *handle.state();
  const std::size_t viewers = server::viewer_count(state);
  nlohmann::json json = nlohmann::json::object();
  json["authRequired"] = !state.dev_no_auth;
  json["connected"] = viewers != 0;
  json["lan"] = state.lan_allowed;
  json["port"] = handle.port();
  json["running"] = state.running.load();
  json["viewers"] = viewers;
  return json;
}

std::string public_address(const std::optional<std::string>& relay_url,
                           std::string_view device_code) {
  const std::string base = relay_url ? *relay_url : agent_process::default_public_base();
  return base + "/" + std::string(device_code);
}

std::optional<std::string> relay_url_from_environment() {
  const char* value = std::getenv("ORVO_RELAY_URL");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<Ipv4Address> lan_addresses_from(std::span<const InterfaceAddress> interfaces) {
  std::vector<Ipv4Address> addresses;
  for (const InterfaceAddress& entry : interfaces) {
    if (entry.family != AF_INET) continue;
    if ((entry.flags & IFF_LOOPBACK) != 0) continue;
    if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_RUNNING) == 0) continue;
    addresses.push_back(entry.address);
  }
  // Byte-wise order is numeric order with the first byte most significant.
  std::ranges::sort(addresses);
  const auto repeats = std::ranges::unique(addresses);
  addresses.erase(repeats.begin(), repeats.end());
  return addresses;
}

std::vector<Ipv4Address> lan_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress item;
    item.family = entry->ifa_addr->sa_family;
    item.flags = entry->ifa_flags;
    if (item.family == AF_INET) {
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(item.address.data(), &ipv4->sin_addr.s_addr, item.address.size());
    }
    interfaces.push_back(item);
  }
  freeifaddrs(list);
  return lan_addresses_from(interfaces);
}

std::string ipv4_text(const Ipv4Address& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

ShareMakers ShareMakers::system() {
  ShareMakers makers;
  makers.service = [](const desktop::DesktopServiceOptions& options) {
    return desktop::DesktopService::create(options);
  };
  makers.server = [](server::ServerConfig&& config,
                     std::shared_ptr<desktop::DesktopBackend> backend) -> ServerResult {
    auto started = server::create_server(std::move(config), std::move(backend));
    if (!started) return std::unexpected(std::move(started.error()));
    return std::make_unique<server::ServerHandle>(std::move(*started));
  };
  makers.agent = [](const ShareOptions& options, std::uint16_t local_port) -> AgentResult {
    auto spawned = agent_process::spawn_agent(options, local_port,
                                              agent_process::AgentContext::of_this_program());
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return std::optional<agent_process::TunnelAgent>(std::move(*spawned));
  };
  makers.probe = [](hevc_engine::EncoderPreference preference) {
    return hevc_engine::probe_hardware_encoder(preference);
  };
  makers.thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  makers.clock = platform::system_clock();
  return makers;
}

ShareController::ShareController(ShareOptions defaults, std::optional<std::string> launch_device_id,
                                 std::optional<std::filesystem::path> settings_path,
                                 ShareMakers makers)
    : makers_(std::move(makers)),
      options_(std::move(defaults)),
      launch_device_id_(std::move(launch_device_id)),
      settings_path_(std::move(settings_path)),
      warmup_state_(std::make_shared<SharedCaptureState>(CaptureState::Idle{})) {}

ShareController::~ShareController() {
  teardown();
  // Each warm-up ends by itself within a poll and a request of its session's end.
  for (WarmupThread& warmup : warmups_) {
    if (warmup.thread.joinable()) warmup.thread.join();
  }
}

void ShareController::reap_finished_warmups() {
  std::erase_if(warmups_, [](WarmupThread& warmup) {
    if (!warmup.done->load(std::memory_order_acquire)) return false;
    if (warmup.thread.joinable()) warmup.thread.join();
    return true;
  });
}

std::vector<settings::RemoteTransport> ShareController::supported_transports() {
  return {settings::RemoteTransport::DataChannel};
}

std::expected<FrpSession, std::string> ShareController::import_frp_session(std::string_view) {
  return std::unexpected(std::string(kNoFrpInBuild));
}

void ShareController::clear_frp_session() {}

std::optional<FrpSession> ShareController::frp_session() {
  return std::nullopt;
}

bool ShareController::auto_provisioning_available() {
  return false;
}

bool ShareController::second_frp_probe() {
  return false;
}

std::optional<std::string> ShareController::check_transport(const ShareOptions& options) {
  if (options.allow_internet && options.transport == settings::RemoteTransport::FrpInProcess) {
    return std::string(kFrpTransportRefused);
  }
  return std::nullopt;
}

std::expected<void, std::string> ShareController::start(ShareOptions options) {
  reap_finished_warmups();
  if (server_) return std::unexpected(std::string(kAlreadySharing));
  if (auto refusal = check_transport(options)) return std::unexpected(std::move(*refusal));

  if (options.codec == VideoCodecChoice::automatic &&
      options.encoder != hevc_engine::EncoderPreference::automatic) {
    auto probed = makers_.probe(options.encoder);
    if (!probed) {
      return std::unexpected(std::string(encoder_preference_label(options.encoder)) +
                             "不可用；未切换到另一显卡：" + probed.error());
    }
  }
  if (auto valid = settings::validate_access_password(options.password); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Checked before the server's own 8-bit frame rate sees it, which would wrap 256 to 0.
  if (options.fps < 1 || options.fps > 60) {
    return std::unexpected("HEVC 帧率需在 1–60 之间；JPEG 最高 20 FPS(当前 " +
                           std::to_string(options.fps) + ")");
  }

  const auto jpeg_width = std::clamp<std::uint32_t>(options.jpeg_width, 640, 3840);
  desktop::DesktopServiceOptions service_options;
  service_options.jpeg_width = jpeg_width;
  service_options.jpeg_quality = std::clamp<std::uint8_t>(options.jpeg_quality, 30, 95);
  service_options.fps = options.fps;
  service_options.format_label =
      options.codec == VideoCodecChoice::jpeg_compatibility ? "jpeg" : "auto";
  service_options.preference = options.encoder;
  std::shared_ptr<desktop::DesktopService> service = makers_.service(service_options);

  server::ServerConfig config;
  config.password = options.password;
  config.port = options.port;
  config.allow_lan = options.allow_lan;
  config.fps = static_cast<std::uint8_t>(options.fps);
  auto started = makers_.server(std::move(config), service);
  if (!started) return std::unexpected(std::move(started.error()));

  options_ = std::move(options);
  server_ = std::move(*started);
  service_ = service;
  warning_.reset();

  if (options_.allow_internet) {
    if (server_->state()->dev_no_auth) {
      warning_ = std::string(kDevModeNoInternet);
    } else if (auto agent = makers_.agent(options_, server_->port())) {
      agent_ = std::move(*agent);
    } else {
      warning_ = std::move(agent.error());
    }
  }

  if (auto guard = warmup_state_->lock()) **guard = CaptureState::WarmingUp{};
  warmup_token_ = std::make_shared<WarmupToken>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread = makers_.thread(
        [service, state = warmup_state_, token = warmup_token_, fps = options_.fps, jpeg_width,
         done, clock = makers_.clock ? makers_.clock : platform::system_clock()] {
          try {
            capture_warmup(service, state, token, fps, jpeg_width, *clock);
          } catch (...) {
            // The warm-up only informs the window; its failure must not end the program.
          }
          done->store(true, std::memory_order_release);
        });
    warmups_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& error) {
    teardown();
    return std::unexpected("无法启动预热线程: " + error.code().message());
  }

  if (settings_path_) {
    if (auto written = settings::write_started_session(*settings_path_, options_); !written) {
      warning_ = std::move(written.error());
    }
  }
  return {};
}

void ShareController::stop_by_user() {
  if (settings_path_) {
    auto written = settings::write_stopped_by_user(*settings_path_);
    if (written) {
      warning_.reset();
    } else {
      warning_ = std::move(written.error());
    }
  }
  teardown();
}

void ShareController::shutdown() {
  teardown();
}

void ShareController::teardown() {
  if (agent_) {
    agent_process::stop_agent(*agent_);
    agent_.reset();
  }
  if (warmup_token_) {
    warmup_token_->active.store(false, std::memory_order_release);
    warmup_token_.reset();
  }
  if (std::unique_ptr<server::ServerHandle> server = std::move(server_)) {
    server->stop();
  }
  if (std::shared_ptr<desktop::DesktopService> service = std::move(service_)) {
    (void)service->handle_request(bytes_of(kEndRequest));
  }
  if (auto guard = warmup_state_->lock()) **guard = CaptureState::Idle{};
  reap_finished_warmups();
}

std::expected<std::string, std::string> ShareController::generate_password() {
  std::string password = settings::generate_password();
  options_.password = password;  // the old one is wiped as it is replaced
  return password;
}

StatusSnapshot ShareController::status() {
  StatusSnapshot snapshot;
  bool connected = false;
  bool server_alive = false;
  if (server_) {
    const nlohmann::json server_status = server_status_json(*server_);
    connected = is_true(server_status, "connected");
    server_alive = is_true(server_status, "running");
  }
  nlohmann::json desktop_status;  // null: no desktop status
  if (service_) {
    if (auto reply = service_->handle_request(bytes_of(kStatusRequest))) {
      auto parsed = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
      if (!parsed.is_discarded()) desktop_status = std::move(parsed);
    }
  }
  snapshot.viewer_connected = connected;
  snapshot.viewer_controlling = connected && is_true(desktop_status, "control");
  snapshot.error = warning_;
  if (server_ && !server_alive && !snapshot.error) {
    snapshot.error = std::string(kServerStoppedUnexpectedly);
  }
  snapshot.port = options_.port;

  std::optional<agent_process::AgentStatus> agent;
  if (agent_) {
    if (auto guard = agent_->status()->lock()) agent = **guard;
  }
  if (agent) snapshot.device_code = agent->device;
  if (agent && agent->error) snapshot.error = agent->error;
  if (server_ && options_.allow_internet && snapshot.device_code) {
    snapshot.public_url = public_address(relay_url_from_environment(), *snapshot.device_code);
  }
  if (agent) snapshot.agent_text = agent->error ? *agent->error : agent->message;

  snapshot.lan_on = options_.allow_lan;
  snapshot.internet_on = options_.allow_internet;
  snapshot.running = server_ != nullptr;
  if (server_) {
    // The port the server bound: with port 0 the options do not know it.
    const std::uint16_t bound = server_->port();
    snapshot.local_url = "http://127.0.0.1:" + std::to_string(bound);
    if (options_.allow_lan) {
      for (const Ipv4Address& address : lan_addresses()) {
        snapshot.lan_urls.push_back("http://" + ipv4_text(address) + ":" + std::to_string(bound));
      }
    }
  }
  if (auto guard = warmup_state_->lock()) snapshot.capture = **guard;
  snapshot.media_text = text_of(desktop_status, "mediaError");
  if (!snapshot.media_text) snapshot.media_text = text_of(desktop_status, "encoder");
  return snapshot;
}

}  // namespace orvo::native
