// The window's rules without a window: what the headline, the status card and the lines below
// the sections say in each state, how sharing is started and stopped, the frame's steps (status
// poll, update restart, repaint rule, tray commands, quitting) and the close request.
#include "app/window_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "app/desktop_app.h"
#include "platform/fake_clipboard.h"
#include "support/fake_host_backend.h"

namespace orvo::ui {
namespace {

using native::CaptureState;
using testing::FakeBackendScript;
using testing::FakeHostBackend;
using testing::FakeUpdater;
using testing::FakeUpdaterScript;

struct TestTray final : Tray {
  TrayChannel channel;
  bool shown = true;
  TrayChannel& commands() override { return channel; }
  bool present() const override { return shown; }
};

// An app as create_app would leave it, on the fakes, with a clock the test moves.
struct AppRig {
  std::shared_ptr<FakeBackendScript> backend = std::make_shared<FakeBackendScript>();
  std::shared_ptr<FakeUpdaterScript> updates = std::make_shared<FakeUpdaterScript>();
  platform::clipboard::FakeClipboard* clipboard = nullptr;
  TestTray* tray = nullptr;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<DesktopApp> app;

  AppRig(bool with_tray = false) {
    app = std::make_unique<DesktopApp>();
    app->backend = std::make_unique<FakeHostBackend>(backend);
    app->updater = std::make_unique<FakeUpdater>(updates);
    auto fake = std::make_unique<platform::clipboard::FakeClipboard>();
    clipboard = fake.get();
    app->clipboard = std::move(fake);
    app->options = default_share_options();
    app->now = [this] { return now; };
    app->last_poll = now;
    if (with_tray) {
      auto made = std::make_unique<TestTray>();
      tray = made.get();
      app->tray = std::move(made);
    }
  }

