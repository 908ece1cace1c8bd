// The share controller's plain rules (LAN addresses, public address, encoder labels, the fixed
// FRP answers) and the capture warm-up against desktop services on a synthetic screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "native/capture_warmup.h"
#include "native/share_controller.h"
#include "platform/apartment.h"
#include "platform/clock.h"
#include "platform/media_encoder_standin.h"
#include "platform/synthetic_capture.h"
#include "support/capture_state_print.h"

namespace orvo::native {
namespace {

namespace lib = platform::capture;
namespace media = platform::media;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

TEST(LanAddresses, KeepsRunningNonLoopbackIpv4InNumericOrderWithoutRepeats) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    std::vector<Ipv4Address> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"loopback skipped", {{AF_INET, kUpRunning | IFF_LOOPBACK, {127, 0, 0, 1}}}, {}},
      {"down skipped", {{AF_INET, IFF_RUNNING, {10, 0, 0, 9}}}, {}},
      {"up but not running skipped", {{AF_INET, IFF_UP, {10, 0, 0, 9}}}, {}},
      {"IPv6 skipped", {{AF_INET6, kUpRunning, {}}}, {}},
      {"repeats dropped",
       {{AF_INET, kUpRunning, {192, 168, 1, 5}}, {AF_INET, kUpRunning, {192, 168, 1, 5}}},
       {{192, 168, 1, 5}}},
      {"numeric order, first byte most significant",
       {{AF_INET, kUpRunning, {192, 168, 1, 20}},
        {AF_INET, kUpRunning, {192, 168, 1, 5}},
        {AF_INET, kUpRunning, {10, 0, 0, 2}}},
       {{10, 0, 0, 2}, {192, 168, 1, 5}, {192, 168, 1, 20}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lan_addresses_from(c.interfaces), c.expected) << c.what;
  }
  EXPECT_EQ(ipv4_text({192, 168, 1, 20}), "192.168.1.20");
}

TEST(LanAddresses, TheMachinesListHasNoLoopbackAndIsOrdered) {
  const auto addresses = lan_addresses();
  for (const Ipv4Address& address : addresses)
    EXPECT_NE(address[0], 127) << ipv4_text(address);
  EXPECT_TRUE(std::ranges::is_sorted(addresses));
  EXPECT_EQ(std::ranges::adjacent_find(addresses), addresses.end());
}

TEST(PublicAddress, RelayUrlIsUsedUnchanged) {
  EXPECT_EQ(public_address(std::string(""), "1234"), "/1234");
  EXPECT_EQ(public_address(std::string("https://relay.example/p2p/"), "1234"),
            "https://relay.example/p2p//1234");
  EXPECT_EQ(public_address(std::string("https://relay.example/x"), "42"),
            "https://relay.example/x/42");
  EXPECT_EQ(public_address(std::nullopt, "1234"), "https://relay.orvo.invalid/p2p/1234");
}

TEST(PublicAddress, EnvironmentSetEmptyCountsAsSet) {
  ::setenv("ORVO_RELAY_URL", "", 1);
  EXPECT_EQ(relay_url_from_environment(), std::optional<std::string>(""));
  ::setenv("ORVO_RELAY_URL", "https://r.example/", 1);
  EXPECT_EQ(relay_url_from_environment(), std::optional<std::string>("https://r.example/"));
  ::unsetenv("ORVO_RELAY_URL");
  EXPECT_EQ(relay_url_from_environment(), std::nullopt);
}

TEST(EncoderLabels, OnePerPreference) {
  using hevc_engine::EncoderPreference;
  EXPECT_EQ(encoder_preference_label(EncoderPreference::automatic), "自动 · NVIDIA 优先");
  EXPECT_EQ(encoder_preference_label(EncoderPreference::nvidia), "仅 NVIDIA 独立显卡");
  EXPECT_EQ(encoder_preference_label(EncoderPreference::intel), "仅 Intel 集成显卡");
}

TEST(HostBackendAnswers, FrpIsNotInThisBuild) {
  ShareController controller(ShareOptions{}, std::nullopt, std::nullopt);
  EXPECT_EQ(controller.supported_transports(),
            std::vector<settings::RemoteTransport>{settings::RemoteTransport::DataChannel});
  EXPECT_EQ(controller.import_frp_session("lease").error(), "此构建未静态链接进程内 FRP");
  controller.clear_frp_session();
  EXPECT_EQ(controller.frp_session().has_value(), false);
  EXPECT_FALSE(controller.auto_provisioning_available());
  EXPECT_FALSE(controller.second_frp_probe());

  ShareOptions options;
  options.transport = settings::RemoteTransport::FrpInProcess;
  options.allow_internet = true;
  EXPECT_EQ(controller.check_transport(options),
            std::optional<std::string>("此构建未静态链接进程内 FRP，不能启动此传输方式"));
  options.allow_internet = false;
  EXPECT_EQ(controller.check_transport(options), std::nullopt);
  options.transport = settings::RemoteTransport::DataChannel;
  options.allow_internet = true;
  EXPECT_EQ(controller.check_transport(options), std::nullopt);
}

