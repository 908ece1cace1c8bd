// Input records injected through XTest into real Xvfb servers, observed by an X client of the
// test (a window over the whole screen that logs the events it gets) and by xdotool.
#include "platform/x11_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/desktop_service.h"
#include "desktop/input_requests.h"
#include "support/client_keymap.h"
#include "support/desktop_on_display.h"
#include "support/desktop_requests.h"
#include "support/xvfb.h"

namespace orvo::platform::input {
namespace {

using orvo::testing::Point;
using orvo::testing::pointer_location;
using orvo::testing::run_command;
using orvo::testing::XvfbServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Generous: the waits end as soon as their condition holds, the limit only catches hangs.
constexpr auto kPatience = 10s;

// ---------------------------------------------------------------------------------------------
// Records

InputRecord move_to(std::int32_t x, std::int32_t y) {
  return InputRecord::of(MouseInput{.dx = x, .dy = y, .flags = kMouseMove | kMouseAbsolute});
}
InputRecord button_at(std::int32_t x, std::int32_t y, std::uint32_t button_flag) {
  return InputRecord::of(
      MouseInput{.dx = x, .dy = y, .flags = kMouseMove | kMouseAbsolute | button_flag});
}
InputRecord button_alone(std::uint32_t button_flag) {
  return InputRecord::of(MouseInput{.flags = button_flag});
}
InputRecord wheel(std::int32_t amount) {
  return InputRecord::of(
      MouseInput{.mouse_data = static_cast<std::uint32_t>(amount), .flags = kMouseWheel});
}
InputRecord horizontal_wheel(std::int32_t amount) {
  return InputRecord::of(
      MouseInput{.mouse_data = static_cast<std::uint32_t>(amount), .flags = kMouseHorizontalWheel});
}
InputRecord scan_key(std::uint16_t scan, bool extended, bool up) {
  return InputRecord::of(KeyboardInput{
      .scan = scan, .flags = kKeyScancode | (extended ? kKeyExtended : 0u) | (up ? kKeyUp : 0u)});
}
std::vector<InputRecord> stroke(std::uint16_t scan, bool extended = false) {
  return {scan_key(scan, extended, false), scan_key(scan, extended, true)};
}
InputRecord unicode_unit(char16_t unit, bool up) {
  return InputRecord::of(KeyboardInput{.scan = unit, .flags = kKeyUnicode | (up ? kKeyUp : 0u)});
}
// Every UTF-16 unit down, then up, as the host types text.
std::vector<InputRecord> text(std::u16string_view units) {
  std::vector<InputRecord> records;
  for (const char16_t unit : units) {
    records.push_back(unicode_unit(unit, false));
    records.push_back(unicode_unit(unit, true));
  }
  return records;
}
std::vector<InputRecord> joined(std::initializer_list<std::vector<InputRecord>> parts) {
  std::vector<InputRecord> all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

constexpr std::uint16_t kScanA = 0x1E;
constexpr std::uint16_t kScanShiftLeft = 0x2A;

// The keysym X gives a character: Latin-1 as it is, everything else by code point.
std::uint32_t keysym_of_character(char32_t character) {
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) {
    return character;
  }
  return 0x01000000 | character;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The observing client

struct SeenEvent {
  std::uint8_t type = 0;     // XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE
  std::uint8_t detail = 0;   // keycode or button
  std::uint32_t keysym = 0;  // keys: as the client's keyboard mapping translates them
  std::uint16_t state = 0;   // modifiers and buttons before the event
  std::int16_t root_x = 0;
  std::int16_t root_y = 0;

  bool is_key() const { return type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE; }
  bool is_press() const { return type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS; }
  // "key 0x61 down", "button 4 up".
  std::string text() const {
    return (is_key() ? "key " + hex(keysym) : "button " + std::to_string(detail)) +
           (is_press() ? " down" : " up");
  }
};

std::vector<std::string> texts(const std::vector<SeenEvent>& events) {
  std::vector<std::string> out;
  for (const SeenEvent& event : events)
    out.push_back(event.text());
  return out;
}

// The keysyms of the key presses, in order.
std::vector<std::uint32_t> typed(const std::vector<SeenEvent>& events) {
  std::vector<std::uint32_t> out;
  for (const SeenEvent& event : events) {
    if (event.type == XCB_KEY_PRESS) out.push_back(event.keysym);
  }
  return out;
}

using testing::ClientKeymap;

// A window over the whole screen with the input focus, logging the key and button events it
// gets on a thread of its own. It re-reads the keyboard mapping on every MappingNotify.
class EventWindow {
 public:
  static std::expected<std::unique_ptr<EventWindow>, std::string> open(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    std::unique_ptr<EventWindow> window(new EventWindow(connection));
    if (xcb_connection_has_error(connection)) return std::unexpected("cannot connect");
    if (auto created = window->create(); !created) return std::unexpected(created.error());
    window->thread_ = std::thread([w = window.get()] { w->run(); });
    return window;
  }

  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;
  ~EventWindow() {
    if (thread_.joinable()) {
      send_marker(kStop);
      thread_.join();
    }
    xcb_disconnect(connection_);
  }

  // The events since the last call. The window sends itself a marker through the server: the
  // events of requests the server handled before (send_input waits for that) come before it.
  std::vector<SeenEvent> observe() {
    const std::uint32_t marker = ++markers_sent_;
    send_marker(marker);
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, kPatience, [&] { return marker_seen_ >= marker || finished_; })) {
      ADD_FAILURE() << "the marker did not come back";
    }
    std::vector<SeenEvent> events(log_.begin(), log_.begin() + before_marker_);
    log_.erase(log_.begin(), log_.begin() + before_marker_);
    before_marker_ = 0;
    return events;
  }

 private:
  static constexpr std::uint32_t kStop = 0;

  explicit EventWindow(xcb_connection_t* connection) : connection_(connection) {}

  std::expected<void, std::string> create() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ =
        testing::map_test_window(connection_,
                                 XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                 screen->width_in_pixels, screen->height_in_pixels);
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_set_input_focus_checked(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_,
                                                 XCB_CURRENT_TIME));
    if (error != nullptr) {
      std::free(error);
      return std::unexpected("cannot focus the window");
    }
    if (!keymap_.read(connection_)) return std::unexpected("cannot read the keyboard mapping");
    return {};
  }

  void send_marker(std::uint32_t value) { testing::send_marker_event(connection_, window_, value); }

  void run() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      const bool go_on = handle(*event);
      std::free(event);
      if (!go_on) break;
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    arrived_.notify_all();
  }

  bool handle(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7F) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
        log({key.response_type, key.detail, keymap_.translate(key.detail, key.state), key.state,
             key.root_x, key.root_y});
        return true;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        const auto& button = reinterpret_cast<const xcb_button_press_event_t&>(event);
        log({button.response_type, button.detail, 0, button.state, button.root_x, button.root_y});
        return true;
      }
      case XCB_MAPPING_NOTIFY: {
        const auto& mapping = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
        if (mapping.request == XCB_MAPPING_KEYBOARD) keymap_.read(connection_);
        return true;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
        const std::uint32_t marker = message.data.data32[0];
        if (marker == kStop) return false;
        std::lock_guard lock(mutex_);
        marker_seen_ = marker;
        before_marker_ = log_.size();
        arrived_.notify_all();
        return true;
      }
      default:
        return true;
    }
  }

  void log(SeenEvent event) {
    event.type &= 0x7F;
    std::lock_guard lock(mutex_);
    log_.push_back(event);
  }

  xcb_connection_t* connection_;
  xcb_window_t window_ = XCB_NONE;
  ClientKeymap keymap_;  // the event thread's
  std::thread thread_;
  std::uint32_t markers_sent_ = 0;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SeenEvent> log_;
  std::size_t before_marker_ = 0;
  std::uint32_t marker_seen_ = 0;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// Peers

