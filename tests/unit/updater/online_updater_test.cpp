#include "updater/online_updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"
#include "support/programs.h"
#include "text/utf8.h"
#include "updater/update_fetch.h"

namespace orvo::updater {
namespace {

using namespace std::chrono_literals;

PendingUpdate update_named(std::string version) {
  return PendingUpdate{version,           "v" + version,        "说明",
                       "https://u/i.exe", std::string(64, 'f'), 4096};
}

// A gate the fake check or install waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Scripted check and install, counting their calls, with a worker whose end the test can see.
struct FakeWorld {
  std::mutex mutex;
  std::vector<CheckOutcome> outcomes{CheckOutcome(std::nullopt)};  // the last one repeats
  std::expected<void, std::string> install_result;
  std::atomic<int> checks_started{0};
  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
  Gate check_gate;
  Gate install_gate;
  // Shared with the worker's thread, which may still be inside set_value when a wait returns.
  std::shared_ptr<std::promise<void>> ended_promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> worker_ended = ended_promise->get_future().share();
  std::atomic<bool> worker_started{false};

  FakeWorld() {
    check_gate.open();
    install_gate.open();
  }
  // The worker uses this world until it ends; the updater is gone by now, so it ends soon.
  ~FakeWorld() {
    check_gate.open();
    install_gate.open();
    if (worker_started) worker_ended.wait_for(10s);
  }

  UpdateWorkerActions actions(std::chrono::milliseconds interval = 1h) {
    UpdateWorkerActions actions;
    actions.check_interval = interval;
    actions.check = [this](std::string_view) {
      checks_started.fetch_add(1);
      check_gate.pass();
      std::lock_guard lock(mutex);
      const int index = checks.fetch_add(1);
      return outcomes[std::min<std::size_t>(index, outcomes.size() - 1)];
    };
    actions.install = [this](UpdaterStatus& status, const PendingUpdate& update) {
      installs.fetch_add(1);
      install_gate.pass();
      status.set_state(Downloading{update.bytes, update.display_version, update.bytes}, false);
      return install_result;
    };
    actions.start_thread = [this](std::function<void()> body) {
      worker_started = true;
      std::thread([ended = ended_promise, body = std::move(body)] {
        body();
        ended->set_value();
      }).detach();
    };
    return actions;
  }
};

template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

class OnlineUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LOCALAPPDATA", home_.path().c_str(), 1);
    unsetenv("ORVO_UPDATE_MANIFEST_URL");
  }
  testing::TempDir home_{"orvo_updater"};
  FakeWorld world_;
};

bool settled(Updater& updater, const UpdateState& state) {
  return eventually([&] { return updater.status().state == state; });
}

TEST_F(OnlineUpdaterTest, FirstStartChecksAtOnceWithoutNotice) {
  world_.check_gate.close();
  OnlineUpdater updater = start_online_updater(world_.actions());
  EXPECT_EQ(updater.status(), (UpdateSnapshot{Checking{}, "0.1.5", std::nullopt, false}));
  world_.check_gate.open();
  EXPECT_TRUE(settled(updater, UpToDate{}));
  EXPECT_EQ(world_.checks.load(), 1);
}

