#include "tray/status_notifier.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "icon/icon.h"
#include "platform/thread_name.h"
#include "tray/event_stream.h"
#include "tray/forwarders.h"
#include "tray/tray_menu.h"

namespace orvo::ui {
namespace {

using namespace std::chrono_literals;

// A watcher that does not answer at all is as good as none; the window must not wait long.
constexpr auto kRegistrationTimeout = 3s;
constexpr std::uint32_t kMenuRevision = 1;
constexpr std::int32_t kRootMenuId = 0;
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using ItemProperties = sdbus::Struct<std::int32_t, Properties>;
using MenuEventRecord = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

// Handlers run inside sd-bus's C callbacks, which only sdbus::Error may cross: anything else
// becomes a failed call instead of ending the process.
template <class Body>
auto guarded(Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const sdbus::Error&) {
    throw;
  } catch (const std::exception& error) {
    throw sdbus::Error(kFailed, error.what());
  } catch (...) {
    throw sdbus::Error(kFailed, "unexpected failure");
  }
}

// Menu ids on the bus: 0 is the root, the entries follow from 1 in their order.
const TrayMenuEntry* menu_entry(std::int32_t id) {
  if (id < 1 || id > static_cast<std::int32_t>(kTrayMenu.size())) return nullptr;
  return &kTrayMenu[static_cast<std::size_t>(id - 1)];
}

bool known_menu_id(std::int32_t id) {
  return id == kRootMenuId || menu_entry(id) != nullptr;
}

Properties all_menu_properties(std::int32_t id) {
  Properties properties;
  if (id == kRootMenuId) {
    properties["children-display"] = sdbus::Variant(std::string("submenu"));
    return properties;
  }
  const TrayMenuEntry& entry = *menu_entry(id);
  if (entry.separator()) {
    properties["type"] = sdbus::Variant(std::string("separator"));
  } else {
    properties["label"] = sdbus::Variant(std::string(entry.text));
    properties["enabled"] = sdbus::Variant(true);
  }
  properties["visible"] = sdbus::Variant(true);
  return properties;
}

// The named properties only (all of them when no name is given).
Properties menu_properties(std::int32_t id, const std::vector<std::string>& names) {
  Properties properties = all_menu_properties(id);
  if (names.empty()) return properties;
  Properties chosen;
  for (const std::string& name : names) {
    if (auto found = properties.find(name); found != properties.end()) chosen.insert(*found);
  }
  return chosen;
}

Layout menu_layout(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) {
  std::vector<sdbus::Variant> children;
  if (id == kRootMenuId && depth != 0) {
    for (std::int32_t child = 1; child <= static_cast<std::int32_t>(kTrayMenu.size()); ++child) {
      children.emplace_back(menu_layout(child, depth - 1, names));
    }
  }
  return Layout(id, menu_properties(id, names), std::move(children));
}

class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(std::function<void()> wake_window)
      : channel_(std::move(wake_window)) {}

  ~StatusNotifierTray() override { stop(); }

  TrayChannel& commands() override { return channel_; }
  bool present() const override { return registered_.load() && !loop_ended_.load(); }

