// The share controller with the real viewer web server and the real desktop service on an Xvfb
// display of the test's own: starting, refusing, stopping, the status it reports, the settings
// file it writes (under a LOCALAPPDATA of the test's own), and the capture warm-up across quick
// stop and start cycles. The tunnel agent is replaced by a maker that fails, so no Node runs.
#include "native/share_controller.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/apartment.h"
#include "platform/clock.h"
#include "platform/media_encoder_standin.h"
#include "platform/process.h"
#include "platform/synthetic_capture.h"
#include "server/server.h"
#include "settings/option_rules.h"
#include "settings/user_settings.h"
#include "support/capture_state_print.h"
#include "support/desktop_on_display.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/poison.h"
#include "support/process_memory.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace orvo::native {
namespace {

namespace lib = platform::capture;
namespace media = platform::media;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr std::string_view kPassword = "correct-horse";

// Polls `done` until it holds; false after a generous bound, so that a hang fails the test
// instead of the run.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A WebSocket viewer of the server on `port`, logged in with the test's password.
std::expected<std::unique_ptr<testing::WebSocketClient>, std::string> logged_in_viewer(
    std::uint16_t port) {
  const std::string token = testing::login_token(port, kPassword);
  if (token.empty()) return std::unexpected(std::string("the login failed"));
  return testing::WebSocketClient::open(port,
                                        {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                                         {"Cookie", testing::session_cookie(token)}});
}

std::uint16_t port_of(const std::optional<std::string>& url) {
  if (!url) return 0;
  return static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
}

nlohmann::json status_of(desktop::DesktopService& service) {
  constexpr std::string_view request = R"({"type":"status"})";
  auto reply = service.handle_request(
      {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  if (!reply) return {};
  return nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
}

// A service whose screen never delivers a picture, so its warm-up polls until its deadline.
std::shared_ptr<desktop::DesktopService> never_ready_service(
    const desktop::DesktopServiceOptions& options,
    std::shared_ptr<lib::SyntheticCaptureLibrary>& library) {
  lib::SyntheticCaptureConfig config;
  config.frame_interval = std::chrono::nanoseconds(0);
  library = std::make_shared<lib::SyntheticCaptureLibrary>(config);
  auto encoders = media::make_standin_encoder_system(media::catalogues::nvidia());
  auto clock = platform::system_clock();
  capture::CaptureEnvironment capture{library, platform::system_apartment_runtime(), clock, {}};
  return desktop::DesktopService::create(
      options, {capture, std::make_shared<platform::input::RecordingInjector>(),
                std::make_shared<hevc_engine::HardwareProbe>(encoders, clock), false});
}

class ShareOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::XvfbServer::start({.width = 2560, .height = 1440});
    if (!server) ORVO_TOOL_MISSING("no X server: " << server.error());
    xvfb_.emplace(std::move(*server));
    // The settings write finds the user's key under this folder too.
    ::setenv("LOCALAPPDATA", home_.path().c_str(), 1);
    ::unsetenv("QUILLET_DEV_NO_AUTH");
  }

  void TearDown() override { controller_.reset(); }

  ShareMakers makers() {
    ShareMakers makers = ShareMakers::system();
    makers.service = [this](const desktop::DesktopServiceOptions& options) {
      service_options_.push_back(options);
      std::shared_ptr<desktop::DesktopService> service;
      if (!never_ready_.empty() && never_ready_.front()) {
        service = never_ready_service(options, libraries_.emplace_back());
      } else {
        service = testing::desktop_service_on(
            xvfb_->display(), options, std::make_shared<platform::input::RecordingInjector>());
      }
      if (!never_ready_.empty()) never_ready_.pop_front();
      services_.push_back(service);
      return service;
    };
    makers.agent = [this](const ShareOptions&, std::uint16_t) -> ShareMakers::AgentResult {
      ++agent_starts_;
      return std::unexpected(std::string("agent not here"));
    };
    // The warm-up's deadline passes only when a test moves this clock; the fixture counts the
    // warm-ups that have ended.
    makers.clock = warmup_clock_;
    makers.thread = [ended = warmups_ended_](std::function<void()> body) {
      return std::thread([body = std::move(body), ended] {
        body();
        ended->fetch_add(1);
      });
    };
    makers.server =
        [this](server::ServerConfig&& config,
               std::shared_ptr<desktop::DesktopBackend> backend) -> ShareMakers::ServerResult {
      auto started = server::create_server(std::move(config), std::move(backend));
      if (!started) return std::unexpected(started.error());
      shutdown_sender_ = started->state()->shutdown;
      return std::make_unique<server::ServerHandle>(std::move(*started));
    };
    return makers;
  }

  ShareController& controller() {
    if (!controller_) {
      controller_.emplace(ShareOptions{}, std::nullopt, settings::settings_path(), makers());
    }
    return *controller_;
  }

  static ShareOptions local_options() {
    ShareOptions options;
    options.password = std::string(kPassword);
    options.port = 0;
    options.allow_internet = false;
    return options;
  }

  std::filesystem::path settings_file() const { return home_.path() / "Orvo" / "settings.json"; }
  nlohmann::json settings_json() const {
    return nlohmann::json::parse(testing::read_file(settings_file()));
  }

  bool wait_for_capture(const CaptureState& wanted) {
    return eventually([&] { return controller().status().capture == wanted; });
  }

  testing::TempDir home_{"orvo_share"};
  std::optional<testing::XvfbServer> xvfb_;
  std::vector<desktop::DesktopServiceOptions> service_options_;
  std::vector<std::weak_ptr<desktop::DesktopService>> services_;
  // For each coming start: true makes its service one that never shows a picture.
  std::deque<bool> never_ready_;
  // The screens of those services: a live session means their warm-up is polling.
  std::vector<std::shared_ptr<lib::SyntheticCaptureLibrary>> libraries_;
  int agent_starts_ = 0;
  std::shared_ptr<platform::ManualClock> warmup_clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<std::atomic<int>> warmups_ended_ = std::make_shared<std::atomic<int>>(0);
  server::ShutdownSender shutdown_sender_;
  std::optional<ShareController> controller_;
};

TEST_F(ShareOnXvfb, StartServesLoginOnTheBoundPortAndWritesTheSettings) {
  ASSERT_TRUE(controller().start(local_options()));
  const StatusSnapshot snapshot = controller().status();
  EXPECT_TRUE(snapshot.running);
  const std::uint16_t bound = port_of(snapshot.local_url);
  ASSERT_NE(bound, 0) << snapshot.local_url.value_or("none");
  EXPECT_EQ(snapshot.local_url, "http://127.0.0.1:" + std::to_string(bound));
  EXPECT_EQ(snapshot.port, 0);  // the options' port
  EXPECT_FALSE(testing::login_token(bound, kPassword).empty());
  EXPECT_TRUE(testing::login_token(bound, "wrong-password").empty());
  EXPECT_EQ(snapshot.error, std::nullopt);
  EXPECT_EQ(snapshot.device_code, std::nullopt);
  EXPECT_EQ(snapshot.agent_text, std::nullopt);
  EXPECT_EQ(snapshot.public_url, std::nullopt);
  EXPECT_FALSE(snapshot.internet_on);
  EXPECT_EQ(agent_starts_, 0);
  EXPECT_TRUE(snapshot.media_text.has_value());

  const nlohmann::json file = settings_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"encoder", "fps", "protectedPassword", "rememberPassword",
                                      "resumeSharing", "transport", "version"}));
  EXPECT_EQ(file["resumeSharing"], true);
  EXPECT_EQ(file["version"], 4);

  // The warm-up sees the 2560 x 1440 screen through the 1920 width limit.
  EXPECT_TRUE(wait_for_capture(CaptureState::Ready{1920, 1080, 30}))
      << ::testing::PrintToString(controller().status().capture);

  ShareOptions again = local_options();
  EXPECT_EQ(controller().start(again).error(), "共享已在运行");
  EXPECT_EQ(service_options_.size(), 1u);
}