TEST_F(OnlineUpdaterTest, CheckOutcomesBecomeTheState) {
  struct Case {
    CheckOutcome outcome;
    UpdateState state;
  };
  const Case cases[] = {
      {update_named("0.2.0"), Available{4096, "v0.2.0", "说明"}},
      {CheckOutcome(std::nullopt), UpToDate{}},
      {std::unexpected(std::string("更新地址无效")), Failed{"更新地址无效"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.index());
    FakeWorld world;
    world.outcomes = {c.outcome};
    OnlineUpdater updater = start_online_updater(world.actions());
    EXPECT_TRUE(settled(updater, c.state));
  }
}

TEST_F(OnlineUpdaterTest, SuccessfulHandOffEndsTheWorkerAndAsksForRestart) {
  world_.outcomes = {update_named("0.2.0")};
  OnlineUpdater updater = start_online_updater(world_.actions());
  ASSERT_TRUE(settled(updater, Available{4096, "v0.2.0", "说明"}));
  ASSERT_TRUE(updater.start_update());
  ASSERT_EQ(world_.worker_ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(updater.status(), (UpdateSnapshot{Installing{"v0.2.0"}, "0.1.5", std::nullopt, true}));

  // Installing is final: a check is dropped and a further install request does nothing.
  updater.check();
  EXPECT_TRUE(updater.start_update());
  EXPECT_EQ(updater.status().state, UpdateState(Installing{"v0.2.0"}));
  EXPECT_EQ(world_.checks.load(), 1);
  EXPECT_EQ(world_.installs.load(), 1);
}

TEST_F(OnlineUpdaterTest, FailedInstallNeedsANewCheckBeforeTheNextAttempt) {
  world_.outcomes = {update_named("0.2.0")};
  world_.install_result = std::unexpected(std::string("安装包 SHA-256 校验失败，已拒绝安装"));
  OnlineUpdater updater = start_online_updater(world_.actions());
  ASSERT_TRUE(settled(updater, Available{4096, "v0.2.0", "说明"}));
  ASSERT_TRUE(updater.start_update());
  ASSERT_TRUE(settled(updater, Failed{"安装包 SHA-256 校验失败，已拒绝安装"}));
  EXPECT_FALSE(updater.status().restart_pending);
  EXPECT_EQ(updater.start_update(), std::unexpected(std::string("请先检查并等待可用的新版本")));

  updater.check();
  ASSERT_TRUE(settled(updater, Available{4096, "v0.2.0", "说明"}));
  EXPECT_TRUE(updater.start_update());
  EXPECT_TRUE(eventually([&] { return world_.installs.load() == 2; }));
}

// What a check or install throws becomes the failure text; a system text that quotes a path
// which is not UTF-8 (a file system error) is repaired so that the window can show it.
TEST_F(OnlineUpdaterTest, AThrownSystemTextWithInvalidBytesFailsWithValidUtf8) {
  const std::filesystem::path bad = "/tmp/orvo-\xEF-\xFF";
  const std::filesystem::filesystem_error thrown(
      "cannot rename", bad, std::make_error_code(std::errc::permission_denied));
  ASSERT_FALSE(text::is_valid_utf8(thrown.what()));
  UpdateWorkerActions actions = world_.actions();
  actions.check = [thrown](std::string_view) -> CheckOutcome { throw thrown; };
  OnlineUpdater updater = start_online_updater(actions);
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<Failed>(updater.status().state); }));
  const std::string message = std::get<Failed>(updater.status().state).message;
  EXPECT_EQ(message, text::to_valid_utf8(thrown.what()));
  EXPECT_NE(message.find("/tmp/orvo-\xEF\xBF\xBD-\xEF\xBF\xBD"), std::string::npos) << message;
}