// Keycodes without any keysym, as xmodmap lists them.
int free_keycodes(const XvfbServer& server) {
  const auto result = run_command({"xmodmap", "-pke"}, server.display());
  int count = 0;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_last_not_of(' ') == line.find('=')) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Fixtures

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = XvfbServer::start({.width = 1280, .height = 720});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    injector_ = make_x11_input_injector({.display = server_->display()});
  }

  std::uint32_t send(const std::vector<InputRecord>& records) {
    return injector_->send_input(records);
  }
  // Sends and expects every record to go through.
  void send_all(const std::vector<InputRecord>& records) {
    EXPECT_EQ(send(records), records.size());
  }

  std::optional<XvfbServer> server_;
  std::shared_ptr<InputInjector> injector_;
};

class X11InputObserved : public X11InputTest {
 protected:
  void SetUp() override {
    X11InputTest::SetUp();
    if (HasFatalFailure()) return;
    auto window = EventWindow::open(server_->display());
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
  }
  void TearDown() override { window_.reset(); }

  std::vector<SeenEvent> observe() { return window_->observe(); }

  std::unique_ptr<EventWindow> window_;
};

// ---------------------------------------------------------------------------------------------
// Pointer

TEST_F(X11InputTest, AbsoluteCoordinatesSpanThePrimaryMonitor) {
  struct Case {
    std::int32_t x, y;
    Point pixel;
  };
  const Case cases[] = {
      {0, 0, {0, 0}},
      {65535, 65535, {1279, 719}},
      {32768, 32768, {640, 360}},
      {65535, 0, {1279, 0}},
      {0, 65535, {0, 719}},
      {16384, 49152, {320, 540}},
      {65484, 65444, {1278, 718}},  // x * 1280 / 65536 is 1278.98: not rounded, not / 65535
      {-500, 70000, {0, 719}},      // beyond the range: the server keeps the pointer on the screen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    send_all({move_to(c.x, c.y)});
    EXPECT_EQ(pointer_location(*server_), c.pixel);
  }
}

TEST_F(X11InputTest, RelativeMovesGoByPixels) {
  send_all({move_to(32768, 32768)});
  send_all({InputRecord::of(MouseInput{.dx = 15, .dy = -40, .flags = kMouseMove})});
  EXPECT_EQ(pointer_location(*server_), (Point{655, 320}));
}

TEST_F(X11InputTest, ThePrimaryMonitorIsTheOneAtTheOriginAsItIsNow) {
  send_all({move_to(65535, 65535)});
  EXPECT_EQ(pointer_location(*server_), (Point{1279, 719}));

  // Two monitors side by side, the one at the origin listed second.
  ASSERT_EQ(run_command({"xrandr", "--setmonitor", "right", "640/169x720/190+640+0", "none"},
                        server_->display())
                .status,
            0);
  ASSERT_EQ(run_command({"xrandr", "--setmonitor", "left", "640/169x720/190+0+0", "screen"},
                        server_->display())
                .status,
            0);
  send_all({move_to(65535, 65535)});
  EXPECT_EQ(pointer_location(*server_), (Point{639, 719}));
  send_all({move_to(32768, 32768)});
  EXPECT_EQ(pointer_location(*server_), (Point{320, 360}));
}

TEST_F(X11InputObserved, ButtonsPressWhereTheirRecordPutsThePointer) {
  send_all({button_at(16384, 16384, kMouseLeftDown)});
  send_all({button_at(49152, 49152, kMouseLeftUp)});
  send_all({button_at(32768, 32768, kMouseRightDown), button_at(32768, 32768, kMouseRightUp)});
  send_all({button_at(0, 65535, kMouseMiddleDown), button_at(0, 65535, kMouseMiddleUp)});
  const auto events = observe();
  ASSERT_THAT(texts(events), ElementsAre("button 1 down", "button 1 up", "button 3 down",
                                         "button 3 up", "button 2 down", "button 2 up"));
  const std::vector<Point> at{{320, 180}, {960, 540}, {640, 360}, {640, 360}, {0, 719}, {0, 719}};
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ((Point{events[i].root_x, events[i].root_y}), at[i]) << events[i].text();
  }
}