TEST(HostBackendAnswers, IdleShutdownLeavesAStoppedSnapshot) {
  ShareController controller(ShareOptions{}, std::nullopt, std::nullopt);
  controller.shutdown();
  const StatusSnapshot snapshot = controller.status();
  EXPECT_FALSE(snapshot.running);
  EXPECT_EQ(snapshot.local_url, std::nullopt);
  EXPECT_THAT(snapshot.lan_urls, IsEmpty());
  EXPECT_EQ(snapshot.error, std::nullopt);
  EXPECT_EQ(snapshot.capture, CaptureState(CaptureState::Idle{}));
  EXPECT_EQ(snapshot.port, 8787);
}

TEST(HostBackendAnswers, GeneratedPasswordReplacesTheKeptOne) {
  ShareController controller(ShareOptions{}, std::nullopt, std::nullopt);
  const auto password = controller.generate_password();
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 24u);
  EXPECT_EQ(controller.options().password, *password);
}

TEST(ReadySize, ScaledToTheWidthLimitIn64Bits) {
  struct Case {
    const char* what;
    nlohmann::json status;
    std::uint32_t limit;
    CaptureState::Ready expected;
  };
  const std::vector<Case> cases = {
      {"2560x1440 at 1920",
       {{"ready", true}, {"displayWidth", 2560}, {"displayHeight", 1440}},
       1920,
       {1920, 1080, 25}},
      {"narrower than the limit",
       {{"ready", true}, {"displayWidth", 1280}, {"displayHeight", 720}},
       1920,
       {1280, 720, 25}},
      {"no height", {{"ready", true}, {"displayWidth", 2560}}, 1920, {2560, 0, 25}},
      {"rounded half up",
       {{"ready", true}, {"displayWidth", 3}, {"displayHeight", 1}},
       2,
       {2, 1, 25}},
      {"negative and fractional values count as 0",
       {{"ready", true}, {"displayWidth", -5}, {"displayHeight", 10.5}},
       1920,
       {0, 0, 25}},
      // 4,000,000,000 x 3840 does not fit in 32 bits.
      {"large",
       {{"displayWidth", 4000000000u}, {"displayHeight", 4000000000u}},
       3840,
       {3840, 3840, 25}},
      {"low 32 bits",
       {{"displayWidth", (std::uint64_t{1} << 32) + 800}, {"displayHeight", 600}},
       1920,
       {800, 600, 25}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ready_state_from(c.status, c.limit, 25), c.expected) << c.what;
  }
}

// A desktop service on a synthetic screen; with no frame interval no picture ever arrives.
struct SyntheticService {
  explicit SyntheticService(std::chrono::nanoseconds frame_interval,
                            std::optional<lib::StartError> start_error = std::nullopt) {
    lib::SyntheticCaptureConfig config;
    config.monitor = {0, 0, 2560, 1440, "synthetic"};
    config.display_mode = lib::DisplayMode{2560, 1440};
    config.frame_interval = frame_interval;
    config.start_error = std::move(start_error);
    library = std::make_shared<lib::SyntheticCaptureLibrary>(config);
    auto encoders = media::make_standin_encoder_system(media::catalogues::nvidia());
    auto clock = platform::system_clock();
    capture::CaptureEnvironment capture{library, platform::system_apartment_runtime(), clock, {}};
    service = desktop::DesktopService::create(
        {.jpeg_width = 1920, .fps = 25},
        {capture, std::make_shared<platform::input::RecordingInjector>(),
         std::make_shared<hevc_engine::HardwareProbe>(encoders, clock), false});
  }