TEST_F(ShareOnXvfb, StopByUserClosesThePortEndsCaptureAndRemembersTheStop) {
  ASSERT_TRUE(controller().start(local_options()));
  const std::uint16_t bound = port_of(controller().status().local_url);
  ASSERT_TRUE(wait_for_capture(CaptureState::Ready{1920, 1080, 30}));
  std::shared_ptr<desktop::DesktopService> service = services_.at(0).lock();
  ASSERT_TRUE(service);
  EXPECT_EQ(status_of(*service)["ready"], true);

  controller().stop_by_user();
  EXPECT_FALSE(testing::loopback_port_accepts(bound));
  // "end" stopped the capture: no picture is ready any more.
  EXPECT_EQ(status_of(*service)["ready"], false);
  EXPECT_EQ(controller().service(), nullptr);
  const nlohmann::json file = settings_json();
  EXPECT_EQ(file["resumeSharing"], false);
  EXPECT_EQ(file["version"], 4);
  EXPECT_EQ(file["fps"], 30);  // the other keys stay

  const StatusSnapshot snapshot = controller().status();
  EXPECT_FALSE(snapshot.running);
  EXPECT_EQ(snapshot.local_url, std::nullopt);
  EXPECT_EQ(snapshot.capture, CaptureState(CaptureState::Idle{}));
  EXPECT_EQ(snapshot.error, std::nullopt);
}