TEST_F(X11InputObserved, AButtonRecordWithoutPositionActsWhereThePointerIs) {
  send_all({move_to(65535, 0)});
  send_all({button_alone(kMouseRightDown)});
  send_all({button_alone(kMouseRightUp)});
  send_all({button_at(0, 0, kMouseLeftDown), button_alone(kMouseLeftUp)});
  const auto events = observe();
  ASSERT_THAT(texts(events),
              ElementsAre("button 3 down", "button 3 up", "button 1 down", "button 1 up"));
  EXPECT_EQ((Point{events[0].root_x, events[0].root_y}), (Point{1279, 0}));
  EXPECT_EQ((Point{events[1].root_x, events[1].root_y}), (Point{1279, 0}));
  EXPECT_EQ((Point{events[3].root_x, events[3].root_y}), (Point{0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Wheel

TEST_F(X11InputObserved, TheWheelClicksOncePerWholeNotchAndKeepsTheRest) {
  struct Step {
    std::vector<InputRecord> records;
    std::vector<std::string> clicks;  // the buttons pressed, each also released
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two notches at once", {{{wheel(240)}, {"4", "4"}}}},
      {"halves wait for each other", {{{wheel(60)}, {}}, {{wheel(60)}, {"4"}}}},
      {"the rest carries over", {{{wheel(200)}, {"4"}}, {{wheel(40)}, {"4"}}}},
      {"towards the user", {{{wheel(-120)}, {"5"}}, {{wheel(-60)}, {}}, {{wheel(60)}, {}}}},
      {"horizontal",
       {{{horizontal_wheel(120)}, {"7"}}, {{horizontal_wheel(-360)}, {"6", "6", "6"}}}},
      {"axes keep their own rest",
       {{{wheel(60), horizontal_wheel(60)}, {}},
        {{wheel(60)}, {"4"}},
        {{horizontal_wheel(-60)}, {}}}},
      {"both axes in one call", {{{wheel(120), horizontal_wheel(-120)}, {"4", "6"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh injector starts without a rest.
    injector_ = make_x11_input_injector({.display = server_->display()});
    for (const Step& step : c.steps) {
      send_all(step.records);
      std::vector<std::string> expected;
      for (const std::string& button : step.clicks) {
        expected.push_back("button " + button + " down");
        expected.push_back("button " + button + " up");
      }
      EXPECT_EQ(texts(observe()), expected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Keys

struct KeyCase {
  const char* name;
  std::uint16_t scan;
  bool extended;
  std::uint32_t keysym;  // with the default US layout
};

// The keys a viewer can press, and a few more of the full keyboard.
constexpr KeyCase kKeys[] = {
    {"KeyA", 0x1E, false, 'a'},
    {"KeyB", 0x30, false, 'b'},
    {"KeyC", 0x2E, false, 'c'},
    {"KeyD", 0x20, false, 'd'},
    {"KeyE", 0x12, false, 'e'},
    {"KeyF", 0x21, false, 'f'},
    {"KeyG", 0x22, false, 'g'},
    {"KeyH", 0x23, false, 'h'},
    {"KeyI", 0x17, false, 'i'},
    {"KeyJ", 0x24, false, 'j'},
    {"KeyK", 0x25, false, 'k'},
    {"KeyL", 0x26, false, 'l'},
    {"KeyM", 0x32, false, 'm'},
    {"KeyN", 0x31, false, 'n'},
    {"KeyO", 0x18, false, 'o'},
    {"KeyP", 0x19, false, 'p'},
    {"KeyQ", 0x10, false, 'q'},
    {"KeyR", 0x13, false, 'r'},
    {"KeyS", 0x1F, false, 's'},
    {"KeyT", 0x14, false, 't'},
    {"KeyU", 0x16, false, 'u'},
    {"KeyV", 0x2F, false, 'v'},
    {"KeyW", 0x11, false, 'w'},
    {"KeyX", 0x2D, false, 'x'},
    {"KeyY", 0x15, false, 'y'},
    {"KeyZ", 0x2C, false, 'z'},
    {"Digit1", 0x02, false, '1'},
    {"Digit2", 0x03, false, '2'},
    {"Digit3", 0x04, false, '3'},
    {"Digit4", 0x05, false, '4'},
    {"Digit5", 0x06, false, '5'},
    {"Digit6", 0x07, false, '6'},
    {"Digit7", 0x08, false, '7'},
    {"Digit8", 0x09, false, '8'},
    {"Digit9", 0x0A, false, '9'},
    {"Digit0", 0x0B, false, '0'},
    {"Enter", 0x1C, false, 0xff0d},
    {"Escape", 0x01, false, 0xff1b},
    {"Backspace", 0x0E, false, 0xff08},
    {"Tab", 0x0F, false, 0xff09},
    {"Space", 0x39, false, ' '},
    {"Minus", 0x0C, false, '-'},
    {"Equal", 0x0D, false, '='},
    {"BracketLeft", 0x1A, false, '['},
    {"BracketRight", 0x1B, false, ']'},
    {"Backslash", 0x2B, false, '\\'},
    {"Semicolon", 0x27, false, ';'},
    {"Quote", 0x28, false, '\''},
    {"Backquote", 0x29, false, '`'},
    {"Comma", 0x33, false, ','},
    {"Period", 0x34, false, '.'},
    {"Slash", 0x35, false, '/'},
    {"ArrowLeft", 0x4B, true, 0xff51},
    {"ArrowRight", 0x4D, true, 0xff53},
    {"ArrowUp", 0x48, true, 0xff52},
    {"ArrowDown", 0x50, true, 0xff54},
    {"Home", 0x47, true, 0xff50},
    {"End", 0x4F, true, 0xff57},
    {"PageUp", 0x49, true, 0xff55},
    {"PageDown", 0x51, true, 0xff56},
    {"Delete", 0x53, true, 0xffff},
    {"ShiftLeft", 0x2A, false, 0xffe1},
    {"ShiftRight", 0x36, false, 0xffe2},
    {"ControlLeft", 0x1D, false, 0xffe3},
    {"ControlRight", 0x1D, true, 0xffe4},
    {"AltLeft", 0x38, false, 0xffe9},
    {"AltRight", 0x38, true, 0xffea},
    {"MetaLeft", 0x5B, true, 0xffeb},
    {"MetaRight", 0x5C, true, 0xffec},
    {"F1", 0x3B, false, 0xffbe},
    {"F2", 0x3C, false, 0xffbf},
    {"F3", 0x3D, false, 0xffc0},
    {"F4", 0x3E, false, 0xffc1},
    {"F5", 0x3F, false, 0xffc2},
    {"F6", 0x40, false, 0xffc3},
    {"F7", 0x41, false, 0xffc4},
    {"F8", 0x42, false, 0xffc5},
    {"F9", 0x43, false, 0xffc6},
    {"F10", 0x44, false, 0xffc7},
    {"F11", 0x57, false, 0xffc8},
    {"F12", 0x58, false, 0xffc9},
    // Without the extended flag the navigation keys are the keypad's (Num Lock is off).
    {"Numpad7", 0x47, false, 0xff95},
    {"NumpadDecimal", 0x53, false, 0xff9f},
    {"NumpadEnter", 0x1C, true, 0xff8d},
    {"Insert", 0x52, true, 0xff63},
    {"ContextMenu", 0x5D, true, 0xff67},
    {"IntlBackslash", 0x56, false, '<'},
    // The extended flag also comes as the E0 prefix in the scan code.
    {"ArrowLeft as E04B", 0xE04B, false, 0xff51},
};

TEST_F(X11InputObserved, EveryKeyArrivesAsItsKeysym) {
  std::vector<InputRecord> records;
  for (const KeyCase& key : kKeys) {
    const auto both = stroke(key.scan, key.extended);
    records.insert(records.end(), both.begin(), both.end());
  }
  send_all(records);
  const auto events = observe();
  ASSERT_EQ(events.size(), records.size());
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const KeyCase& key = kKeys[i];
    EXPECT_EQ(events[2 * i].text(), "key " + hex(key.keysym) + " down") << key.name;
    EXPECT_EQ(events[2 * i + 1].text(), "key " + hex(key.keysym) + " up") << key.name;
  }
}

TEST_F(X11InputObserved, ModifiersApplyToTheKeysPressedWhileTheyAreDown) {
  send_all({scan_key(kScanShiftLeft, false, false)});
  send_all(stroke(kScanA));
  send_all({scan_key(kScanShiftLeft, false, true)});
  send_all(stroke(kScanA));
  const auto events = observe();
  EXPECT_THAT(texts(events), ElementsAre("key 0xffe1 down", "key 0x41 down", "key 0x41 up",
                                         "key 0xffe1 up", "key 0x61 down", "key 0x61 up"));
}

TEST_F(X11InputObserved, ARecordThatCannotBeInjectedEndsTheCall) {
  struct Case {
    const char* name;
    InputRecord refused;
  };
  const Case cases[] = {
      {"a scan code of no key", scan_key(0x7F, false, false)},
      {"an extended scan code of no key", scan_key(0x10, true, false)},
      {"a virtual-key record", InputRecord::of(KeyboardInput{.virtual_key = 0x41})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send({scan_key(kScanA, false, false), c.refused, scan_key(kScanA, false, true)}), 1u);
    // The records after the refused one were not sent.
    EXPECT_THAT(texts(observe()), ElementsAre("key 0x61 down"));
    send_all({scan_key(kScanA, false, true)});
    EXPECT_THAT(texts(observe()), ElementsAre("key 0x61 up"));
  }
}

// ---------------------------------------------------------------------------------------------
// Text

TEST_F(X11InputObserved, TypedCharactersArriveAsTheirKeysyms) {
  // A, é, 中 and U+1F600 as a surrogate pair, split between two calls in two places.
  const std::vector<InputRecord> records = text(u"Aé中\U0001F600");
  ASSERT_EQ(records.size(), 10u);
  for (const std::size_t split : {7u, 8u}) {  // after the high surrogate's down, after its up
    SCOPED_TRACE("split after record " + std::to_string(split));
    send_all({records.begin(), records.begin() + split});
    send_all({records.begin() + split, records.end()});
    const auto events = observe();
    EXPECT_THAT(typed(events), ElementsAre(0x41, 0xe9, 0x01004e2d, 0x0101f600));
    // Each character is a press and a release of the same key.
    ASSERT_EQ(events.size(), 8u);
    for (std::size_t i = 0; i < events.size(); i += 2) {
      EXPECT_EQ(events[i + 1].type, XCB_KEY_RELEASE);
      EXPECT_EQ(events[i + 1].detail, events[i].detail);
      EXPECT_EQ(events[i + 1].keysym, events[i].keysym);
    }
  }
}

TEST_F(X11InputObserved, SurrogatesWithoutTheirPartnerAreDropped) {
  struct Case {
    const char* name;
    std::u16string units;
    std::vector<std::uint32_t> keysyms;
  };
  const Case cases[] = {
      {"a low surrogate alone", u"\xDE00x", {'x'}},
      {"a high surrogate followed by a letter", u"\xD83Dy", {'y'}},
      {"a high surrogate replaced by another", u"\xD83C\xD83D\xDE00", {0x0101f600}},
      {"a high surrogate at the very end", u"z\xD83D", {'z'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = text(c.units);
    EXPECT_EQ(send(records), records.size());
    EXPECT_EQ(typed(observe()), c.keysyms);
  }
  // The pending high surrogate at the end was dropped by the next character.
  send_all(text(u"q"));
  EXPECT_THAT(typed(observe()), ElementsAre('q'));
}

TEST_F(X11InputObserved, LineBreaksTabsAndBackspacesAreTheirKeys) {
  send_all(text(u"a\tb\r\nc\nd\be\rf"));
  EXPECT_THAT(typed(observe()),
              ElementsAre('a', 0xff09, 'b', 0xff0d, 'c', 0xff0d, 'd', 0xff08, 'e', 0xff0d, 'f'));
}

TEST_F(X11InputObserved, TypedTextKeepsItsCaseWhileShiftIsDown) {
  send_all({scan_key(kScanShiftLeft, false, false)});
  send_all(text(u"aÉé1"));
  send_all({scan_key(kScanShiftLeft, false, true)});
  send_all(text(u"A"));
  EXPECT_THAT(typed(observe()), ElementsAre(0xffe1, 'a', 0xc9, 0xe9, '1', 'A'));
}

TEST_F(X11InputObserved, LongTextWithManyDifferentCharactersArrivesInOrder) {
  const std::u32string characters =
      U"Grüße aus 北京 und Zürich! ¿Qué tal? Ωμέγα ☃ naïve café 😀🎉 ÆØÅ ß €100 — ok.";
  std::u16string units;
  for (const char32_t c : characters) {
    if (c > 0xFFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  // In calls of 64 records, as the host sends them.
  const auto records = text(units);
  for (std::size_t start = 0; start < records.size(); start += 64) {
    const std::size_t end = std::min(records.size(), start + 64);
    send_all({records.begin() + start, records.begin() + end});
  }
  std::vector<std::uint32_t> expected;
  for (const char32_t c : characters)
    expected.push_back(keysym_of_character(c));
  EXPECT_THAT(typed(observe()), ::testing::ElementsAreArray(expected));
}

// Distinct characters, none on the keyboard: each needs a keycode mapped to it.
std::u16string distinct_cjk(std::size_t count, char16_t first = u'\u4E00') {
  std::u16string units;
  for (std::size_t i = 0; i < count; ++i)
    units.push_back(static_cast<char16_t>(first + i));
  return units;
}

// Sends the records in calls of 64, as the host does.
void send_in_host_calls(InputInjector& injector, const std::vector<InputRecord>& records) {
  for (std::size_t start = 0; start < records.size(); start += 64) {
    const std::size_t end = std::min(records.size(), start + 64);
    EXPECT_EQ(injector.send_input(std::span(records).subspan(start, end - start)), end - start);
  }
}

// The events of one keycode, and those of all others, from `earlier` on through `later`.
std::pair<std::vector<SeenEvent>, std::vector<SeenEvent>> split_by_keycode(
    const std::vector<SeenEvent>& earlier, const std::vector<SeenEvent>& later,
    std::uint8_t keycode) {
  std::pair<std::vector<SeenEvent>, std::vector<SeenEvent>> parts;
  for (const auto* events : {&earlier, &later}) {
    for (const SeenEvent& event : *events)
      (event.detail == keycode ? parts.first : parts.second).push_back(event);
  }
  return parts;
}

// A held key may repeat while it is down; what counts is that it is first pressed, last released
// and reads as its character all along.
void expect_held_then_released(const std::vector<SeenEvent>& events, std::uint32_t keysym) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, XCB_KEY_PRESS);
  EXPECT_EQ(events.back().type, XCB_KEY_RELEASE);
  for (const SeenEvent& event : events)
    EXPECT_EQ(event.keysym, keysym) << event.text();
}

TEST_F(X11InputObserved, ATextKeyIsHeldUntilItsKeyUpAndKeepsItsCharacterMeanwhile) {
  send_all({unicode_unit(u'\u4E2D', false)});
  const auto pressed = observe();
  ASSERT_THAT(texts(pressed), ElementsAre("key 0x1004e2d down"));
  // More characters than spare keycodes: every other keycode is remapped meanwhile.
  const std::u16string others = distinct_cjk(24, u'\u5000');
  send_in_host_calls(*injector_, text(others));
  send_all({unicode_unit(u'\u4E2D', true)});
  const auto [held, rest] = split_by_keycode(pressed, observe(), pressed.front().detail);
  expect_held_then_released(held, 0x01004e2d);
  std::vector<std::uint32_t> expected;
  for (const char16_t unit : others)
    expected.push_back(keysym_of_character(unit));
  EXPECT_EQ(typed(rest), expected);
}

// The keycodes the X server has down now.
std::vector<int> keys_down(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  std::vector<int> down;
  if (xcb_query_keymap_reply_t* reply =
          xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr)) {
    for (int keycode = 0; keycode < 256; ++keycode) {
      if (reply->keys[keycode / 8] & (1 << (keycode % 8))) down.push_back(keycode);
    }
    std::free(reply);
  }
  xcb_disconnect(connection);
  return down;
}

// Hands to the X server what the recording fake lets through, so that a refusal of part of a
// call leaves on the server exactly what it would leave on the system.
class PartlyRefusing final : public InputInjector {
 public:
  explicit PartlyRefusing(InputInjector& server) : server_(server) {}
  std::uint32_t send_input(std::span<const InputRecord> records) override {
    const std::uint32_t let_through = recorder.send_input(records);
    return server_.send_input(records.first(let_through));
  }
  RecordingInjector recorder;

 private:
  InputInjector& server_;
};

TEST_F(X11InputObserved, ATextKeyLeftDownByARefusedCallIsReleasedByTheRetriedKeyUp) {
  struct Case {
    const char* name;
    std::function<void(desktop::HeldInputs&, InputInjector&)> retry;
  };
  const Case cases[] = {
      {"at the next input",
       [](desktop::HeldInputs& held, InputInjector& injector) {
         EXPECT_TRUE(desktop::handle_input_request("pointer", {{"x", 0.5}}, held, injector));
       }},
      {"at a release",
       [](desktop::HeldInputs& held, InputInjector& injector) {
         desktop::release_held_inputs(held, injector);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartlyRefusing injector(*injector_);
    desktop::HeldInputs held;
    injector.recorder.refuse_next(1);
    EXPECT_FALSE(desktop::handle_input_request("text", {{"text", "\u4E2D\u6587"}}, held, injector));
    const auto pressed = observe();
    ASSERT_THAT(texts(pressed), ElementsAre("key 0x1004e2d down"));
    EXPECT_THAT(keys_down(server_->display()), ElementsAre(pressed.front().detail));

    c.retry(held, injector);
    const auto [released, rest] = split_by_keycode(pressed, observe(), pressed.front().detail);
    expect_held_then_released(released, 0x01004e2d);
    EXPECT_THAT(rest, IsEmpty());
    EXPECT_THAT(keys_down(server_->display()), IsEmpty());
  }
}

TEST_F(X11InputTest, TheKeycodesUsedForTextAreFreedWhenTheInjectorGoesAway) {
  const int free_before = free_keycodes(*server_);
  ASSERT_GT(free_before, 0);
  send_all(text(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ ÀÉÎÕÜ 中文字符"));
  const int free_while_typing = free_keycodes(*server_);
  EXPECT_LT(free_while_typing, free_before);
  EXPECT_GT(free_while_typing, 0) << "free keycodes are left for other programs";
  injector_.reset();
  EXPECT_EQ(free_keycodes(*server_), free_before);
}

// The keysyms of every keycode as a client reads them, from the lowest keycode on.
struct KeyboardRows {
  int first = 0;
  std::vector<std::vector<std::uint32_t>> rows;

  static KeyboardRows read(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    KeyboardRows keyboard{.first = setup->min_keycode};
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
    if (reply == nullptr) return keyboard;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    const std::size_t width = reply->keysyms_per_keycode;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::uint32_t> row(keysyms + i * width, keysyms + (i + 1) * width);
      while (!row.empty() && row.back() == 0)
        row.pop_back();
      keyboard.rows.push_back(std::move(row));
    }
    std::free(reply);
    return keyboard;
  }

  const std::vector<std::uint32_t>& at(int keycode) const { return rows.at(keycode - first); }
  bool is_free(int keycode) const { return at(keycode).empty(); }
};

// The keycodes that had keysyms in `before` and have others now.
std::vector<int> changed_keys(const KeyboardRows& before, const KeyboardRows& now) {
  std::vector<int> changed;
  for (int keycode = before.first; keycode < before.first + int(before.rows.size()); ++keycode) {
    if (!before.is_free(keycode) && before.at(keycode) != now.at(keycode))
      changed.push_back(keycode);
  }
  return changed;
}

// Waits until no keycode that had keysyms in `before` has others, re-reading the mapping on each
// MappingNotify (which every client gets). The keycodes still changed at the deadline.
std::vector<int> wait_for_keysyms_back(const std::string& display, const KeyboardRows& before) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<int> changed = changed_keys(before, KeyboardRows::read(connection));
  while (!changed.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{.fd = xcb_get_file_descriptor(connection), .events = POLLIN};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      std::free(event);
    } else if (poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      break;
    }
    changed = changed_keys(before, KeyboardRows::read(connection));
  }
  xcb_disconnect(connection);
  return changed;
}

KeyboardRows keyboard_rows(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  KeyboardRows rows = KeyboardRows::read(connection);
  xcb_disconnect(connection);
  return rows;
}

std::vector<std::uint32_t> keysyms_of(std::u16string_view units) {
  std::vector<std::uint32_t> keysyms;
  for (const char16_t unit : units)
    keysyms.push_back(keysym_of_character(unit));
  return keysyms;
}

TEST_F(X11InputObserved, KeysOfTheKeyboardLendTheirKeycodesToLongTextsAndGetThemBackWhenIdle) {
  const KeyboardRows before = keyboard_rows(server_->display());
  const int free_before = free_keycodes(*server_);
  ASSERT_GT(free_before, 0);
  // Far more distinct characters than there are free keycodes, in one call, so that no pause
  // between calls lets borrowed keycodes be restored halfway.
  const std::u16string first = distinct_cjk(4 * free_before, u'\u6000');
  send_all(text(first));
  const auto events = observe();
  EXPECT_THAT(typed(events), ::testing::ElementsAreArray(keysyms_of(first)));
  std::vector<int> borrowed;
  for (const SeenEvent& event : events) {
    if (!before.is_free(event.detail)) borrowed.push_back(event.detail);
  }
  ASSERT_FALSE(borrowed.empty()) << "only the free keycodes typed the text";

  // The injector stays, nobody types: the borrowed keys get their own keysyms back.
  EXPECT_THAT(wait_for_keysyms_back(server_->display(), before), IsEmpty());

  // They lend their keycodes again to the next text.
  const std::u16string second = distinct_cjk(4 * free_before, u'\u7000');
  send_all(text(second));
  EXPECT_THAT(typed(observe()), ::testing::ElementsAreArray(keysyms_of(second)));

  // Gone, the injector leaves the whole mapping as it found it, free keycodes too.
  injector_.reset();
  const KeyboardRows after = keyboard_rows(server_->display());
  EXPECT_THAT(changed_keys(before, after), IsEmpty());
  EXPECT_EQ(free_keycodes(*server_), free_before);
}

// ---------------------------------------------------------------------------------------------
// Auto-repeat

// The server's auto-repeat settings as GetKeyboardControl reports them.
struct RepeatSettings {
  bool global = false;
  std::bitset<256> keycodes;  // the keycodes that repeat while they are down

  RepeatSettings without(const std::set<int>& keycodes_off) const {
    RepeatSettings settings = *this;
    for (const int keycode : keycodes_off)
      settings.keycodes.reset(keycode);
    return settings;
  }
  friend bool operator==(const RepeatSettings&, const RepeatSettings&) = default;
  friend std::ostream& operator<<(std::ostream& out, const RepeatSettings& settings) {
    out << "auto-repeat " << (settings.global ? "on" : "off") << ", not for keycodes";
    for (std::size_t keycode = 0; keycode < settings.keycodes.size(); ++keycode) {
      if (!settings.keycodes.test(keycode)) out << ' ' << keycode;
    }
    return out;
  }
};

RepeatSettings repeat_settings(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  RepeatSettings settings;
  if (xcb_get_keyboard_control_reply_t* reply = xcb_get_keyboard_control_reply(
          connection, xcb_get_keyboard_control(connection), nullptr)) {
    settings.global = reply->global_auto_repeat == XCB_AUTO_REPEAT_MODE_ON;
    for (std::size_t keycode = 0; keycode < settings.keycodes.size(); ++keycode) {
      if (reply->auto_repeats[keycode / 8] & (1u << (keycode % 8))) settings.keycodes.set(keycode);
    }
    std::free(reply);
  } else {
    ADD_FAILURE() << "cannot read the keyboard control";
  }
  xcb_disconnect(connection);
  return settings;
}

constexpr std::uint16_t kScanX = 0x2D;
constexpr int kKeycodeX = 53;
constexpr int kKeycodeA = 38;

// How long the tests hold keys: well past the server's repeat delay (660 ms unless changed), so
// that a key the server repeats has repeated by then. It is the length of a press, not a wait for
// anything; what counts is read from the events afterwards.
constexpr auto kHold = 2s;

// The keycodes still down at the end of `events`, with how often each was pressed in them. The
// server repeats a key as a release and a press: a key pressed once was not repeated.
std::map<int, int> presses_of_keys_down(const std::vector<SeenEvent>& events) {
  std::map<int, int> presses;
  std::set<int> down;
  for (const SeenEvent& event : events) {
    if (!event.is_key()) continue;
    if (event.type == XCB_KEY_PRESS) {
      ++presses[event.detail];
      down.insert(event.detail);
    } else {
      down.erase(event.detail);
    }
  }
  std::erase_if(presses, [&](const auto& entry) { return !down.contains(entry.first); });
  return presses;
}

std::set<int> keycodes_of(const std::map<int, int>& presses) {
  std::set<int> keycodes;
  for (const auto& [keycode, count] : presses)
    keycodes.insert(keycode);
  return keycodes;
}

TEST_F(X11InputObserved, AnInjectedKeyDoesNotRepeatWhileHeldAndItsRepeatSettingComesBack) {
  struct Case {
    const char* name;
    std::vector<InputRecord> downs;
    std::size_t held;                           // keycodes down after `downs`
    std::vector<std::vector<InputRecord>> ups;  // calls that let go, one after the other
    std::vector<std::string> prepare = {};      // an xset command, undone by `undo` after the case
    std::vector<std::string> undo = {};
    bool on_a_keyboard_key = false;  // the held keycode had keysyms before
  };
  const InputRecord x_down = scan_key(kScanX, false, false);
  const InputRecord x_up = scan_key(kScanX, false, true);
  const InputRecord a_down = scan_key(kScanA, false, false);
  const InputRecord a_up = scan_key(kScanA, false, true);
  // More characters than spare keycodes in one call: the last one, held, is typed on a keycode
  // that a key of the keyboard lends.
  const std::size_t free = static_cast<std::size_t>(free_keycodes(*server_));
  const std::vector<InputRecord> on_a_lent_key =
      joined({text(distinct_cjk(free, u'\u5000')), {unicode_unit(u'\u9F8D', false)}});
  const Case cases[] = {
      {.name = "a key", .downs = {x_down}, .held = 1, .ups = {{x_up}}},
      {.name = "two keys, let go one after the other",
       .downs = {x_down, a_down},
       .held = 2,
       .ups = {{x_up}, {a_up}}},
      {.name = "a character on a spare keycode",
       .downs = {unicode_unit(u'\u4E2D', false)},
       .held = 1,
       .ups = {{unicode_unit(u'\u4E2D', true)}}},
      {.name = "a character on a keycode lent by a key",
       .downs = on_a_lent_key,
       .held = 1,
       .ups = {{unicode_unit(u'\u9F8D', true)}},
       .on_a_keyboard_key = true},
      {.name = "a character of the keyboard",
       .downs = {unicode_unit(u'x', false)},
       .held = 1,
       .ups = {{unicode_unit(u'x', true)}}},
      {.name = "a key the user keeps from repeating",
       .downs = {x_down, a_down},
       .held = 2,
       .ups = {{a_up}, {x_up}},
       .prepare = {"xset", "-r", std::to_string(kKeycodeX)},
       .undo = {"xset", "r", std::to_string(kKeycodeX)}},
      {.name = "with auto-repeat off altogether",
       .downs = {x_down},
       .held = 1,
       .ups = {{x_up}},
       .prepare = {"xset", "r", "off"},
       .undo = {"xset", "r", "on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prepare.empty()) {
      ASSERT_EQ(run_command(c.prepare, server_->display()).status, 0);
    }
    const RepeatSettings before = repeat_settings(server_->display());
    const KeyboardRows rows_before = keyboard_rows(server_->display());

    send_all(c.downs);
    std::this_thread::sleep_for(kHold);
    const std::map<int, int> held = presses_of_keys_down(observe());
    ASSERT_EQ(held.size(), c.held);
    for (const auto& [keycode, presses] : held)
      EXPECT_EQ(presses, 1) << "keycode " << keycode;
    if (c.on_a_keyboard_key) {
      EXPECT_FALSE(rows_before.is_free(held.begin()->first)) << "typed on a free keycode";
    }
    // Only the held keycodes have their repeat off meanwhile.
    std::set<int> still_held = keycodes_of(held);
    EXPECT_EQ(repeat_settings(server_->display()), before.without(still_held));

    for (const std::vector<InputRecord>& up : c.ups) {
      send_all(up);
      for (const SeenEvent& event : observe()) {
        EXPECT_EQ(event.type, XCB_KEY_RELEASE) << event.text();
        still_held.erase(event.detail);
      }
      EXPECT_EQ(repeat_settings(server_->display()), before.without(still_held));
    }
    EXPECT_THAT(still_held, IsEmpty());
    EXPECT_EQ(repeat_settings(server_->display()), before);
    if (!c.undo.empty()) {
      EXPECT_EQ(run_command(c.undo, server_->display()).status, 0);
    }
  }
}

// Events until `enough` holds for all of them; fails the test when that takes beyond patience.
std::vector<SeenEvent> observe_until(
    EventWindow& window, const std::function<bool(const std::vector<SeenEvent>&)>& enough) {
  std::vector<SeenEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!enough(events)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "not seen in time: " << ::testing::PrintToString(texts(events));
      break;
    }
    std::this_thread::sleep_for(50ms);
    const std::vector<SeenEvent> more = window.observe();
    events.insert(events.end(), more.begin(), more.end());
  }
  return events;
}

int presses_of(const std::vector<SeenEvent>& events, int keycode) {
  return static_cast<int>(std::ranges::count_if(events, [&](const SeenEvent& event) {
    return event.type == XCB_KEY_PRESS && event.detail == keycode;
  }));
}

TEST_F(X11InputObserved, AKeyOfTheLocalUserGoesOnRepeatingWhileAnInjectedKeyIsHeld) {
  const RepeatSettings before = repeat_settings(server_->display());
  // The server repeats the key pressed last, so the local key comes first and must go on
  // repeating after the injected one, which takes over on a server that repeats it too.
  ASSERT_EQ(run_command({"xdotool", "keydown", "b"}, server_->display()).status, 0);
  const std::vector<SeenEvent> local =
      observe_until(*window_, [](const std::vector<SeenEvent>& events) { return !events.empty(); });
  ASSERT_FALSE(local.empty());
  const int keycode_b = local.front().detail;
  observe_until(*window_, [&](const std::vector<SeenEvent>& events) {
    return presses_of(events, keycode_b) >= 2;
  });

  send_all({scan_key(kScanX, false, false)});
  std::vector<SeenEvent> while_held = observe_until(
      *window_,
      [&](const std::vector<SeenEvent>& events) { return presses_of(events, keycode_b) >= 5; });
  ASSERT_EQ(run_command({"xdotool", "keyup", "b"}, server_->display()).status, 0);
  send_all({scan_key(kScanX, false, true)});
  const std::vector<SeenEvent> rest = observe();
  while_held.insert(while_held.end(), rest.begin(), rest.end());
  EXPECT_EQ(presses_of(while_held, kKeycodeX), 1);
  EXPECT_THAT(presses_of_keys_down(while_held), IsEmpty());
  EXPECT_EQ(repeat_settings(server_->display()), before);
}

// Also when it typed no text: giving the keycodes of text back on the way out takes requests of
// its own, which a key alone must not depend on.
TEST_F(X11InputObserved, TheInjectorGoneLetsGoOfItsKeysAndGivesTheirRepeatBack) {
  struct Case {
    const char* name;
    std::vector<InputRecord> downs;
  };
  const Case cases[] = {
      {"a key and a character", {scan_key(kScanX, false, false), unicode_unit(u'\u4E2D', false)}},
      {"a key, no text typed", {scan_key(kScanX, false, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!injector_) injector_ = make_x11_input_injector({.display = server_->display()});
    const RepeatSettings before = repeat_settings(server_->display());
    send_all(c.downs);
    std::this_thread::sleep_for(kHold);
    const std::map<int, int> held = presses_of_keys_down(observe());
    ASSERT_EQ(held.size(), c.downs.size());
    for (const auto& [keycode, presses] : held)
      EXPECT_EQ(presses, 1) << "keycode " << keycode;

    // Gone, the injector has had the server handle its releases: nothing is left to wait for.
    injector_.reset();
    std::set<int> released;
    for (const SeenEvent& event : observe()) {
      EXPECT_EQ(event.type, XCB_KEY_RELEASE) << event.text();
      released.insert(event.detail);
    }
    EXPECT_EQ(released, keycodes_of(held));
    EXPECT_THAT(keys_down(server_->display()), IsEmpty());
    EXPECT_EQ(repeat_settings(server_->display()), before);
  }
}

TEST_F(X11InputObserved, KeysHeldThroughTheDesktopServiceDoNotRepeatAndReleaseGivesTheRepeatBack) {
  const auto service = testing::desktop_service_on(
      server_->display(), {.jpeg_width = 1280, .jpeg_quality = 80, .fps = 30}, injector_);
  const testing::DesktopRequests requests(
      [&](std::span<const std::uint8_t> request) { return service->handle_request(request); });
  requests.expect_ok({{"type", "begin"}});
  ASSERT_FALSE(requests.first_non_empty("frame").empty());
  requests.expect_ok({{"type", "control"}, {"enabled", true}});
  const RepeatSettings before = repeat_settings(server_->display());

  requests.expect_ok({{"type", "key"}, {"code", "KeyX"}, {"down", true}});
  requests.expect_ok({{"type", "key"}, {"code", "KeyA"}, {"down", true}});
  // The viewer's own repeats, as the page sends them.
  for (int i = 0; i < 3; ++i)
    requests.expect_ok({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", true}});
  std::this_thread::sleep_for(kHold);
  const std::map<int, int> held = presses_of_keys_down(observe());
  EXPECT_EQ(held, (std::map<int, int>{{kKeycodeA, 1}, {kKeycodeX, 1}}));
  EXPECT_EQ(repeat_settings(server_->display()), before.without({kKeycodeA, kKeycodeX}));

  requests.expect_ok({{"type", "key"}, {"code", "KeyA"}, {"down", false}});
  EXPECT_THAT(texts(observe()), ElementsAre("key 0x61 up"));
  EXPECT_EQ(repeat_settings(server_->display()), before.without({kKeycodeX}));

  requests.expect_ok({{"type", "release"}});
  EXPECT_THAT(texts(observe()), ElementsAre("key 0x78 up"));
  EXPECT_EQ(repeat_settings(server_->display()), before);
  requests.expect_ok({{"type", "end"}});
}

// ---------------------------------------------------------------------------------------------
// Server lifetime and threads

// Servers that go away and come back on the same display number. The number is one of this
// test's own, far above those -displayfd hands out, so that no server of a parallel test takes
// it while it is free.
class X11InputServerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = start(std::nullopt);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    display_ = server_->display();
    injector_ = make_x11_input_injector({.display = display_});
  }

  // On `number`, or on a free one of the test's range.
  static std::expected<XvfbServer, std::string> start(std::optional<int> number) {
    if (number) return XvfbServer::start({.width = 1280, .height = 720, .display_number = number});
    return XvfbServer::start_on_own_number({.width = 1280, .height = 720});
  }

  std::uint32_t send(const std::vector<InputRecord>& records) {
    return injector_->send_input(records);
  }

  std::optional<XvfbServer> server_;
  std::string display_;
  std::shared_ptr<InputInjector> injector_;
};

TEST_F(X11InputServerLoss, ALostServerRefusesTheRecordsAndANewOneOnTheSameDisplayTakesThem) {
  EXPECT_EQ(send({move_to(0, 0)}), 1u);
  EXPECT_EQ(send(text(u"é")), 2u);
  const int number = server_->number();
  server_->kill();

  EXPECT_EQ(send({move_to(32768, 32768)}), 0u);
  EXPECT_EQ(send(joined({stroke(kScanA), text(u"é")})), 0u);

  auto again = start(number);
  ASSERT_TRUE(again) << again.error();
  server_.emplace(std::move(*again));
  EXPECT_EQ(send({move_to(65535, 65535)}), 1u);
  EXPECT_EQ(pointer_location(*server_), (Point{1279, 719}));

  // The new server has a keyboard mapping of its own: what was mapped on the old one is gone.
  auto window = EventWindow::open(server_->display());
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(send(text(u"é")), 2u);
  EXPECT_EQ(send(stroke(kScanA)), 2u);
  EXPECT_THAT(typed((*window)->observe()), ElementsAre(0xe9, 'a'));
}

// What the injector turned off on a server that went away went with it: the next server on the
// display keeps its own settings, and the injector starts afresh there.
TEST_F(X11InputServerLoss, AKeyHeldAsTheServerWentAwayLeavesTheNextServersRepeatAlone) {
  EXPECT_EQ(send({scan_key(kScanX, false, false)}), 1u);
  const int number = server_->number();
  server_->kill();
  auto again = start(number);
  ASSERT_TRUE(again) << again.error();
  server_.emplace(std::move(*again));
  const RepeatSettings before = repeat_settings(display_);

  // The first call may still go to the connection that was lost and insert nothing.
  send({scan_key(kScanX, false, true)});
  EXPECT_EQ(send({scan_key(kScanX, false, true)}), 1u);
  EXPECT_EQ(repeat_settings(display_), before);
  EXPECT_EQ(send({scan_key(kScanX, false, false)}), 1u);
  EXPECT_EQ(repeat_settings(display_), before.without({kKeycodeX}));
  EXPECT_EQ(send({scan_key(kScanX, false, true)}), 1u);
  EXPECT_EQ(repeat_settings(display_), before);
}

TEST_F(X11InputServerLoss, NoServerMeansNothingInserted) {
  server_->kill();
  const auto injector = make_x11_input_injector({.display = display_});
  EXPECT_EQ(injector->send_input(std::vector{move_to(0, 0), wheel(120)}), 0u);
  EXPECT_EQ(injector->send_input(text(u"x")), 0u);
}

TEST_F(X11InputObserved, CallsFromSeveralThreadsAllGoThrough) {
  constexpr int kCallsPerThread = 25;
  const KeyCase keys[] = {kKeys[0], kKeys[1], kKeys[2], kKeys[3]};
  std::vector<std::thread> threads;
  std::vector<int> inserted(std::size(keys));
  for (std::size_t t = 0; t < std::size(keys); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i)
        inserted[t] += static_cast<int>(send(stroke(keys[t].scan)));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const auto events = observe();
  for (std::size_t t = 0; t < std::size(keys); ++t) {
    EXPECT_EQ(inserted[t], 2 * kCallsPerThread);
    // Each thread's presses and releases alternate.
    std::vector<std::string> of_key;
    for (const SeenEvent& event : events) {
      if (event.keysym == keys[t].keysym) of_key.push_back(event.text());
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kCallsPerThread; ++i) {
      expected.push_back("key " + hex(keys[t].keysym) + " down");
      expected.push_back("key " + hex(keys[t].keysym) + " up");
    }
    EXPECT_EQ(of_key, expected) << keys[t].name;
  }
}

// ---------------------------------------------------------------------------------------------
// The recording fake

std::vector<std::uint16_t> scans(const std::vector<InputRecord>& records) {
  std::vector<std::uint16_t> out;
  for (const InputRecord& record : records)
    out.push_back(record.keyboard.scan);
  return out;
}

std::vector<InputRecord> keys(std::initializer_list<std::uint16_t> scan_codes) {
  std::vector<InputRecord> records;
  for (const std::uint16_t scan : scan_codes)
    records.push_back(scan_key(scan, false, false));
  return records;
}

TEST(RecordingInjectorRefusal, InsertsEverythingUntilToldOtherwise) {
  RecordingInjector injector;
  EXPECT_EQ(injector.send_input(keys({1, 2, 3})), 3u);
  EXPECT_EQ(injector.send_input(keys({4})), 1u);
  EXPECT_EQ(injector.send_input({}), 0u);
  ASSERT_EQ(injector.calls().size(), 3u);
  EXPECT_THAT(scans(injector.calls()[0]), ElementsAre(1, 2, 3));
  EXPECT_THAT(injector.calls()[2], IsEmpty());
  EXPECT_THAT(scans(injector.inserted()), ElementsAre(1, 2, 3, 4));
}

TEST(RecordingInjectorRefusal, ARefusalWaitsItsTurnAndAppliesOnce) {
  struct Case {
    const char* name;
    std::uint32_t inserted, calls_before;
    std::vector<std::uint32_t> answers;  // to three calls of three records
    std::vector<std::uint16_t> went_through;
  };
  const Case cases[] = {
      {"the next call", 1, 0, {1, 3, 3}, {1, 4, 5, 6, 7, 8, 9}},
      {"after one call", 2, 1, {3, 2, 3}, {1, 2, 3, 4, 5, 7, 8, 9}},
      {"nothing of the call", 0, 2, {3, 3, 0}, {1, 2, 3, 4, 5, 6}},
      {"more than the call has", 5, 0, {3, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingInjector injector;
    injector.refuse_next(c.inserted, c.calls_before);
    std::vector<std::uint32_t> answers{injector.send_input(keys({1, 2, 3})),
                                       injector.send_input(keys({4, 5, 6})),
                                       injector.send_input(keys({7, 8, 9}))};
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(scans(injector.inserted()), c.went_through);
    EXPECT_EQ(injector.calls().size(), 3u) << "refused calls are recorded too";
  }
}

TEST(RecordingInjectorRefusal, RefusingAllLastsUntilAllowed) {
  RecordingInjector injector;
  injector.refuse_all();
  EXPECT_EQ(injector.send_input(keys({1, 2})), 0u);
  EXPECT_EQ(injector.send_input(keys({3})), 0u);
  injector.allow_all();
  EXPECT_EQ(injector.send_input(keys({4, 5})), 2u);
  EXPECT_THAT(scans(injector.inserted()), ElementsAre(4, 5));
  EXPECT_EQ(injector.calls().size(), 3u);
}

}  // namespace
}  // namespace orvo::platform::input