TEST_F(OnlineUpdaterTest, SecondInstallRequestAndChecksDuringDownloadAreDropped) {
  world_.outcomes = {update_named("0.2.0")};
  world_.install_gate.close();
  OnlineUpdater updater = start_online_updater(world_.actions());
  ASSERT_TRUE(settled(updater, Available{4096, "v0.2.0", "说明"}));
  ASSERT_TRUE(updater.start_update());
  EXPECT_EQ(updater.status().state, UpdateState(Downloading{4096, "v0.2.0", 0}));
  ASSERT_TRUE(eventually([&] { return world_.installs.load() == 1; }));
  EXPECT_TRUE(updater.start_update());
  updater.check();
  world_.install_gate.open();
  ASSERT_EQ(world_.worker_ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(world_.installs.load(), 1);
  EXPECT_EQ(world_.checks.load(), 1);
}

TEST_F(OnlineUpdaterTest, ScheduledCheckReplacesThePendingUpdate) {
  world_.outcomes = {update_named("0.2.0"), update_named("0.3.0")};
  OnlineUpdater updater = start_online_updater(world_.actions(50ms));
  ASSERT_TRUE(settled(updater, Available{4096, "v0.3.0", "说明"}));
  ASSERT_TRUE(updater.start_update());
  ASSERT_EQ(world_.worker_ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(updater.status().state, UpdateState(Installing{"v0.3.0"}));
}

TEST_F(OnlineUpdaterTest, ScheduledCheckWaitsForARunningOne) {
  // While the user's check runs, the schedule adds nothing; the worker only checks when idle.
  world_.check_gate.close();
  OnlineUpdater updater = start_online_updater(world_.actions(20ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(world_.checks.load(), 0);
  world_.check_gate.open();
  EXPECT_TRUE(eventually([&] { return world_.checks.load() >= 3; }));
}

TEST_F(OnlineUpdaterTest, DestroyingTheUpdaterEndsTheWorkerAfterWhatWasSent) {
  world_.check_gate.close();
  std::shared_future<void> ended = world_.worker_ended;
  {
    OnlineUpdater updater = start_online_updater(world_.actions());
    ASSERT_TRUE(eventually([&] { return world_.checks_started.load() == 1; }));
  }
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout) << "a check under way finishes";
  world_.check_gate.open();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(world_.checks.load(), 1);
}

TEST_F(OnlineUpdaterTest, ThreadThatCannotStartIsReportedAndLaterCommandsFail) {
  UpdateWorkerActions actions = world_.actions();
  actions.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  OnlineUpdater updater = start_online_updater(actions);
  const std::string reason =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  EXPECT_EQ(updater.status().state, UpdateState(Failed{"无法启动更新线程: " + reason}));
  updater.check();
  EXPECT_EQ(updater.status().state, UpdateState(Failed{"更新线程已退出"}));
  EXPECT_EQ(updater.start_update(), std::unexpected(std::string("请先检查并等待可用的新版本")));
}

TEST_F(OnlineUpdaterTest, ProductionWorkerThreadCarriesItsName) {
  // Shared with the detached thread, which may still be inside set_value when get() returns.
  auto name = std::make_shared<std::promise<std::string>>();
  std::future<std::string> named = name->get_future();
  production_worker_actions().start_thread(
      [name] { name->set_value(platform::current_thread_name()); });
  EXPECT_EQ(named.get(), "orvo-update-wor");
}

TEST(ManifestUrl, EnvironmentOverridesTheServiceAddress) {
  unsetenv("ORVO_UPDATE_MANIFEST_URL");
  const std::string fallback = manifest_url_from_environment();
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  EXPECT_TRUE(fallback.ends_with("/updates/windows-x64/gpu-nv12-v1-fmp4-no-jpeg.json"));

  setenv("ORVO_UPDATE_MANIFEST_URL", "", 1);
  EXPECT_EQ(manifest_url_from_environment(), "");
  setenv("ORVO_UPDATE_MANIFEST_URL", "https://例え.test/m.json", 1);
  EXPECT_EQ(manifest_url_from_environment(), "https://例え.test/m.json");
  setenv("ORVO_UPDATE_MANIFEST_URL", "https://x/\xff.json", 1);
  EXPECT_EQ(manifest_url_from_environment(), fallback) << "invalid UTF-8 is not used";
  unsetenv("ORVO_UPDATE_MANIFEST_URL");
}

TEST(LastInstallNotice, ReadsTheApplyScriptsResult) {
  const std::string long_message(20000, 'x');
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"success":true,"message":"Update installed successfully"})", std::nullopt},
      {R"({"success":false})", "上次安装未完成: 未知错误。安装日志: 不可用"},
      {R"({"success":false,"message":"Installer exited with code 2","logFile":"C:/l.log"})",
       "上次安装未完成: Installer exited with code 2。安装日志: C:/l.log"},
      {R"({"success":"true","message":7,"logFile":"L"})", "上次安装未完成: 未知错误。安装日志: L"},
      {R"([true])", "上次安装未完成: 未知错误。安装日志: 不可用"},
      {"not json", std::nullopt},
      // Only the first 16384 bytes count: trailing space past them is never seen...
      {R"({"success":false,"message":"m"})" + std::string(20000, ' '),
       "上次安装未完成: m。安装日志: 不可用"},
      // ... and a document cut off there is not JSON.
      {R"({"success":false,"message":")" + long_message + "\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)").substr(0, 60));
    testing::TempDir folder("orvo_notice");
    if (c.file) {
      testing::write_file(
          folder.path() / "last-result.json",
          std::span(reinterpret_cast<const std::uint8_t*>(c.file->data()), c.file->size()));
    }
    EXPECT_EQ(last_install_notice(folder.path()), c.notice);
  }
}

TEST_F(OnlineUpdaterTest, StartShowsTheNoticeOfAFailedInstall) {
  const std::filesystem::path updates = home_.path() / "Orvo" / "updates";
  std::filesystem::create_directories(updates);
  const std::string result = R"({"success":false,"message":"The application did not exit"})";
  testing::write_file(
      updates / "last-result.json",
      std::span(reinterpret_cast<const std::uint8_t*>(result.data()), result.size()));
  OnlineUpdater updater = start_online_updater(world_.actions());
  EXPECT_EQ(
      updater.status().notice,
      std::optional<std::string>("上次安装未完成: The application did not exit。安装日志: 不可用"));
}

// A loopback port that takes connections into its backlog and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(UpdaterExit, ProgramEndsCleanlyWhileTheWorkerIsInsideACheck) {
  SilentListener silent;
  testing::TempDir home("orvo_exit");
  const std::string host(kUpdateHost);
  const auto result = testing::run_program(
      {ORVO_UPDATER_EXIT_PROBE, "--connect-to", "127.0.0.1:" + std::to_string(silent.port())},
      {{"LOCALAPPDATA", home.path().string()},
       {"ORVO_UPDATE_MANIFEST_URL", "https://" + host + "/updates/m.json"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "leaving while checking\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace orvo::updater
