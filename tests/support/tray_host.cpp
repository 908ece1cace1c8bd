#include "support/tray_host.h"

namespace orvo::testing {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

using Layout = sdbus::Struct<std::int32_t, MenuProperties, std::vector<sdbus::Variant>>;

}  // namespace

TestWatcher::TestWatcher(const std::string& bus_address, Answer answer)
    : answer_(answer), connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)) {
  connection_->requestName(kWatcherName);
  watcher_ = sdbus::createObject(*connection_, kWatcherPath);
  watcher_->registerMethod("RegisterStatusNotifierItem")
      .onInterface(kWatcherName)
      .withInputParamNames("service")
      .implementedAs([this](const std::string& service) {
        {
          std::lock_guard lock(mutex_);
          registrations_.push_back(service);
        }
        registered_.notify_all();
        if (answer_ == Answer::Refuse) {
          throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "refused by the test");
        }
      });
  watcher_->registerMethod("RegisterStatusNotifierHost")
      .onInterface(kWatcherName)
      .withInputParamNames("service")
      .implementedAs([](const std::string&) {});
  watcher_->registerProperty("RegisteredStatusNotifierItems")
      .onInterface(kWatcherName)
      .withGetter([this] { return registrations(); });
  watcher_->registerProperty("IsStatusNotifierHostRegistered")
      .onInterface(kWatcherName)
      .withGetter([] { return true; });
  watcher_->registerProperty("ProtocolVersion").onInterface(kWatcherName).withGetter([] {
    return std::int32_t{0};
  });
  watcher_->finishRegistration();
  loop_ = std::thread([this] {
    try {
      connection_->enterEventLoop();
    } catch (...) {
    }
  });
}

TestWatcher::~TestWatcher() {
  connection_->leaveEventLoop();
  loop_.join();
}

std::vector<std::string> TestWatcher::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

bool TestWatcher::wait_for_registrations(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return registered_.wait_for(lock, limit, [&] { return registrations_.size() >= count; });
}

std::string MenuEntryView::text(const char* name) const {
  const auto found = properties.find(name);
  return found == properties.end() ? std::string() : found->second.get<std::string>();
}

bool MenuEntryView::flag(const char* name) const {
  const auto found = properties.find(name);
  return found != properties.end() && found->second.get<bool>();
}

TrayHost::TrayHost(const std::string& bus_address, std::string item_service)
    : service_(std::move(item_service)),
      connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)) {}

sdbus::Variant TrayHost::item_property(const std::string& name) {
  auto item = sdbus::createProxy(*connection_, service_, kItemPath);
  return item->getProperty(name).onInterface(kItemInterface);
}

std::string TrayHost::menu_path() {
  return item_property("Menu").get<sdbus::ObjectPath>();
}

sdbus::Variant TrayHost::menu_property(const std::string& name) {
  auto menu = sdbus::createProxy(*connection_, service_, menu_path());
  return menu->getProperty(name).onInterface(kMenuInterface);
}

MenuView TrayHost::menu_layout() {
  auto menu = sdbus::createProxy(*connection_, service_, menu_path());
  MenuView view;
  Layout root;
  menu->callMethod("GetLayout")
      .onInterface(kMenuInterface)
      .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(view.revision, root);
  view.root = root.get<1>();
  for (const sdbus::Variant& child : root.get<2>()) {
    const auto entry = child.get<Layout>();
    view.entries.push_back({entry.get<0>(), entry.get<1>()});
  }
  return view;
}

void TrayHost::point_call(const char* method) {
  auto item = sdbus::createProxy(*connection_, service_, kItemPath);
  item->callMethod(method)
      .onInterface(kItemInterface)
      .withArguments(std::int32_t{10}, std::int32_t{20});
}

void TrayHost::scroll() {
  auto item = sdbus::createProxy(*connection_, service_, kItemPath);
  item->callMethod("Scroll")
      .onInterface(kItemInterface)
      .withArguments(std::int32_t{120}, std::string("vertical"));
}

void TrayHost::menu_event(std::int32_t id, const std::string& event) {
  auto menu = sdbus::createProxy(*connection_, service_, menu_path());
  menu->callMethod("Event")
      .onInterface(kMenuInterface)
      .withArguments(id, event, sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
}

bool TrayHost::name_has_owner(const std::string& name) {
  auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  bus->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(name)
      .storeResultsTo(owned);
  return owned;
}

}  // namespace orvo::testing