TEST_F(ShareOnXvfb, ShutdownLeavesTheSettingsFileAlone) {
  ASSERT_TRUE(controller().start(local_options()));
  const std::uint16_t bound = port_of(controller().status().local_url);
  const std::string before = testing::read_file(settings_file());
  controller().shutdown();
  EXPECT_FALSE(testing::loopback_port_accepts(bound));
  EXPECT_EQ(testing::read_file(settings_file()), before);
  EXPECT_EQ(settings_json()["resumeSharing"], true);
  EXPECT_FALSE(controller().status().running);
}

TEST_F(ShareOnXvfb, RefusalsLeaveNoListenerAndNoSession) {
  // The process's encoder probe reads the stand-in catalogue when first asked; only this test
  // asks it.
  ::setenv("HOST_STANDIN_HEVC_ENCODERS", "none", 1);
  struct Case {
    const char* what;
    std::function<void(ShareOptions&)> change;
    std::string expected;  // the whole text, or its start when `prefix`
    bool prefix = false;
    bool builds_service = false;
  };
  const std::vector<Case> cases = {
      {"FRP with internet access",
       [](ShareOptions& o) {
         o.transport = settings::RemoteTransport::FrpInProcess;
         o.allow_internet = true;
       },
       "此构建未静态链接进程内 FRP，不能启动此传输方式"},
      {"strict NVIDIA without encoders",
       [](ShareOptions& o) { o.encoder = hevc_engine::EncoderPreference::nvidia; },
       "仅 NVIDIA 独立显卡不可用；未切换到另一显卡：所有硬件 HEVC MFT 初始化失败: ", true},
      {"the failed probe stays",
       [](ShareOptions& o) { o.encoder = hevc_engine::EncoderPreference::nvidia; },
       "仅 NVIDIA 独立显卡不可用；未切换到另一显卡：所有硬件 HEVC MFT 初始化失败: ", true},
      {"a 5-character password", [](ShareOptions& o) { o.password = "12345"; },
       settings::validate_access_password("12345").error()},
      {"fps 0", [](ShareOptions& o) { o.fps = 0; },
       "HEVC 帧率需在 1–60 之间；JPEG 最高 20 FPS(当前 0)"},
      {"fps 61", [](ShareOptions& o) { o.fps = 61; },
       "HEVC 帧率需在 1–60 之间；JPEG 最高 20 FPS(当前 61)"},
      // 256 would be 0 in the server's 8-bit rate.
      {"fps 256", [](ShareOptions& o) { o.fps = 256; },
       "HEVC 帧率需在 1–60 之间；JPEG 最高 20 FPS(当前 256)"},
  };
  for (const Case& c : cases) {
    ShareOptions options = local_options();
    options.port = testing::unused_loopback_port();
    c.change(options);
    const std::size_t services_before = service_options_.size();
    const auto started = controller().start(options);
    ASSERT_FALSE(started) << c.what;
    if (c.prefix) {
      EXPECT_THAT(started.error(), StartsWith(c.expected)) << c.what;
    } else {
      EXPECT_EQ(started.error(), c.expected) << c.what;
    }
    EXPECT_EQ(service_options_.size(), services_before) << c.what;
    EXPECT_FALSE(testing::loopback_port_accepts(options.port)) << c.what;
    EXPECT_FALSE(controller().status().running) << c.what;
  }

  // A busy port: the server's own refusal, the service built and let go again.
  testing::LoopbackListener busy;
  ShareOptions options = local_options();
  options.port = busy.port();
  const auto started = controller().start(options);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  EXPECT_FALSE(controller().status().running);
  EXPECT_EQ(controller().status().local_url, std::nullopt);
  ASSERT_EQ(services_.size(), 1u);
  EXPECT_TRUE(services_.back().expired());
  EXPECT_EQ(controller().options().port, ShareOptions{}.port);  // nothing was recorded
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(ShareOnXvfb, JpegWidthIsClampedForTheServiceButKeptInTheOptions) {
  ShareOptions options = local_options();
  options.jpeg_width = 5000;
  options.jpeg_quality = 10;
  options.codec = VideoCodecChoice::jpeg_compatibility;
  ASSERT_TRUE(controller().start(options));
  ASSERT_EQ(service_options_.size(), 1u);
  EXPECT_EQ(service_options_[0].jpeg_width, 3840u);
  EXPECT_EQ(service_options_[0].jpeg_quality, 30);
  EXPECT_EQ(service_options_[0].format_label, "jpeg");
  EXPECT_EQ(controller().options().jpeg_width, 5000u);
  EXPECT_FALSE(settings_json().contains("jpegWidth"));
  // Narrower than the limit: the screen's own size.
  EXPECT_TRUE(wait_for_capture(CaptureState::Ready{2560, 1440, 30}));
}

TEST_F(ShareOnXvfb, LanAddressesCarryTheBoundPort) {
  ShareOptions options = local_options();
  options.allow_lan = true;
  ASSERT_TRUE(controller().start(options));
  const StatusSnapshot snapshot = controller().status();
  EXPECT_TRUE(snapshot.lan_on);
  const std::uint16_t bound = port_of(snapshot.local_url);
  ASSERT_NE(bound, 0);
  const auto addresses = lan_addresses();
  ASSERT_EQ(snapshot.lan_urls.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(snapshot.lan_urls[i],
              "http://" + ipv4_text(addresses[i]) + ":" + std::to_string(bound));
  }
}

TEST_F(ShareOnXvfb, AgentFailureIsTheWarningAndTheSessionRunsLocally) {
  ShareOptions options = local_options();
  options.allow_internet = true;
  ASSERT_TRUE(controller().start(options));
  EXPECT_EQ(agent_starts_, 1);
  const StatusSnapshot snapshot = controller().status();
  EXPECT_TRUE(snapshot.running);
  EXPECT_TRUE(snapshot.internet_on);
  EXPECT_EQ(snapshot.error, "agent not here");
  EXPECT_EQ(snapshot.agent_text, std::nullopt);
  EXPECT_EQ(snapshot.device_code, std::nullopt);
  EXPECT_EQ(snapshot.public_url, std::nullopt);
}

TEST_F(ShareOnXvfb, StatusErrorPrecedence) {
  // A server that ends on its own: reported while the handle is held, and a start is refused.
  ASSERT_TRUE(controller().start(local_options()));
  ASSERT_TRUE(shutdown_sender_);
  server::signal_shutdown(shutdown_sender_);
  EXPECT_TRUE(eventually([&] { return controller().status().error.has_value(); }));
  StatusSnapshot snapshot = controller().status();
  EXPECT_EQ(snapshot.error, "共享服务意外停止");
  EXPECT_TRUE(snapshot.running);
  EXPECT_EQ(controller().start(local_options()).error(), "共享已在运行");
  controller().shutdown();

  // The controller's warning stands before it.
  ShareOptions options = local_options();
  options.allow_internet = true;
  ASSERT_TRUE(controller().start(options));
  server::signal_shutdown(shutdown_sender_);
  EXPECT_TRUE(eventually(
      [&] { return !testing::loopback_port_accepts(port_of(controller().status().local_url)); }));
  snapshot = controller().status();
  EXPECT_EQ(snapshot.error, "agent not here");
  controller().shutdown();
}

TEST_F(ShareOnXvfb, DevelopmentModeSharesLocallyWithoutAnAgent) {
  ::setenv("QUILLET_DEV_NO_AUTH", "1", 1);
  ShareOptions options = local_options();
  options.allow_internet = true;
  const auto started = controller().start(options);
  ::unsetenv("QUILLET_DEV_NO_AUTH");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(agent_starts_, 0);
  const StatusSnapshot snapshot = controller().status();
  EXPECT_TRUE(snapshot.running);
  EXPECT_EQ(snapshot.error, "开发模式未启用登录，已停用互联网访问");
  EXPECT_EQ(snapshot.public_url, std::nullopt);
}

TEST_F(ShareOnXvfb, AViewerIsReportedWhileItIsConnected) {
  ASSERT_TRUE(controller().start(local_options()));
  const std::uint16_t bound = port_of(controller().status().local_url);
  EXPECT_FALSE(controller().status().viewer_connected);
  auto viewer = logged_in_viewer(bound);
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ((*viewer)->read_type("hello")["type"], "hello");
  EXPECT_TRUE(eventually([&] { return controller().status().viewer_connected; }));
  // Connected, but control was never asked for.
  EXPECT_FALSE(controller().status().viewer_controlling);
  EXPECT_TRUE(controller().service()->browser_owned());
  (*viewer)->close();
  EXPECT_TRUE(eventually([&] { return !controller().status().viewer_connected; }));
}

// Pulls HEVC until a packet arrives and returns the generation its "video" message named; 0 when
// nothing came in time.
std::uint32_t pull_hevc_packet(testing::WebSocketClient& viewer) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!viewer.send_text(R"({"type":"frame"})")) return 0;
    std::uint32_t generation = 0;
    while (true) {
      auto message = viewer.read(15s);
      if (!message) return 0;
      if (!message->text) {
        if (generation != 0) return generation;
        break;
      }
      const auto value = nlohmann::json::parse(message->data, nullptr, false);
      const std::string type = value.is_object() ? value.value("type", "") : "";
      if (type == "error") return 0;
      if (type == "video") generation = value.value("generation", 0u);
      if (type == "waiting" || type == "video_wait") break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// Confirms the shown video of `generation` and asks for control; the answer's "enabled".
bool ask_control(testing::WebSocketClient& viewer, bool enabled, std::uint32_t request_id,
                 std::uint32_t generation) {
  if (enabled) viewer.send_json({{"type", "video_ready"}, {"generation", generation}});
  viewer.send_json({{"type", "control"},
                    {"enabled", enabled},
                    {"requestId", request_id},
                    {"generation", generation}});
  const nlohmann::json answer = viewer.read_type("control");
  EXPECT_EQ(answer["requestId"], request_id) << answer.dump();
  return answer.value("enabled", false);
}

TEST_F(ShareOnXvfb, AViewerHoldingControlIsReportedUntilItReleasesOrLeaves) {
  ASSERT_TRUE(controller().start(local_options()));
  const std::uint16_t bound = port_of(controller().status().local_url);
  auto viewer = logged_in_viewer(bound);
  ASSERT_TRUE(viewer) << viewer.error();
  testing::WebSocketClient& client = **viewer;
  client.read_type("hello");
  ASSERT_TRUE(client.send_text(R"({"type":"stream","format":"hevc-fmp4"})"));
  EXPECT_EQ(client.read_type("stream")["format"], "hevc-fmp4");
  const std::uint32_t generation = pull_hevc_packet(client);
  ASSERT_NE(generation, 0u);
  EXPECT_TRUE(eventually([&] { return controller().status().viewer_connected; }));
  EXPECT_FALSE(controller().status().viewer_controlling);

  ASSERT_TRUE(ask_control(client, true, 1, generation));
  EXPECT_TRUE(eventually([&] { return controller().status().viewer_controlling; }));
  EXPECT_TRUE(controller().status().viewer_connected);

  // The viewer lets go: the desktop was told before the answer came.
  EXPECT_FALSE(ask_control(client, false, 2, generation));
  StatusSnapshot snapshot = controller().status();
  EXPECT_TRUE(snapshot.viewer_connected);
  EXPECT_FALSE(snapshot.viewer_controlling);

  // It takes control again and then goes away without a word.
  ASSERT_TRUE(ask_control(client, true, 3, generation));
  EXPECT_TRUE(eventually([&] { return controller().status().viewer_controlling; }));
  client.drop();
  EXPECT_TRUE(eventually([&] {
    const StatusSnapshot now = controller().status();
    return !now.viewer_connected && !now.viewer_controlling;
  }));
}

TEST_F(ShareOnXvfb, AWarmupThreadThatCannotStartTearsTheSessionDown) {
  ShareMakers failing = makers();
  failing.thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ShareController controller(ShareOptions{}, std::nullopt, settings::settings_path(), failing);
  ShareOptions options = local_options();
  options.port = testing::unused_loopback_port();
  const auto started = controller.start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "无法启动预热线程: Resource temporarily unavailable");
  EXPECT_FALSE(testing::loopback_port_accepts(options.port));
  const StatusSnapshot snapshot = controller.status();
  EXPECT_FALSE(snapshot.running);
  EXPECT_EQ(snapshot.capture, CaptureState(CaptureState::Idle{}));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  ASSERT_EQ(services_.size(), 1u);
  EXPECT_TRUE(services_.back().expired());
}