  nlohmann::json status() {
    constexpr std::string_view request = R"({"type":"status"})";
    auto reply = service->handle_request(
        {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    return reply ? nlohmann::json::parse(reply->begin(), reply->end()) : nlohmann::json();
  }

  std::shared_ptr<lib::SyntheticCaptureLibrary> library;
  std::shared_ptr<desktop::DesktopService> service;
};

// The warm-up's deadline on a clock that stands still: only a picture or the end of the session
// ends it, however slowly this machine runs.
const platform::ManualClock kStillClock;

// A clock that is a second further on each time it is read: the deadline comes after a few
// polls, however slowly they run.
class SteppingClock final : public platform::Clock {
 public:
  platform::MonotonicInstant monotonic_now() const override {
    return platform::MonotonicInstant(std::chrono::seconds(++seconds_));
  }
  platform::WallTicks wall_now() const override { return platform::kTicksFrom1601To1970; }

 private:
  mutable std::atomic<std::int64_t> seconds_{0};
};

std::shared_ptr<SharedCaptureState> warming_state() {
  return std::make_shared<SharedCaptureState>(CaptureState::WarmingUp{});
}

CaptureState read(SharedCaptureState& state) {
  return **state.lock();
}

TEST(CaptureWarmup, ReadyWithTheScaledSizeAndTheSessionsRate) {
  SyntheticService screen(10ms);
  auto state = warming_state();
  capture_warmup(screen.service, state, std::make_shared<WarmupToken>(), 25, 1920, kStillClock);
  EXPECT_EQ(read(*state), CaptureState(CaptureState::Ready{1920, 1080, 25}));
  // Capture keeps running for the first viewer.
  EXPECT_EQ(screen.library->live_sessions(), 1);
  EXPECT_EQ(screen.status()["ready"], true);
}

TEST(CaptureWarmup, NoPictureInTimeEndsCaptureAndRecordsTheTimeOut) {
  SyntheticService screen(0ns);
  auto state = warming_state();
  const SteppingClock clock;
  capture_warmup(screen.service, state, std::make_shared<WarmupToken>(), 25, 1920, clock);
  EXPECT_EQ(read(*state), CaptureState(CaptureState::Failed{"屏幕采集未能出帧(2.5s 超时)"}));
  EXPECT_GE(screen.library->start_attempts(), 1);
  EXPECT_EQ(screen.library->live_sessions(), 0);
}

TEST(CaptureWarmup, BeginFailingTwiceIsRecordedAndWrittenAsOneLine) {
  SyntheticService screen(10ms);
  {
    // Poisons the lifecycle lock: every request is then refused.
    try {
      auto guard = screen.service->lifecycle().lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  auto state = warming_state();
  ::testing::internal::CaptureStderr();
  capture_warmup(screen.service, state, std::make_shared<WarmupToken>(), 25, 1920, kStillClock);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string text =
      "屏幕采集启动失败：首次预热(jpeg)：桌面生命周期锁不可用；JPEG 重试：桌面生命周期锁不可用";
  EXPECT_EQ(read(*state), CaptureState(CaptureState::Failed{text}));
  EXPECT_EQ(err, "capture warmup failed: " + text + "\n");
}

TEST(CaptureWarmup, RequestsAreRefusedWhileABrowserOwnsTheCapture) {
  SyntheticService screen(0ns);
  constexpr std::string_view begin = R"({"type":"begin"})";
  ASSERT_TRUE(screen.service->handle_request(
      {reinterpret_cast<const std::uint8_t*>(begin.data()), begin.size()}));
  ASSERT_TRUE(screen.service->browser_owned());
  EXPECT_EQ(warmup_request(*screen.service, R"({"type":"status"})").error(),
            "浏览器已接管采集预热");
  auto state = warming_state();
  capture_warmup(screen.service, state, std::make_shared<WarmupToken>(), 25, 1920, kStillClock);
  EXPECT_EQ(read(*state), CaptureState(CaptureState::WarmingUp{}));
  EXPECT_TRUE(screen.service->browser_owned());
}

TEST(CaptureWarmup, AWarmupOfAnEndedSessionWritesNothing) {
  SyntheticService screen(0ns);
  auto state = warming_state();
  auto token = std::make_shared<WarmupToken>();
  std::thread warmup([&] { capture_warmup(screen.service, state, token, 25, 1920, kStillClock); });
  // Wait until the warm-up polls (capture running), then end its session the way a teardown
  // does: the flag first, the state last.
  for (int i = 0; i < 6000 && screen.library->live_sessions() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(screen.library->live_sessions(), 1);
  token->active.store(false);
  **state->lock() = CaptureState::Idle{};
  warmup.join();
  EXPECT_EQ(read(*state), CaptureState(CaptureState::Idle{}));
  EXPECT_EQ(screen.library->live_sessions(), 0);
}

}  // namespace
}  // namespace orvo::native
