// The desktop's side of a notification-area icon on a test's own bus: a StatusNotifierWatcher
// that items register with, and a tray host that reads an item and its menu and clicks them,
// as a panel would.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::testing {

// The watcher interface served on a connection of its own, its bus loop on a thread of its own.
class TestWatcher {
 public:
  enum class Answer { Accept, Refuse };
  // Throws sdbus::Error when the bus or the watcher's name cannot be had.
  explicit TestWatcher(const std::string& bus_address, Answer answer = Answer::Accept);
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // The service names items registered with, in order (refused ones too).
  std::vector<std::string> registrations() const;
  // At least `count` registrations within `limit`.
  bool wait_for_registrations(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  Answer answer_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> watcher_;
  std::thread loop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable registered_;
  std::vector<std::string> registrations_;
};

using MenuProperties = std::map<std::string, sdbus::Variant>;

struct MenuEntryView {
  std::int32_t id = 0;
  MenuProperties properties;
  std::string text(const char* name) const;
  bool flag(const char* name) const;
  bool has(const char* name) const { return properties.count(name) != 0; }
};

struct MenuView {
  std::uint32_t revision = 0;
  MenuProperties root;
  std::vector<MenuEntryView> entries;
};

// Calls an item's methods and reads its properties from a connection of its own, without a bus
// loop (each call waits for its reply). Every call throws sdbus::Error as the bus answers.
class TrayHost {
 public:
  TrayHost(const std::string& bus_address, std::string item_service);
  const std::string& service() const { return service_; }

  sdbus::Variant item_property(const std::string& name);
  sdbus::Variant menu_property(const std::string& name);
  // The menu object the item's Menu property names.
  std::string menu_path();
  MenuView menu_layout();

  void activate() { point_call("Activate"); }
  void secondary_activate() { point_call("SecondaryActivate"); }
  void context_menu() { point_call("ContextMenu"); }
  void scroll();
  // The menu's Event(id, event, 0, 0); "clicked" is a choice of the entry.
  void menu_event(std::int32_t id, const std::string& event = "clicked");

  bool name_has_owner(const std::string& name);

 private:
  void point_call(const char* method);

  std::string service_;
  std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace orvo::testing