TEST_F(ShareOnXvfb, FastStopStartCyclesNeverLeaveAStaleState) {
  // Stopped right after the start: the warm-up of the ended session must not write over Idle.
  for (int cycle = 0; cycle < 4; ++cycle) {
    never_ready_.push_back(true);
    ASSERT_TRUE(controller().start(local_options())) << cycle;
    if (cycle % 2 == 1) {
      // Let this one reach its polling first.
      ASSERT_TRUE(eventually([&] { return libraries_.back()->live_sessions() == 1; }));
    }
    controller().stop_by_user();
    EXPECT_EQ(controller().status().capture, CaptureState(CaptureState::Idle{})) << cycle;
    // The warm-up holds the last reference of its service until it has ended.
    ASSERT_TRUE(eventually([&] { return services_.back().expired(); })) << cycle;
    EXPECT_EQ(controller().status().capture, CaptureState(CaptureState::Idle{})) << cycle;
  }

  // A session whose warm-up is still polling, stopped, and a new session that becomes ready at
  // once: the old warm-up's time-out must not replace the new session's state.
  never_ready_.push_back(true);
  ASSERT_TRUE(controller().start(local_options()));
  std::weak_ptr<desktop::DesktopService> old_service = services_.back();
  ASSERT_TRUE(eventually([&] { return libraries_.back()->live_sessions() == 1; }));
  controller().shutdown();
  ASSERT_TRUE(controller().start(local_options()));
  ASSERT_TRUE(wait_for_capture(CaptureState::Ready{1920, 1080, 30}));
  ASSERT_TRUE(eventually([&] { return old_service.expired(); }));
  EXPECT_EQ(controller().status().capture, CaptureState(CaptureState::Ready{1920, 1080, 30}));
}