  // The snapshot as the controller would give it now, taken at once.
  void show(const native::StatusSnapshot& snapshot) {
    backend->snapshot = snapshot;
    app->snapshot = snapshot;
  }
};

native::StatusSnapshot running_snapshot() {
  native::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.local_url = "http://127.0.0.1:8787";
  return snapshot;
}

TEST(ErrorText, SnapshotErrorThenCaptureFailureThenLastError) {
  AppRig rig;
  rig.app->last_error = "last";
  EXPECT_EQ(error_text(*rig.app), "last");
  native::StatusSnapshot snapshot;
  snapshot.capture = CaptureState::Failed{"capture"};
  rig.show(snapshot);
  EXPECT_EQ(error_text(*rig.app), "capture");
  snapshot.error = "snapshot";
  rig.show(snapshot);
  EXPECT_EQ(error_text(*rig.app), "snapshot");
}

struct HeadlineCase {
  friend void PrintTo(const HeadlineCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  native::StatusSnapshot snapshot;
  std::optional<std::string> last_error;
  std::optional<std::string> refusal;
  bool frp;
  std::string text;
  Colour colour;
};

class HeadlineTable : public ::testing::TestWithParam<HeadlineCase> {};

TEST_P(HeadlineTable, FirstRowThatAppliesWins) {
  const HeadlineCase& c = GetParam();
  AppRig rig;
  rig.show(c.snapshot);
  rig.app->last_error = c.last_error;
  if (c.frp) rig.app->options.transport = settings::RemoteTransport::FrpInProcess;
  const ColouredText line = headline(*rig.app, c.refusal);
  EXPECT_EQ(line.text, c.text);
  EXPECT_EQ(line.colour, c.colour);
}

native::StatusSnapshot with(native::StatusSnapshot snapshot, auto change) {
  change(snapshot);
  return snapshot;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeadlineTable,
    ::testing::Values(
        HeadlineCase{"ErrorRunning", with(running_snapshot(), [](auto& s) { s.error = "x"; }),
                     std::nullopt, std::nullopt, false, "共享出错", palette::error},
        HeadlineCase{"ErrorStopped", {}, "failed", "refused", false, "启动失败", palette::error},
        HeadlineCase{"FrpWaiting", with(running_snapshot(), [](auto& s) { s.internet_on = true; }),
                     std::nullopt, std::nullopt, true, "进程内 FRP · 入口未就绪", palette::warning},
        HeadlineCase{"RemoteWaiting",
                     with(running_snapshot(),
                          [](auto& s) {
                            s.internet_on = true;
                            s.viewer_controlling = true;
                          }),
                     std::nullopt, std::nullopt, false, "本机服务运行中 · 远程未就绪",
                     palette::warning},
        HeadlineCase{
            "Refused", {}, std::nullopt, "refused", true, "共享尚未就绪", palette::warning},
        HeadlineCase{"Controlling",
                     with(running_snapshot(),
                          [](auto& s) {
                            s.viewer_connected = true;
                            s.viewer_controlling = true;
                          }),
                     std::nullopt, std::nullopt, false, "正在被远程控制", palette::error},
        HeadlineCase{"Connected",
                     with(running_snapshot(), [](auto& s) { s.viewer_connected = true; }),
                     std::nullopt, std::nullopt, false, "远程已连接 · 仅查看", palette::warning},
        HeadlineCase{"PublicAddressKnown",
                     with(running_snapshot(),
                          [](auto& s) {
                            s.internet_on = true;
                            s.public_url = "https://relay/p2p/1";
                          }),
                     std::nullopt, std::nullopt, false, "共享正在运行", palette::success},
        HeadlineCase{"Idle", {}, std::nullopt, std::nullopt, false, "共享未启动", palette::muted}),
    [](const auto& info) { return std::string(info.param.name); });

struct CardCase {
  friend void PrintTo(const CardCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  native::StatusSnapshot snapshot;
  std::optional<std::string> error;
  std::optional<std::string> refusal;
  bool frp;
  std::string title;
  std::string description;
};

class StatusCardTable : public ::testing::TestWithParam<CardCase> {};

TEST_P(StatusCardTable, TitleAndDescription) {
  const CardCase& c = GetParam();
  AppRig rig;
  rig.show(c.snapshot);
  if (c.frp) rig.app->options.transport = settings::RemoteTransport::FrpInProcess;
  const StatusCardText texts = status_card_text(c.refusal, c.error, c.snapshot.running, *rig.app);
  EXPECT_EQ(texts.title, c.title);
  EXPECT_EQ(texts.description, c.description);
}

const std::string kHandle = "请先处理下方错误；不会自动切换到其他通道。";
const std::string kInvite = "共享这台电脑的画面，让远端浏览器安全地查看与控制。";
const std::string kVisitors = "访客需要访问密码。停止共享将同时结束画面与控制。";

INSTANTIATE_TEST_SUITE_P(
    Rows, StatusCardTable,
    ::testing::Values(
        CardCase{"ErrorRunning", running_snapshot(), "x", std::nullopt, false, "共享发生错误",
                 kHandle},
        CardCase{"ErrorStopped", {}, "x", "refused", false, "共享启动失败", kHandle},
        CardCase{"Refused", {}, std::nullopt, "refused", false, "共享尚未就绪", kInvite},
        CardCase{"FrpNotReady", with(running_snapshot(), [](auto& s) { s.internet_on = true; }),
                 std::nullopt, std::nullopt, true, "正在准备公网共享",
                 "正在验证设备、领取会话并验证 HTTPS 入口；不开放本机端口。"},
        CardCase{"RemoteNotReady", with(running_snapshot(), [](auto& s) { s.internet_on = true; }),
                 std::nullopt, std::nullopt, false, "本机服务已启动，远程访问尚未就绪",
                 "请等待设备码注册成功；采集就绪不代表已能从互联网连接。"},
        CardCase{"RemoteOpen",
                 with(running_snapshot(),
                      [](auto& s) {
                        s.internet_on = true;
                        s.public_url = "https://relay/p2p/1";
                      }),
                 std::nullopt, std::nullopt, false, "远程访问已开启", kVisitors},
        CardCase{"LocalOpen", running_snapshot(), std::nullopt, std::nullopt, false,
                 "本机共享已开启", kVisitors},
        CardCase{"Idle", {}, std::nullopt, std::nullopt, false, "随时开始安全共享", kInvite}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerLine, ControllingThenConnectedThenWaiting) {
  AppRig rig;
  native::StatusSnapshot snapshot = running_snapshot();
  rig.show(snapshot);
  EXPECT_EQ(viewer_line(*rig.app),
            (ColouredText{"等待远程用户连接；HEVC 编码待机", palette::muted}));
  snapshot.viewer_connected = true;
  rig.show(snapshot);
  EXPECT_EQ(viewer_line(*rig.app),
            (ColouredText{"远程用户已连接：当前仅查看，尚未开启控制", palette::warning}));
  snapshot.viewer_controlling = true;
  rig.show(snapshot);
  EXPECT_EQ(viewer_line(*rig.app),
            (ColouredText{"⚠ 正在被远程控制：远端可以操作鼠标和键盘", palette::error}));
}

TEST(CaptureLines, ReadyFailedAndNothingWhileIdleOrWarmingUp) {
  AppRig rig;
  native::StatusSnapshot snapshot = running_snapshot();
  snapshot.capture = CaptureState::Ready{1920, 1080, 30};
  rig.show(snapshot);
  EXPECT_THAT(capture_lines(*rig.app),
              ::testing::ElementsAre(
                  ColouredText{"采集就绪: 1920×1080 · 目标 30 FPS（非实测帧率）", palette::muted},
                  ColouredText{"远程未连接：HEVC/MFT 编码器尚未启动", palette::muted}));
  snapshot.viewer_connected = true;
  rig.show(snapshot);
  EXPECT_EQ(capture_lines(*rig.app).size(), 1u);

  snapshot.capture = CaptureState::Failed{"屏幕采集未能出帧(2.5s 超时)"};
  rig.show(snapshot);
  EXPECT_THAT(capture_lines(*rig.app),
              ::testing::ElementsAre(
                  ColouredText{"采集错误: 屏幕采集未能出帧(2.5s 超时)", palette::error}));
  for (const CaptureState& state :
       {CaptureState(CaptureState::Idle{}), CaptureState(CaptureState::WarmingUp{})}) {
    snapshot.capture = state;
    rig.show(snapshot);
    EXPECT_TRUE(capture_lines(*rig.app).empty());
  }
}

TEST(NoticeLine, StartNoticesWaitForThePublicAddressAndGiveWayToErrors) {
  AppRig rig;
  EXPECT_EQ(notice_line(*rig.app), std::nullopt) << "empty notice";
  rig.app->notice = "已复制: x";
  EXPECT_EQ(notice_line(*rig.app), "已复制: x");
  set_error(*rig.app, "启动失败: x");
  EXPECT_EQ(notice_line(*rig.app), std::nullopt) << "the notice equals the last error";

  rig.app->last_error.reset();
  native::StatusSnapshot snapshot = running_snapshot();
  snapshot.internet_on = true;
  rig.show(snapshot);
  for (const char* started : {"共享已开始", "已自动开始共享"}) {
    rig.app->notice = started;
    rig.app->options.transport = settings::RemoteTransport::DataChannel;
    EXPECT_EQ(notice_line(*rig.app), "本机共享服务已启动；设备码注册成功后才能远程访问");
    rig.app->options.transport = settings::RemoteTransport::FrpInProcess;
    EXPECT_EQ(notice_line(*rig.app),
              "共享准备中：设备认证、自动申请及 HTTPS 入口验证通过后才可远程访问");
  }
  snapshot.public_url = "https://relay/p2p/1";
  rig.show(snapshot);
  EXPECT_EQ(notice_line(*rig.app), "已自动开始共享");
  snapshot.error = "agent";
  rig.show(snapshot);
  EXPECT_EQ(notice_line(*rig.app), std::nullopt) << "an error hides the start notice";
}

TEST(StartSharing, RefusalIsLabelledAndLeavesTheSnapshot) {
  AppRig rig;
  rig.backend->refusal = "此构建未静态链接进程内 FRP，不能启动此传输方式";
  rig.backend->status_calls = 0;
  start_sharing(*rig.app, true);
  EXPECT_EQ(rig.app->notice, "自动开始共享失败: 此构建未静态链接进程内 FRP，不能启动此传输方式");
  EXPECT_EQ(rig.app->last_error, rig.app->notice);
  EXPECT_EQ(rig.backend->status_calls, 0) << "the snapshot is not refreshed";
  EXPECT_TRUE(rig.backend->started.empty());
}

TEST(StartSharing, AnEmptyPasswordIsGeneratedAndShownBeforeTheStart) {
  AppRig rig;
  start_sharing(*rig.app, false);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("generate_password", "start"));
  ASSERT_EQ(rig.backend->started.size(), 1u);
  EXPECT_EQ(rig.backend->started[0].password, "0123456789abcdef01234567");
  EXPECT_EQ(rig.app->options.password, "0123456789abcdef01234567");
  EXPECT_EQ(rig.app->notice, "共享已开始");
  EXPECT_EQ(rig.app->last_error, std::nullopt);
  EXPECT_TRUE(rig.app->snapshot.running);
}

TEST(StartSharing, FailuresOfThePasswordAndTheStart) {
  AppRig rig;
  rig.backend->password_error = "random source";
  start_sharing(*rig.app, false);
  EXPECT_EQ(rig.app->notice, "启动失败: 生成密码出错(random source)");
  EXPECT_TRUE(rig.backend->started.empty());

  rig.app->options.password = "secret123";
  rig.backend->start_error = "端口已被占用";
  const int polls = rig.backend->status_calls;
  start_sharing(*rig.app, true);
  EXPECT_EQ(rig.app->notice, "自动开始共享失败: 端口已被占用");
  EXPECT_EQ(rig.app->last_error, rig.app->notice);
  EXPECT_EQ(rig.backend->status_calls, polls + 1) << "refreshed whatever the start gave";
}

TEST(ToggleSharing, StopClearsTheLastErrorAndSaysSo) {
  AppRig rig;
  rig.app->options.password = "secret123";
  toggle_sharing(*rig.app);
  ASSERT_TRUE(rig.app->snapshot.running);
  rig.app->last_error = "old failure";
  toggle_sharing(*rig.app);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("start", "stop_by_user"));
  EXPECT_EQ(rig.app->notice, "共享已停止");
  EXPECT_EQ(rig.app->last_error, std::nullopt);
  EXPECT_FALSE(rig.app->snapshot.running);
}

// create_app with every part faked, noting the order in which they are made.
struct CreateRig {
  std::shared_ptr<FakeBackendScript> backend = std::make_shared<FakeBackendScript>();
  std::vector<std::string> order;
  AppParts parts;