  // Connects, takes the name and serves the item and its menu; false when any of it fails.
  bool serve(const std::string& bus_address) {
    try {
      connection_ = bus_address.empty() ? sdbus::createSessionBusConnection()
                                        : sdbus::createSessionBusConnectionWithAddress(bus_address);
      connection_->requestName(status_notifier_name());
      named_ = true;
      menu_ = sdbus::createObject(*connection_, kMenuPath);
      describe_menu(*menu_);
      menu_->finishRegistration();
      item_ = sdbus::createObject(*connection_, kItemPath);
      describe_item(*item_);
      item_->finishRegistration();
      follow_watcher();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Asked before the bus loop runs, so the answer is read on this thread; a watcher that looks
  // at the item first finds its questions waiting for the loop.
  bool register_with_watcher() {
    try {
      watcher_->callMethod("RegisterStatusNotifierItem")
          .onInterface(kWatcherInterface)
          .withTimeout(kRegistrationTimeout)
          .withArguments(status_notifier_name());
      registered_ = true;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool start_threads() {
    try {
      icon_forwarder_ = std::thread([this] {
        run_guarded("orvo-tray-icon", [this] { forward_tray_clicks(icon_events_, channel_); });
      });
      menu_forwarder_ = std::thread([this] {
        run_guarded("orvo-tray-menu", [this] { forward_menu_events(menu_events_, channel_); });
      });
      bus_loop_ = std::thread([this] { run_bus_loop(); });
      return true;
    } catch (const std::exception&) {
      stop();
      return false;
    }
  }

 private:
  template <class Body>
  static void run_guarded(const char* name, Body body) noexcept {
    try {
      platform::set_current_thread_name(name);
      body();
    } catch (...) {
    }
  }

  // Leaving the loop (or losing the bus) ends both event streams, and with them the forwarders.
  void run_bus_loop() noexcept {
    run_guarded("orvo-tray-bus", [this] { connection_->enterEventLoop(); });
    loop_ended_ = true;
    // The icon is gone with the bus; a tray being destroyed wakes nobody.
    if (!stopping_) channel_.wake();
    icon_events_.close();
    menu_events_.close();
  }

  // The icon shows only while a watcher holds it: when the desktop's tray host goes, so does
  // the icon; when a new one comes up (a panel restarted), the item registers with it again.
  void follow_watcher() {
    watcher_ = sdbus::createProxy(*connection_, kWatcherName, kWatcherPath);
    bus_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus_->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& name, const std::string&, const std::string& owner) {
          if (name != kWatcherName) return;
          registered_ = false;
          channel_.wake();
          if (!owner.empty()) register_again();
        });
    bus_->finishRegistration();
  }

  // From the bus loop, which must not wait for the answer it is itself to deliver.
  void register_again() {
    try {
      watcher_->callMethodAsync("RegisterStatusNotifierItem")
          .onInterface(kWatcherInterface)
          .withTimeout(kRegistrationTimeout)
          .withArguments(status_notifier_name())
          .uponReplyInvoke([this](const sdbus::Error* error) {
            registered_ = error == nullptr;
            channel_.wake();
          });
    } catch (const std::exception&) {
    }
  }

  void stop() noexcept {
    stopping_ = true;
    if (bus_loop_.joinable()) {
      try {
        connection_->leaveEventLoop();
      } catch (...) {
      }
      bus_loop_.join();
    }
    icon_events_.close();
    menu_events_.close();
    if (icon_forwarder_.joinable()) icon_forwarder_.join();
    if (menu_forwarder_.joinable()) menu_forwarder_.join();
    release_name();
  }

  // Given back with a reply, so the name is free once the tray is gone; closing the connection
  // alone would free it only whenever the bus gets to it.
  void release_name() noexcept {
    if (!std::exchange(named_, false)) return;
    try {
      connection_->releaseName(status_notifier_name());
    } catch (...) {
    }
  }

  void icon_event(IconEvent event) {
    guarded([&] { icon_events_.push(event); });
  }

  void describe_item(sdbus::IObject& item) {
    const char* const in = kItemInterface;
    const auto text = [](std::string_view value) { return [value] { return std::string(value); }; };
    item.registerProperty("Category").onInterface(in).withGetter(text("ApplicationStatus"));
    item.registerProperty("Id").onInterface(in).withGetter(text("orvo"));
    item.registerProperty("Title").onInterface(in).withGetter(text(kTrayTitle));
    item.registerProperty("Status").onInterface(in).withGetter(text("Active"));
    item.registerProperty("IconName").onInterface(in).withGetter(text(""));
    item.registerProperty("IconThemePath").onInterface(in).withGetter(text(""));
    item.registerProperty("IconPixmap").onInterface(in).withGetter([] {
      return guarded([] {
        return std::vector<Pixmap>{Pixmap(kTrayIconSize, kTrayIconSize, tray_icon_argb())};
      });
    });
    for (const char* name : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
      item.registerProperty(name).onInterface(in).withGetter(text(""));
    }
    for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
      item.registerProperty(name).onInterface(in).withGetter([] { return std::vector<Pixmap>{}; });
    }
    item.registerProperty("ToolTip").onInterface(in).withGetter([] {
      return ToolTip(std::string(), std::vector<Pixmap>{}, std::string(kTrayTooltip),
                     std::string());
    });
    // A left click activates the item; the menu comes from the Menu object.
    item.registerProperty("ItemIsMenu").onInterface(in).withGetter([] { return false; });
    item.registerProperty("Menu").onInterface(in).withGetter(
        [] { return sdbus::ObjectPath(kMenuPath); });

    item.registerMethod("Activate")
        .onInterface(in)
        .withInputParamNames("x", "y")
        .implementedAs([this](std::int32_t, std::int32_t) { icon_event(IconEvent::Activate); });
    item.registerMethod("SecondaryActivate")
        .onInterface(in)
        .withInputParamNames("x", "y")
        .implementedAs(
            [this](std::int32_t, std::int32_t) { icon_event(IconEvent::SecondaryActivate); });
    item.registerMethod("ContextMenu")
        .onInterface(in)
        .withInputParamNames("x", "y")
        .implementedAs([this](std::int32_t, std::int32_t) { icon_event(IconEvent::ContextMenu); });
    item.registerMethod("Scroll")
        .onInterface(in)
        .withInputParamNames("delta", "orientation")
        .implementedAs([this](std::int32_t, const std::string&) { icon_event(IconEvent::Scroll); });

    for (const char* name :
         {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      item.registerSignal(name).onInterface(in);
    }
    item.registerSignal("NewStatus").onInterface(in).withParameters<std::string>("status");
  }

  // A "clicked" event on an entry hands its item id to the menu forwarder; other events (hovered,
  // opened, closed) change nothing here.
  void menu_event(std::int32_t id, const std::string& event_id) {
    if (event_id != "clicked") return;
    if (const TrayMenuEntry* entry = menu_entry(id)) {
      menu_events_.push(MenuEvent{std::string(entry->item_id)});
    }
  }

  void describe_menu(sdbus::IObject& menu) {
    const char* const in = kMenuInterface;
    menu.registerProperty("Version").onInterface(in).withGetter([] { return std::uint32_t{3}; });
    menu.registerProperty("TextDirection").onInterface(in).withGetter([] {
      return std::string("ltr");
    });
    menu.registerProperty("Status").onInterface(in).withGetter(
        [] { return std::string("normal"); });
    menu.registerProperty("IconThemePath").onInterface(in).withGetter([] {
      return std::vector<std::string>{};
    });

    menu.registerMethod("GetLayout")
        .onInterface(in)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs(
            [](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
              return guarded([&] {
                if (!known_menu_id(parent)) throw sdbus::Error(kInvalidArgs, "unknown menu item");
                return std::tuple<std::uint32_t, Layout>(kMenuRevision,
                                                         menu_layout(parent, depth, names));
              });
            });
    menu.registerMethod("GetGroupProperties")
        .onInterface(in)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs(
            [](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
              return guarded([&] {
                std::vector<ItemProperties> found;
                for (const std::int32_t id : ids) {
                  if (known_menu_id(id)) found.emplace_back(id, menu_properties(id, names));
                }
                return found;
              });
            });
    menu.registerMethod("GetProperty")
        .onInterface(in)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([](std::int32_t id, const std::string& name) {
          return guarded([&] {
            if (!known_menu_id(id)) throw sdbus::Error(kInvalidArgs, "unknown menu item");
            Properties properties = all_menu_properties(id);
            const auto found = properties.find(name);
            if (found == properties.end()) throw sdbus::Error(kInvalidArgs, "unknown property");
            return found->second;
          });
        });
    menu.registerMethod("Event")
        .onInterface(in)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](std::int32_t id, const std::string& event_id, const sdbus::Variant&,
                              std::uint32_t) {
          guarded([&] {
            if (!known_menu_id(id)) throw sdbus::Error(kInvalidArgs, "unknown menu item");
            menu_event(id, event_id);
          });
        });
    menu.registerMethod("EventGroup")
        .onInterface(in)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<MenuEventRecord>& events) {
          return guarded([&] {
            std::vector<std::int32_t> unknown;
            for (const MenuEventRecord& event : events) {
              const std::int32_t id = event.get<0>();
              if (!known_menu_id(id)) {
                unknown.push_back(id);
                continue;
              }
              menu_event(id, event.get<1>());
            }
            if (!events.empty() && unknown.size() == events.size()) {
              throw sdbus::Error(kInvalidArgs, "unknown menu items");
            }
            return unknown;
          });
        });
    menu.registerMethod("AboutToShow")
        .onInterface(in)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](std::int32_t id) {
          if (!known_menu_id(id)) throw sdbus::Error(kInvalidArgs, "unknown menu item");
          return false;
        });
    menu.registerMethod("AboutToShowGroup")
        .onInterface(in)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([](const std::vector<std::int32_t>& ids) {
          return guarded([&] {
            std::vector<std::int32_t> unknown;
            for (const std::int32_t id : ids) {
              if (!known_menu_id(id)) unknown.push_back(id);
            }
            return std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>>(
                std::vector<std::int32_t>{}, std::move(unknown));
          });
        });

    menu.registerSignal("ItemsPropertiesUpdated")
        .onInterface(in)
        .withParameters<std::vector<ItemProperties>,
                        std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>(
            "updatedProps", "removedProps");
    menu.registerSignal("LayoutUpdated")
        .onInterface(in)
        .withParameters<std::uint32_t, std::int32_t>("revision", "parent");
    menu.registerSignal("ItemActivationRequested")
        .onInterface(in)
        .withParameters<std::int32_t, std::uint32_t>("id", "timestamp");
  }

  // Declared so that they go in this order: the objects before their connection.
  TrayChannel channel_;
  EventStream<IconEvent> icon_events_;
  EventStream<MenuEvent> menu_events_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> menu_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IProxy> watcher_;
  std::unique_ptr<sdbus::IProxy> bus_;
  std::thread icon_forwarder_;
  std::thread menu_forwarder_;
  std::thread bus_loop_;
  bool named_ = false;
  std::atomic<bool> registered_ = false;
  std::atomic<bool> loop_ended_ = false;
  std::atomic<bool> stopping_ = false;
};

}  // namespace

std::string status_notifier_name() {
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

std::unique_ptr<Tray> create_tray_on_bus(const std::string& bus_address,
                                         std::function<void()> wake_window) {
  try {
    auto tray = std::make_unique<StatusNotifierTray>(std::move(wake_window));
    if (!tray->serve(bus_address)) return nullptr;
    if (!tray->register_with_watcher()) return nullptr;
    if (!tray->start_threads()) return nullptr;
    return tray;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace orvo::ui