TEST_F(ShareOnXvfb, AViewerTakingTheCaptureOverDuringTheWarmupLeavesItWarmingUp) {
  // A screen without pictures keeps the warm-up polling, so the viewer's begin surely comes
  // while it runs; once the viewer owns the capture the warm-up's deadline must not end it.
  never_ready_ = {true};
  ASSERT_TRUE(controller().start(local_options()));
  const std::uint16_t bound = port_of(controller().status().local_url);
  auto viewer = logged_in_viewer(bound);
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ((*viewer)->read_type("hello")["type"], "hello");
  ASSERT_TRUE(controller().service()->browser_owned());

  warmup_clock_->advance(3500ms);  // past the warm-up's 2.5 s deadline
  ASSERT_TRUE(eventually([&] { return warmups_ended_->load() == 1; }));
  EXPECT_EQ(controller().status().capture, CaptureState(CaptureState::WarmingUp{}));
  EXPECT_TRUE(controller().service()->browser_owned());
  (*viewer)->close();
}

// The supervisor's real start with the stand-in agent script under Node: what the agent reports
// reaches the snapshot.
class ShareWithAgent : public ShareOnXvfb {
 protected:
  ShareMakers agent_makers(const std::string& scenario) {
    ShareMakers makers = this->makers();
    std::filesystem::copy_file(ORVO_FAKE_AGENT_SCRIPT, agent_dir_.path() / "agent.js",
                               std::filesystem::copy_options::overwrite_existing);
    makers.agent = [this, scenario](const ShareOptions& options,
                                    std::uint16_t local_port) -> ShareMakers::AgentResult {
      ++agent_starts_;
      agent_process::AgentContext context;
      context.environment = platform::current_environment();
      std::erase_if(context.environment, [](const std::string& entry) {
        return entry.starts_with("ORVO_AGENT_PATH=") || entry.starts_with("ORVO_NODE=");
      });
      context.environment.push_back("ORVO_AGENT_PATH=" + (agent_dir_.path() / "agent.js").string());
      context.environment.push_back("FAKE_AGENT_SCENARIO=" + scenario);
      context.environment.push_back("FAKE_AGENT_REPORT=" + report_path().string());
      context.bindings = bindings_;
      auto agent = agent_process::spawn_agent(options, local_port, context);
      if (!agent) return std::unexpected(agent.error());
      agent_status_ = agent->status();
      return std::optional<agent_process::TunnelAgent>(std::move(*agent));
    };
    return makers;
  }