  CreateRig() {
    parts.prepare_drawing = [this] { order.push_back("drawing"); };
    parts.backend = [this](native::ShareOptions defaults, std::optional<std::string> device) {
      order.push_back("backend");
      EXPECT_EQ(defaults.password, "");
      EXPECT_EQ(defaults.port, 8787);
      EXPECT_TRUE(defaults.allow_internet);
      EXPECT_EQ(device, "device-7");
      return std::make_unique<FakeHostBackend>(backend);
    };
    parts.online_updater = [this] {
      order.push_back("online updater");
      return std::make_unique<FakeUpdater>(std::make_shared<FakeUpdaterScript>());
    };
    parts.tray = [this] {
      order.push_back("tray");
      return nullptr;
    };
    parts.clipboard = [] { return std::make_unique<platform::clipboard::FakeClipboard>(); };
  }

  gui::LaunchConfig config(bool no_updates, bool autostart) {
    gui::LaunchConfig config;
    config.options = default_share_options();
    config.options.port = 9000;
    config.device_id = "device-7";
    config.no_updates = no_updates;
    config.autostart = autostart;
    return config;
  }
};

TEST(CreateApp, BuildsInOrderAndStartsWhenAskedWithAGeneratedPassword) {
  CreateRig rig;
  auto app = create_app(rig.parts, rig.config(/*no_updates=*/false, /*autostart=*/true));
  EXPECT_THAT(rig.order, ::testing::ElementsAre("drawing", "backend", "online updater", "tray"));
  EXPECT_EQ(app->options.port, 9000) << "the launch's options are edited, not the defaults";
  EXPECT_EQ(app->options.password.size(), 24u);
  ASSERT_EQ(rig.backend->started.size(), 1u);
  EXPECT_EQ(rig.backend->started[0].password, app->options.password);
  EXPECT_EQ(app->notice, "已自动开始共享");
  EXPECT_EQ(app->tray, nullptr);
}

TEST(CreateApp, NoUpdatesGivesTheDisabledUpdater) {
  CreateRig rig;
  auto app = create_app(rig.parts, rig.config(/*no_updates=*/true, /*autostart=*/false));
  EXPECT_THAT(rig.order, ::testing::ElementsAre("drawing", "backend", "tray"));
  EXPECT_TRUE(std::holds_alternative<updater::Disabled>(app->updater->status().state));
  EXPECT_EQ(app->updater->status().current_version, "0.1.5");
  EXPECT_EQ(app->updater->start_update().error(), "当前构建未启用在线更新");
  EXPECT_TRUE(rig.backend->started.empty()) << "no autostart";
}

TEST(CreateApp, NoAutomaticStartWhenSharingAlreadyRuns) {
  CreateRig rig;
  rig.backend->snapshot.running = true;
  auto app = create_app(rig.parts, rig.config(/*no_updates=*/false, /*autostart=*/true));
  EXPECT_TRUE(rig.backend->started.empty());
}

TEST(FrameSteps, TheStatusIsPolledAtMostEveryHalfSecond) {
  AppRig rig;
  rig.backend->status_calls = 0;
  run_frame_steps(*rig.app);
  EXPECT_EQ(rig.backend->status_calls, 0);
  rig.now += std::chrono::milliseconds(499);
  run_frame_steps(*rig.app);
  EXPECT_EQ(rig.backend->status_calls, 0);
  rig.now += std::chrono::milliseconds(1);
  rig.backend->snapshot.local_url = "http://127.0.0.1:1";
  run_frame_steps(*rig.app);
  EXPECT_EQ(rig.backend->status_calls, 1);
  EXPECT_EQ(rig.app->snapshot.local_url, "http://127.0.0.1:1");
  EXPECT_EQ(rig.app->last_poll, rig.now);
}

TEST(FrameSteps, TimedRepaintsOnlyWhileSomethingCanChangeByItself) {
  AppRig rig;
  EXPECT_FALSE(run_frame_steps(*rig.app).timed_repaint) << "idle, updater disabled";
  rig.updates->snapshot.state = updater::Checking{};
  EXPECT_TRUE(run_frame_steps(*rig.app).timed_repaint);
  rig.updates->snapshot.state = updater::Disabled{};
  rig.show(running_snapshot());
  EXPECT_TRUE(run_frame_steps(*rig.app).timed_repaint);
}

TEST(FrameSteps, APendingUpdateRestartQuitsOnceAndCloses) {
  AppRig rig;
  rig.show(running_snapshot());
  rig.updates->snapshot.restart_pending = true;
  const FrameRequests first = run_frame_steps(*rig.app);
  EXPECT_TRUE(rig.app->quitting);
  EXPECT_TRUE(first.commands.close);
  run_frame_steps(*rig.app);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("shutdown")) << "shut down once";
}

struct TrayCase {
  friend void PrintTo(const TrayCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::vector<TrayCommand> sent;
  std::optional<TrayCommand> carried_out;
};

class TrayReduction : public ::testing::TestWithParam<TrayCase> {};

TEST_P(TrayReduction, OneCommandPerFrame) {
  EXPECT_EQ(command_to_carry_out(GetParam().sent), GetParam().carried_out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrayReduction,
    ::testing::Values(
        TrayCase{"Nothing", {}, std::nullopt},
        TrayCase{"ToggleToggle", {TrayCommand::Toggle, TrayCommand::Toggle}, TrayCommand::Toggle},
        TrayCase{"QuitShow", {TrayCommand::Quit, TrayCommand::Show}, TrayCommand::Quit},
        TrayCase{"ShowCopy", {TrayCommand::Show, TrayCommand::CopyAddr}, TrayCommand::CopyAddr},
        TrayCase{"CopyQuitToggle",
                 {TrayCommand::CopyAddr, TrayCommand::Quit, TrayCommand::Toggle},
                 TrayCommand::Quit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameSteps, TwoTogglesInOneFrameToggleOnce) {
  AppRig rig(true);
  rig.app->options.password = "secret123";
  rig.tray->channel.send(TrayCommand::Toggle);
  rig.tray->channel.send(TrayCommand::Toggle);
  run_frame_steps(*rig.app);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("start"));
  EXPECT_TRUE(rig.app->snapshot.running);
}

TEST(FrameSteps, QuitThenShowQuitsAndCloses) {
  AppRig rig(true);
  rig.tray->channel.send(TrayCommand::Quit);
  rig.tray->channel.send(TrayCommand::Show);
  const FrameRequests requests = run_frame_steps(*rig.app);
  EXPECT_TRUE(rig.app->quitting);
  EXPECT_TRUE(requests.commands.close);
  EXPECT_TRUE(requests.commands.show) << "a hidden window shows before it closes";
}

TEST(FrameSteps, EveryTrayCommandShowsTheWindowAndNoCommandLeavesItAlone) {
  AppRig rig(true);
  EXPECT_FALSE(run_frame_steps(*rig.app).commands.show);
  for (const TrayCommand command :
       {TrayCommand::Show, TrayCommand::Toggle, TrayCommand::CopyAddr}) {
    rig.tray->channel.send(command);
    EXPECT_TRUE(run_frame_steps(*rig.app).commands.show);
  }
}

TEST(FrameSteps, CopyAddressNeedsALocalAddress) {
  AppRig rig(true);
  rig.app->notice = "before";
  rig.tray->channel.send(TrayCommand::CopyAddr);
  run_frame_steps(*rig.app);
  EXPECT_EQ(rig.app->notice, "before") << "nothing runs, nothing to copy";
  EXPECT_FALSE(rig.clipboard->read_text().has_value());

  rig.show(running_snapshot());
  rig.tray->channel.send(TrayCommand::CopyAddr);
  run_frame_steps(*rig.app);
  EXPECT_EQ(rig.app->notice, "已复制: http://127.0.0.1:8787");
  EXPECT_EQ(rig.clipboard->read_text().value(), "http://127.0.0.1:8787");
}

TEST(CopyToClipboard, AFailureIsReportedWithTheClipboardsDescription) {
  AppRig rig;
  rig.clipboard->set_write_failure("selection refused");
  copy_to_clipboard(*rig.app, "http://x");
  EXPECT_EQ(rig.app->notice, "复制失败: selection refused");
}

TEST(CloseRequest, WithATrayTheWindowHidesAndSharingGoesOn) {
  AppRig rig(true);
  rig.show(running_snapshot());
  const WindowCommands commands = hide_on_close(*rig.app, true);
  EXPECT_TRUE(commands.cancel_close);
  EXPECT_TRUE(commands.hide);
  EXPECT_FALSE(rig.app->quitting);
  EXPECT_TRUE(rig.backend->calls.empty());
}

TEST(CloseRequest, WithoutATrayItQuitsAsTheTraysQuitWould) {
  AppRig rig;
  rig.show(running_snapshot());
  const WindowCommands commands = hide_on_close(*rig.app, true);
  EXPECT_FALSE(commands.cancel_close);
  EXPECT_FALSE(commands.hide);
  EXPECT_TRUE(rig.app->quitting);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("shutdown"));
  EXPECT_TRUE(run_frame_steps(*rig.app).commands.close);
}

TEST(CloseRequest, ATrayWhoseIconIsGoneCannotBringTheWindowBackSoItQuits) {
  AppRig rig(true);
  rig.tray->shown = false;
  rig.show(running_snapshot());
  const WindowCommands commands = hide_on_close(*rig.app, true);
  EXPECT_FALSE(commands.hide);
  EXPECT_TRUE(rig.app->quitting);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("shutdown"));
}

TEST(CloseRequest, NothingWithoutARequestAndNothingWhileQuitting) {
  AppRig rig(true);
  EXPECT_EQ(hide_on_close(*rig.app, false), WindowCommands{});
  rig.app->quitting = true;
  EXPECT_EQ(hide_on_close(*rig.app, true), WindowCommands{}) << "the close goes through";
}

TEST(CloseRequest, AHiddenWindowComesBackWithANoticeWhenTheIconGoes) {
  AppRig rig(true);
  rig.show(running_snapshot());
  ASSERT_TRUE(hide_on_close(*rig.app, true).hide);
  EXPECT_FALSE(run_frame_steps(*rig.app).commands.show) << "the icon can bring it back";

  rig.tray->shown = false;  // the desktop's tray host went away
  const FrameRequests requests = run_frame_steps(*rig.app);
  EXPECT_TRUE(requests.commands.show);
  EXPECT_FALSE(requests.commands.close);
  EXPECT_EQ(rig.app->notice, kTrayGoneText);
  EXPECT_TRUE(rig.app->scroll_to_top) << "the status card in view";
  EXPECT_THAT(status_messages(*rig.app, std::nullopt, std::nullopt),
              ::testing::ElementsAre(ColouredText{std::string(kTrayGoneText), palette::warning}));
  EXPECT_EQ(notice_line(*rig.app), std::nullopt) << "in the status card, not repeated below";
  EXPECT_TRUE(rig.backend->calls.empty()) << "sharing goes on";
  EXPECT_FALSE(run_frame_steps(*rig.app).commands.show) << "shown once";
  EXPECT_EQ(rig.app->notice, kTrayGoneText) << "kept while the icon stays away";

  // Without the icon, the next close quits, as it always does without a tray.
  hide_on_close(*rig.app, true);
  EXPECT_TRUE(rig.app->quitting);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("shutdown"));
}

TEST(CloseRequest, TheIconsNoticeGoesWhenTheIconIsBackOrAnotherNoticeReplacesIt) {
  AppRig rig(true);
  rig.show(running_snapshot());
  hide_on_close(*rig.app, true);
  rig.tray->shown = false;
  run_frame_steps(*rig.app);
  ASSERT_EQ(rig.app->notice, kTrayGoneText);
  rig.tray->shown = true;
  run_frame_steps(*rig.app);
  EXPECT_EQ(rig.app->notice, "") << "a close hides the window again";
  EXPECT_TRUE(status_messages(*rig.app, std::nullopt, std::nullopt).empty());

  hide_on_close(*rig.app, true);
  rig.tray->shown = false;
  run_frame_steps(*rig.app);
  toggle_sharing(*rig.app);  // the user stops sharing
  EXPECT_EQ(rig.app->notice, kSharingStoppedText);
  EXPECT_TRUE(status_messages(*rig.app, std::nullopt, std::nullopt).empty());
  EXPECT_EQ(notice_line(*rig.app), std::string(kSharingStoppedText));
  rig.tray->shown = true;
  run_frame_steps(*rig.app);
  EXPECT_EQ(rig.app->notice, kSharingStoppedText) << "another notice stays";
}

TEST(StatusMessages, TheErrorOrElseTheRefusalComesBeforeTheIconsNotice) {
  AppRig rig(true);
  EXPECT_TRUE(status_messages(*rig.app, std::nullopt, std::nullopt).empty());
  EXPECT_THAT(status_messages(*rig.app, "refused", "failed"),
              ::testing::ElementsAre(ColouredText{"failed", palette::error}));
  EXPECT_THAT(status_messages(*rig.app, "refused", std::nullopt),
              ::testing::ElementsAre(ColouredText{"refused", palette::warning}));
  rig.app->notice = kTrayGoneText;
  const ColouredText gone{std::string(kTrayGoneText), palette::warning};
  EXPECT_THAT(status_messages(*rig.app, "refused", "failed"),
              ::testing::ElementsAre(ColouredText{"failed", palette::error}, gone));
  EXPECT_THAT(status_messages(*rig.app, "refused", std::nullopt),
              ::testing::ElementsAre(ColouredText{"refused", palette::warning}, gone));
}

TEST(CloseRequest, AWindowBroughtBackByTheIconIsNotShownAgainWhenTheIconGoes) {
  AppRig rig(true);
  hide_on_close(*rig.app, true);
  rig.tray->channel.send(TrayCommand::Show);
  EXPECT_TRUE(run_frame_steps(*rig.app).commands.show);
  rig.app->notice.clear();
  rig.tray->shown = false;
  EXPECT_FALSE(run_frame_steps(*rig.app).commands.show) << "it is on screen already";
  EXPECT_EQ(rig.app->notice, "");
}

TEST(FrameSteps, AQuitFromOutsideShutsDownAndClosesWithoutShowingTheWindow) {
  AppRig rig(true);
  rig.show(running_snapshot());
  hide_on_close(*rig.app, true);
  rig.app->requests->send(TrayCommand::Quit);
  const FrameRequests requests = run_frame_steps(*rig.app);
  EXPECT_TRUE(rig.app->quitting);
  EXPECT_TRUE(requests.commands.close);
  EXPECT_FALSE(requests.commands.show);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("shutdown"));
  rig.app->requests->send(TrayCommand::Quit);
  run_frame_steps(*rig.app);
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("shutdown")) << "once";

