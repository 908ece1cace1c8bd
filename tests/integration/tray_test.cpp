// The notification-area icon on a private session bus: a dbus-daemon of each test's own, a test
// watcher that items register with, and a tray host (sdbus-c++ proxies, and gdbus as a peer of
// its own) that reads the item and its menu and clicks them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/process_probe.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/session_bus.h"
#include "support/tray_host.h"
#include "support/xvfb.h"
#include "tray/status_notifier.h"
#include "tray/tray_menu.h"

namespace orvo::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MenuView;
using testing::SessionBus;
using testing::TestWatcher;
using testing::TrayHost;

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

std::size_t tray_threads() {
  std::size_t count = 0;
  for (const std::string& name : testing::thread_names(::getpid())) {
    if (name.starts_with("orvo-tray")) ++count;
  }
  return count;
}

// Polls `done` until it holds; false after a bound generous enough for any machine.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What the tray's threads sent, as the window loop would take it after each wake-up.
class CommandLog {
 public:
  std::function<void()> waker() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++wakes_;
      }
      woken_.notify_all();
    };
  }

  // Everything sent once `count` wake-ups came (or after a limit), taken off the channel.
  std::vector<TrayCommand> wait_for(Tray& tray, std::size_t count) {
    {
      std::unique_lock lock(mutex_);
      woken_.wait_for(lock, 30s, [&] { return wakes_ >= count; });
      wakes_ = 0;
    }
    return tray.commands().take_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::size_t wakes_ = 0;
};

class TrayOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = SessionBus::start();
    if (!bus) ORVO_TOOL_MISSING("no dbus-daemon: " << bus.error());
    bus_.emplace(std::move(*bus));
  }

  std::unique_ptr<Tray> create() { return create_tray_on_bus(bus_->address(), log_.waker()); }
  TrayHost host() { return TrayHost(bus_->address(), status_notifier_name()); }

  std::optional<SessionBus> bus_;
  CommandLog log_;
};

TEST_F(TrayOnBus, ThereIsNoTrayWithoutABusAWatcherOrAnAcceptedRegistration) {
  EXPECT_EQ(create_tray_on_bus("unix:path=/nonexistent/orvo-bus", log_.waker()), nullptr);

  EXPECT_EQ(create(), nullptr) << "no watcher on the bus";
  EXPECT_FALSE(host().name_has_owner(status_notifier_name()));

  TestWatcher refusing(bus_->address(), TestWatcher::Answer::Refuse);
  EXPECT_EQ(create(), nullptr) << "the watcher refused the item";
  EXPECT_THAT(refusing.registrations(), ElementsAre(status_notifier_name()));
  EXPECT_FALSE(host().name_has_owner(status_notifier_name()));
  EXPECT_EQ(tray_threads(), 0u);
}

TEST_F(TrayOnBus, TheItemRegistersWithTheWatcherAndItsPropertiesReadBack) {
  TestWatcher watcher(bus_->address());
  const auto tray = create();
  ASSERT_NE(tray, nullptr);
  EXPECT_THAT(watcher.registrations(), ElementsAre(status_notifier_name()));

  TrayHost host = this->host();
  EXPECT_EQ(host.item_property("Title").get<std::string>(), "Orvo");
  EXPECT_EQ(host.item_property("Status").get<std::string>(), "Active");
  EXPECT_EQ(host.item_property("Category").get<std::string>(), "ApplicationStatus");
  EXPECT_EQ(host.item_property("Id").get<std::string>(), "orvo");
  EXPECT_FALSE(host.item_property("ItemIsMenu").get<bool>()) << "a left click activates";
  const auto tooltip = host.item_property("ToolTip").get<ToolTip>();
  EXPECT_EQ(tooltip.get<2>(), "Orvo");
  EXPECT_EQ(tooltip.get<3>(), "");

  const auto pixmaps = host.item_property("IconPixmap").get<std::vector<Pixmap>>();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].get<0>(), 32);
  EXPECT_EQ(pixmaps[0].get<1>(), 32);
  ASSERT_EQ(pixmaps[0].get<2>().size(), 4096u);
  EXPECT_EQ(pixmaps[0].get<2>(), tray_icon_argb());
  EXPECT_EQ(host.menu_path(), kMenuPath);

  // gdbus, as a host of its own, reads the same.
  const auto title = testing::run_program(
      {"gdbus", "call", "-a", bus_->address(), "-d", status_notifier_name(), "-o", kItemPath, "-m",
       "org.freedesktop.DBus.Properties.Get", kItemInterface, "Title"});
  if (title.status == 127) ORVO_TOOL_MISSING("no gdbus");
  EXPECT_EQ(title.out, "(<'Orvo'>,)\n") << title.err;
}