  std::filesystem::path report_path() const { return agent_dir_.path() / "report.json"; }
  // The report the agent writes, once it is there.
  std::optional<nlohmann::json> wait_for_report() const {
    if (!eventually([&] { return std::filesystem::exists(report_path()); })) return std::nullopt;
    return nlohmann::json::parse(testing::read_file(report_path()));
  }

  testing::TempDir agent_dir_{"orvo_share_agent"};
  std::shared_ptr<agent_process::SharedAgentStatus> agent_status_;
  std::vector<platform::TreeBinding> bindings_{std::begin(platform::kTreeBindings),
                                               std::end(platform::kTreeBindings)};
};

// Port 0 lets the system choose: the agent is told the port the server got, and reaches the
// server there through LOCAL_HOST, from its own namespaces whichever binding holds it.
TEST_F(ShareWithAgent, TheAgentIsToldTheBoundPortAndReachesTheServer) {
  for (const platform::TreeBinding binding : platform::kTreeBindings) {
    SCOPED_TRACE(platform::tree_binding_name(binding));
    bindings_ = {binding};
    std::filesystem::remove(report_path());
    ShareController controller(ShareOptions{}, std::nullopt, std::nullopt,
                               agent_makers("reach-server"));
    ShareOptions options = local_options();
    ASSERT_EQ(options.port, 0);
    options.allow_internet = true;
    ASSERT_TRUE(controller.start(options));
    EXPECT_EQ(controller.status().error, std::nullopt);
    const std::uint16_t bound = port_of(controller.status().local_url);
    ASSERT_NE(bound, 0);
    const auto report = wait_for_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["port"], std::to_string(bound));
    EXPECT_FALSE(report->contains("error")) << report->dump();
    EXPECT_TRUE(report->contains("status") && (*report)["status"].is_number()) << report->dump();
    controller.stop_by_user();
  }
}