  AppRig without_tray;
  without_tray.app->requests->send(TrayCommand::Quit);
  EXPECT_TRUE(run_frame_steps(*without_tray.app).commands.close);
}

TEST(ColourRule, TranslucentKeepsTheColourAndScalesItsAlphaOnly) {
  EXPECT_EQ(translucent(palette::error, 0.12), (Colour{255, 159, 159, 31}));
  EXPECT_EQ(translucent(palette::error, 0.5), (Colour{255, 159, 159, 128}));
  EXPECT_EQ(translucent(palette::muted, 0.18), (Colour{186, 200, 220, 46}));
  EXPECT_EQ(translucent(Colour{10, 20, 30, 100}, 0.5), (Colour{10, 20, 30, 50}));
}

TEST(ColourRule, EachChannelTimesTheFactorRoundedAndKeptInRange) {
  EXPECT_EQ(scaled(palette::error, 0.12), (Colour{31, 19, 19, 31}));
  EXPECT_EQ(scaled(palette::error, 0.5), (Colour{128, 80, 80, 128}));
  EXPECT_EQ(scaled(palette::success, 0.18), (Colour{18, 40, 32, 46}));
  EXPECT_EQ(scaled(Colour{255, 0, 10, 255}, 2.0), (Colour{255, 0, 20, 255}));
  EXPECT_EQ(scaled(Colour{100, 100, 100, 100}, -1.0), (Colour{0, 0, 0, 0}));
}