TEST_F(TrayOnBus, TheMenuHasItsFiveEntriesInOrderAllEnabledWithoutAccelerators) {
  TestWatcher watcher(bus_->address());
  const auto tray = create();
  ASSERT_NE(tray, nullptr);
  TrayHost host = this->host();
  EXPECT_EQ(host.menu_property("Version").get<std::uint32_t>(), 3u);

  const MenuView menu = host.menu_layout();
  EXPECT_EQ(menu.root.at("children-display").get<std::string>(), "submenu");
  struct Expected {
    const char* label;
    bool separator;
  };
  const Expected expected[] = {
      {"打开 Orvo", false}, {"开始 / 停止共享", false}, {"复制本机地址", false}, {"", true},
      {"退出", false},
  };
  ASSERT_EQ(menu.entries.size(), std::size(expected));
  for (std::size_t i = 0; i < menu.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& entry = menu.entries[i];
    EXPECT_TRUE(entry.flag("visible"));
    EXPECT_FALSE(entry.has("shortcut"));
    if (expected[i].separator) {
      EXPECT_EQ(entry.text("type"), "separator");
      EXPECT_FALSE(entry.has("label"));
      continue;
    }
    EXPECT_EQ(entry.text("label"), expected[i].label);
    EXPECT_TRUE(entry.flag("enabled"));
    EXPECT_FALSE(entry.has("type") && entry.text("type") != "standard");
    EXPECT_EQ(entry.text("label").find('_'), std::string::npos) << "no access key";
  }

  // The same layout through gdbus: the labels in order, then the separator before the last.
  const auto layout = testing::run_program(
      {"gdbus", "call", "-a", bus_->address(), "-d", status_notifier_name(), "-o", kMenuPath, "-m",
       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  if (layout.status == 127) ORVO_TOOL_MISSING("no gdbus");
  ASSERT_EQ(layout.status, 0) << layout.err;
  std::size_t at = 0;
  for (const char* label :
       {"'打开 Orvo'", "'开始 / 停止共享'", "'复制本机地址'", "'separator'", "'退出'"}) {
    at = layout.out.find(label, at);
    ASSERT_NE(at, std::string::npos) << label << " in " << layout.out;
  }
}

TEST_F(TrayOnBus, OnlyActivatingTheIconSendsShow) {
  TestWatcher watcher(bus_->address());
  const auto tray = create();
  ASSERT_NE(tray, nullptr);
  TrayHost host = this->host();
  // Events on one stream arrive in order: the Show of the last call closes the others' window.
  host.secondary_activate();
  host.context_menu();
  host.scroll();
  host.activate();
  EXPECT_THAT(log_.wait_for(*tray, 1), ElementsAre(TrayCommand::Show));
  host.activate();
  EXPECT_THAT(log_.wait_for(*tray, 1), ElementsAre(TrayCommand::Show)) << "again, harmlessly";
}

TEST_F(TrayOnBus, EachMenuEntryGivesItsCommand) {
  TestWatcher watcher(bus_->address());
  const auto tray = create();
  ASSERT_NE(tray, nullptr);
  TrayHost host = this->host();
  struct Case {
    std::int32_t id;
    TrayCommand command;
  };
  for (const Case& c : {Case{1, TrayCommand::Show}, Case{2, TrayCommand::Toggle},
                        Case{3, TrayCommand::CopyAddr}, Case{5, TrayCommand::Quit}}) {
    host.menu_event(c.id);
    EXPECT_THAT(log_.wait_for(*tray, 1), ElementsAre(c.command)) << c.id;
  }
  // The separator, and events that are no choice, send nothing before the next choice.
  host.menu_event(4);
  host.menu_event(5, "hovered");
  host.menu_event(1, "opened");
  host.menu_event(2);
  EXPECT_THAT(log_.wait_for(*tray, 1), ElementsAre(TrayCommand::Toggle));
  EXPECT_THROW(host.menu_event(9), sdbus::Error) << "no such entry";
  EXPECT_THAT(tray->commands().take_all(), IsEmpty());
}

TEST_F(TrayOnBus, DestroyingTheTrayJoinsItsThreadsAndLeavesTheName) {
  TestWatcher watcher(bus_->address());
  auto tray = create();
  ASSERT_NE(tray, nullptr);
  // Each thread names itself as it starts.
  std::multiset<std::string> names;
  eventually([] { return tray_threads() >= 3; });
  names = testing::thread_names(::getpid());
  EXPECT_EQ(names.count("orvo-tray-icon"), 1u);
  EXPECT_EQ(names.count("orvo-tray-menu"), 1u);
  EXPECT_EQ(names.count("orvo-tray-bus"), 1u);
  TrayHost host = this->host();
  EXPECT_TRUE(host.name_has_owner(status_notifier_name()));

  tray.reset();
  EXPECT_EQ(tray_threads(), 0u) << "joined before the tray went";
  EXPECT_FALSE(host.name_has_owner(status_notifier_name()));

  // A second tray in the same process takes the name again.
  tray = create();
  ASSERT_NE(tray, nullptr);
  host.activate();
  EXPECT_THAT(log_.wait_for(*tray, 1), ElementsAre(TrayCommand::Show));
}

TEST_F(TrayOnBus, TheIconFollowsTheDesktopsWatcherAndRegistersWithANewOne) {
  auto watcher = std::make_unique<TestWatcher>(bus_->address());
  auto tray = create();
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(tray->present());

  watcher.reset();  // the panel holding the icons goes away
  eventually([&] { return !tray->present(); });
  EXPECT_FALSE(tray->present());

  TestWatcher restarted(bus_->address());
  EXPECT_TRUE(restarted.wait_for_registrations(1, 30s));
  EXPECT_THAT(restarted.registrations(), ElementsAre(status_notifier_name()));
  eventually([&] { return tray->present(); });
  EXPECT_TRUE(tray->present());
}

TEST_F(TrayOnBus, LosingTheBusEndsTheTraysThreadsQuietly) {
  auto watcher = std::make_unique<TestWatcher>(bus_->address());
  auto tray = create();
  ASSERT_NE(tray, nullptr);
  watcher.reset();
  bus_.reset();  // kills the daemon under the tray
  eventually([] { return tray_threads() == 0; });
  EXPECT_EQ(tray_threads(), 0u) << "the bus loop and both forwarders ended";
  EXPECT_FALSE(tray->present());
  tray.reset();
}

}  // namespace
}  // namespace orvo::ui