TEST_F(ShareWithAgent, DeviceCodeGivesThePublicAddress) {
  ::setenv("ORVO_RELAY_URL", "https://relay.example/p2p", 1);
  ShareController controller(ShareOptions{}, std::nullopt, std::nullopt, agent_makers("report"));
  ShareOptions options = local_options();
  options.allow_internet = true;
  ASSERT_TRUE(controller.start(options));
  EXPECT_TRUE(eventually([&] { return controller.status().device_code.has_value(); }))
      << controller.status().error.value_or("");
  const StatusSnapshot snapshot = controller.status();
  EXPECT_EQ(snapshot.device_code, "12345678");
  EXPECT_EQ(snapshot.public_url, "https://relay.example/p2p/12345678");
  EXPECT_EQ(snapshot.agent_text, "在线");
  EXPECT_EQ(snapshot.error, std::nullopt);
  ::unsetenv("ORVO_RELAY_URL");

  controller.stop_by_user();
  const StatusSnapshot stopped = controller.status();
  EXPECT_EQ(stopped.device_code, std::nullopt);
  EXPECT_EQ(stopped.agent_text, std::nullopt);
  EXPECT_EQ(stopped.public_url, std::nullopt);
}

TEST_F(ShareWithAgent, AnAgentErrorIsBothTheErrorAndTheAgentText) {
  ShareController controller(ShareOptions{}, std::nullopt, std::nullopt, agent_makers("hints"));
  ShareOptions options = local_options();
  options.allow_internet = true;
  ASSERT_TRUE(controller.start(options));
  EXPECT_TRUE(eventually([&] { return controller.status().error.has_value(); }));
  const StatusSnapshot snapshot = controller.status();
  ASSERT_TRUE(snapshot.error.has_value());
  EXPECT_EQ(snapshot.agent_text, snapshot.error);
  EXPECT_EQ(snapshot.device_code, std::nullopt);
}