TEST(FormatSize, BytesThenOneDecimalUpToGigabytes) {
  const std::vector<std::pair<std::uint64_t, std::string>> table = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {2199023255552ull, "2048.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : table)
    EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(DownloadBar, KnownTotalsAreStaticAndCappedUnknownOnesMove) {
  EXPECT_EQ(download_bar({2048, "1.2", 1024}), (ProgressBar{0.5f, false, "1.0 KB / 2.0 KB"}));
  EXPECT_EQ(download_bar({1024, "1.2", 4096}), (ProgressBar{1.0f, false, "4.0 KB / 1.0 KB"}))
      << "more bytes than announced keeps the bar full";
  EXPECT_EQ(download_bar({0, "1.2", 512}), (ProgressBar{0.0f, true, "512 B / 0 B"}));
  EXPECT_EQ(download_bar({std::nullopt, "1.2", 3000}), (ProgressBar{0.0f, true, "2.9 KB"}));
}

void put_lease(DesktopApp& app, const std::string& text) {
  ASSERT_LT(text.size(), app.lease_text.capacity());
  std::memcpy(app.lease_text.data(), text.data(), text.size());
  app.lease_text.data()[text.size()] = '\0';
}

TEST(FrpLeaseImport, TheTrimmedLeaseGoesToTheBackendAndIsWipedWhateverCame) {
  AppRig rig;
  put_lease(*rig.app, "\u3000 {\"lease\":\"secret\"}\n\t");
  submit_frp_lease(*rig.app);
  EXPECT_THAT(rig.backend->calls,
              ::testing::ElementsAre("clear_frp_session", "import_frp_session"));
  EXPECT_THAT(rig.backend->imported_leases, ::testing::ElementsAre("{\"lease\":\"secret\"}"));
  EXPECT_EQ(rig.app->notice, "FRP 会话导入失败: 此构建未静态链接进程内 FRP");
  EXPECT_EQ(rig.app->last_error, rig.app->notice);
  EXPECT_EQ(rig.app->lease_text.text(), "");
  const char* bytes = rig.app->lease_text.data();
  EXPECT_TRUE(std::all_of(bytes, bytes + rig.app->lease_text.capacity(), [](char c) {
    return c == 0;
  })) << "the whole buffer is zeroed, not only the text's length";
}

TEST(FrpLeaseImport, AnEmptyLeaseStillAsksTheBackend) {
  AppRig rig;
  submit_frp_lease(*rig.app);
  EXPECT_THAT(rig.backend->imported_leases, ::testing::ElementsAre(""));
  EXPECT_EQ(rig.app->notice, "FRP 会话导入失败: 此构建未静态链接进程内 FRP");
}

TEST(FrpLeaseImport, UpTo65536BytesReachTheBackendOneMoreIsRefusedHere) {
  AppRig rig;
  put_lease(*rig.app, std::string(65536, 'a'));
  submit_frp_lease(*rig.app);
  ASSERT_EQ(rig.backend->imported_leases.size(), 1u);
  EXPECT_EQ(rig.backend->imported_leases[0].size(), 65536u);

  // 21,846 three-byte characters are within the field's character limit but over the bytes.
  std::string wide;
  for (int i = 0; i < 21846; ++i)
    wide += "租";
  put_lease(*rig.app, wide);
  submit_frp_lease(*rig.app);
  EXPECT_EQ(rig.backend->imported_leases.size(), 1u) << "no second call";
  EXPECT_THAT(rig.backend->calls, ::testing::ElementsAre("clear_frp_session", "import_frp_session",
                                                         "clear_frp_session"));
  EXPECT_EQ(rig.app->notice, "FRP 会话导入失败: FRP 会话超过64KiB");
  EXPECT_EQ(rig.app->last_error, rig.app->notice);
  EXPECT_EQ(rig.app->lease_text.text(), "");

  put_lease(*rig.app, std::string(65537, 'b'));
  submit_frp_lease(*rig.app);
  EXPECT_EQ(rig.backend->imported_leases.size(), 1u);
  EXPECT_EQ(rig.app->notice, "FRP 会话导入失败: FRP 会话超过64KiB");
}

}  // namespace
}  // namespace orvo::ui