TEST_F(ShareWithAgent, APoisonedAgentStatusCountsAsNoAgent) {
  ShareController controller(ShareOptions{}, std::nullopt, std::nullopt, agent_makers("report"));
  ShareOptions options = local_options();
  options.allow_internet = true;
  ASSERT_TRUE(controller.start(options));
  ASSERT_TRUE(eventually([&] { return controller.status().device_code.has_value(); }));
  ASSERT_TRUE(agent_status_);

  testing::poison(*agent_status_);
  const StatusSnapshot snapshot = controller.status();
  EXPECT_TRUE(snapshot.running);
  EXPECT_EQ(snapshot.device_code, std::nullopt);
  EXPECT_EQ(snapshot.public_url, std::nullopt);
  EXPECT_EQ(snapshot.agent_text, std::nullopt);
  EXPECT_EQ(snapshot.error, std::nullopt);
}

// A password of `length` letters and digits that no other run holds.
std::string unique_password(std::size_t length) {
  std::random_device random;
  const std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string password;
  while (password.size() < length)
    password += alphabet[random() % alphabet.size()];
  return password;
}

// What a search for `password` looks for: the whole, all but its first byte (a moved-from short
// text keeps those in its inline buffer) and, for a longer one, pieces from past its first 16
// bytes (which the allocator overwrites in a freed block).
std::vector<std::string> password_pieces(const std::string& password) {
  std::vector<std::string> pieces{password, password.substr(1)};
  for (std::size_t at = 16; at + 12 <= password.size(); at += 12)
    pieces.push_back(password.substr(at, 12));
  return pieces;
}

// The access password in a controller's program around one start, for every way out of it: no
// copy is left by a refusal or a server failure, a successful start leaves only whole copies
// (those the session keeps), also when it writes the password protected into the settings, and
// none is left once the controller is gone.
TEST(SharePassword, EveryCopyIsWipedOnEveryWayOutOfAStart) {
  // 12 characters fit a text's inline buffer, 64 do not.
  const std::string with_nul = std::string("ab") + '\0' + unique_password(10);
  struct Case {
    const char* name;
    std::string password;
    bool starts;
  };
  const Case cases[] = {
      {"transport", unique_password(12), false},
      {"transport", unique_password(64), false},
      {"strict-probe", unique_password(12), false},
      {"strict-probe", unique_password(64), false},
      {"password-rule", unique_password(300), false},  // over 256 bytes
      {"password-rule", with_nul, false},
      {"frame-rate", unique_password(12), false},
      {"frame-rate", unique_password(64), false},
      {"server", unique_password(12), false},
      {"server", unique_password(64), false},
      {"started", unique_password(12), true},
      {"started", unique_password(64), true},
      {"remembered", unique_password(12), true},
      {"remembered", unique_password(64), true},
  };
  testing::TempDir dir("orvo_share_secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.password.size()));
    const std::filesystem::path file = dir.path() / "password";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.password;
    auto probe = testing::ChildProcess::start({ORVO_SHARE_SECRET_PROBE, c.name, file.string()},
                                              {{"LOCALAPPDATA", dir.path().string()}});
    ASSERT_NE(probe, nullptr);
    const auto outcome = probe->read_line(30s);
    ASSERT_TRUE(outcome.has_value()) << probe->error_text();
    if (c.starts) {
      EXPECT_EQ(*outcome, "started");
    } else {
      EXPECT_THAT(*outcome, StartsWith("refused "));
    }
    const auto pieces = password_pieces(c.password);
    const auto whole = testing::count_in_process_memory(probe->pid(), c.password);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole != 0, c.starts) << *whole;
    for (const std::string& piece : pieces) {
      EXPECT_EQ(testing::count_in_process_memory(probe->pid(), piece), whole)
          << "a part of the password outside its whole copies: " << piece;
    }
    probe->send_signal(SIGUSR1);
    ASSERT_EQ(probe->read_line(30s), "ended") << probe->error_text();
    for (const std::string& piece : pieces) {
      EXPECT_EQ(testing::count_in_process_memory(probe->pid(), piece), 0u)
          << "left after the controller went: " << piece;
    }
    if (std::string_view(c.name) == "remembered") {
      const auto saved = settings::read_settings(dir.path() / "Orvo" / "settings.json");
      ASSERT_TRUE(saved) << "the start wrote no settings";
      EXPECT_TRUE(saved->at("protectedPassword").is_string()) << "the password is remembered";
    }
  }
}

}  // namespace
}  // namespace orvo::native
