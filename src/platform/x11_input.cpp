#include "platform/x11_input.h"

#include <pthread.h>
#include <signal.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11_xcb.h"

namespace orvo::platform::input {
namespace {

// Characters the keyboard lacks are typed on keycodes that have no keysyms, remapped to each
// character in turn. A client translates a key press with the mapping it last fetched, and it
// fetches it when it handles a MappingNotify, possibly well after the server sent it: if a
// keycode was remapped meanwhile, the client reads the later character for the earlier press.
// So the keycodes are used in rotation, least recently used first, and one is remapped only
// once this interval has passed since its last press.
constexpr std::size_t kSpareKeycodeRotation = 16;
constexpr auto kRemapInterval = std::chrono::milliseconds(50);
// Free keycodes left alone for other programs that type this way (xdotool).
constexpr std::size_t kFreeKeycodesLeft = 2;
// A wheel amount beyond this many notches in one record is cut, so that one record cannot
// queue millions of requests.
constexpr std::int64_t kMostClicksPerRecord = 100;

// XTest motion: detail 0 moves to the given root position, 1 moves by the given amount.
constexpr std::uint8_t kAbsoluteMotion = 0;
constexpr std::uint8_t kRelativeMotion = 1;

constexpr xcb_keysym_t kNoSymbol = 0;
// Modifiers that choose another level or group of a key: with any of them down, a key's base
// level is not what it types.
constexpr std::uint16_t kLevelModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_5 | 0x6000;  // 0x6000: the XKB group
// Keysyms of the control characters that have a key of their own.
constexpr xcb_keysym_t kXkBackSpace = 0xff08;
constexpr xcb_keysym_t kXkTab = 0xff09;
constexpr xcb_keysym_t kXkReturn = 0xff0d;
constexpr xcb_keysym_t kXkEscape = 0xff1b;
// Characters outside Latin-1 have keysyms of this base plus their code point.
constexpr xcb_keysym_t kUnicodeKeysymBase = 0x01000000;

// The evdev keymap (the X default on Linux) numbers keys as the kernel does, offset by 8.
constexpr int kEvdevKeycodeOffset = 8;

// ---------------------------------------------------------------------------------------------
// XCB ownership

using x11::ConnectionPtr;
using x11::Reply;
using x11::SigpipeBlock;

// ---------------------------------------------------------------------------------------------
// Scan codes (set 1) to evdev key codes

struct ExtendedKey {
  std::uint8_t scan;
  std::uint8_t evdev;
};

// Keys whose make code carries the E0 prefix.
constexpr std::array kExtendedKeys{
    ExtendedKey{0x1C, 96},   // keypad Enter
    ExtendedKey{0x1D, 97},   // right Control
    ExtendedKey{0x35, 98},   // keypad divide
    ExtendedKey{0x37, 99},   // Print Screen
    ExtendedKey{0x38, 100},  // right Alt
    ExtendedKey{0x47, 102},  // Home
    ExtendedKey{0x48, 103},  // Up
    ExtendedKey{0x49, 104},  // Page Up
    ExtendedKey{0x4B, 105},  // Left
    ExtendedKey{0x4D, 106},  // Right
    ExtendedKey{0x4F, 107},  // End
    ExtendedKey{0x50, 108},  // Down
    ExtendedKey{0x51, 109},  // Page Down
    ExtendedKey{0x52, 110},  // Insert
    ExtendedKey{0x53, 111},  // Delete
    ExtendedKey{0x5B, 125},  // left Meta
    ExtendedKey{0x5C, 126},  // right Meta
    ExtendedKey{0x5D, 127},  // Menu
};

// The kernel numbers the keys of the base keyboard by their set-1 make codes: Escape 1 to
// keypad period 0x53, then the 102nd key, F11 and F12.
std::optional<std::uint8_t> evdev_code(std::uint16_t scan, bool extended) {
  if ((scan & 0xFF00) == 0xE000) {
    extended = true;
    scan &= 0xFF;
  }
  if (extended) {
    for (const ExtendedKey& key : kExtendedKeys) {
      if (key.scan == scan) return key.evdev;
    }
    return std::nullopt;
  }
  if ((scan >= 0x01 && scan <= 0x53) || (scan >= 0x56 && scan <= 0x58)) {
    return static_cast<std::uint8_t>(scan);
  }
  return std::nullopt;
}

bool reachable_by_scan_code(xcb_keycode_t keycode) {
  const int evdev = keycode - kEvdevKeycodeOffset;
  if ((evdev >= 0x01 && evdev <= 0x53) || (evdev >= 0x56 && evdev <= 0x58)) return true;
  return std::ranges::any_of(kExtendedKeys,
                             [evdev](const ExtendedKey& key) { return key.evdev == evdev; });
}

// ---------------------------------------------------------------------------------------------
// Text

xcb_keysym_t keysym_for(char32_t character) {
  switch (character) {
    case U'\b':
      return kXkBackSpace;
    case U'\t':
      return kXkTab;
    case U'\n':
    case U'\r':
      return kXkReturn;
    case U'\x1B':
      return kXkEscape;
    default:
      break;
  }
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) {
    return character;
  }
  return kUnicodeKeysymBase | character;
}

// Turns the key-down UTF-16 units of typed text into characters. A high surrogate waits for its
// low surrogate, also across calls; a surrogate without its partner is dropped. A line feed
// right after a carriage return is the same line break and is dropped too.
class TextUnits {
 public:
  std::optional<char32_t> down(std::uint16_t unit) {
    if (is_high_surrogate(unit)) {
      high_ = unit;
      return std::nullopt;
    }
    if (is_low_surrogate(unit)) {
      if (!high_) return std::nullopt;
      const char32_t character =
          0x10000 + ((static_cast<char32_t>(*high_) - 0xD800) << 10) + (unit - 0xDC00);
      high_.reset();
      return line_break_once(character);
    }
    high_.reset();
    return line_break_once(unit);
  }

 private:
  static bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
  static bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

  std::optional<char32_t> line_break_once(char32_t character) {
    const bool after_carriage_return = std::exchange(after_carriage_return_, character == U'\r');
    if (character == U'\n' && after_carriage_return) return std::nullopt;
    return character;
  }

  std::optional<std::uint16_t> high_;
  bool after_carriage_return_ = false;
};

// ---------------------------------------------------------------------------------------------
// Wheel

// Wheel amounts come in 120ths of a notch; X has one button click per notch. What does not make
// a whole notch waits for the next record of the same axis.
class WheelAxis {
 public:
  // Whole notches for this amount (negative: towards the second button of the axis).
  std::int64_t notches(std::int32_t amount) {
    rest_ += amount;
    const std::int64_t whole =
        std::clamp<std::int64_t>(rest_ / kWheelDelta, -kMostClicksPerRecord, kMostClicksPerRecord);
    rest_ = (rest_ - whole * kWheelDelta) % kWheelDelta;
    return whole;
  }

 private:
  std::int64_t rest_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Keyboard mapping

// False for the keysyms that surely have no other case: function keys and the Latin-1 signs.
bool may_have_case(xcb_keysym_t keysym) {
  if (keysym >= 0xFF00 && keysym <= 0xFFFF) return false;
  if (keysym > 0xFF) return true;
  const bool letter = (keysym >= 'A' && keysym <= 'Z') || (keysym >= 'a' && keysym <= 'z') ||
                      (keysym >= 0xC0 && keysym != 0xD7 && keysym != 0xF7);
  return letter;
}

// A copy of the server's keyboard mapping, kept in step with the changes this injector makes.
class Keymap {
 public:
  static std::optional<Keymap> read(xcb_connection_t* connection, xcb_keycode_t min_keycode,
                                    xcb_keycode_t max_keycode) {
    const auto count = static_cast<std::uint8_t>(max_keycode - min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, min_keycode, count), nullptr));
    if (!reply || reply->keysyms_per_keycode == 0) return std::nullopt;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    Keymap keymap;
    keymap.first_ = min_keycode;
    keymap.per_keycode_ = reply->keysyms_per_keycode;
    keymap.keysyms_.assign(keysyms, keysyms + length);
    return keymap;
  }

  bool is_free(xcb_keycode_t keycode) const {
    const std::optional<std::size_t> start = offset(keycode);
    return start && std::all_of(keysyms_.begin() + *start, keysyms_.begin() + *start + per_keycode_,
                                [](xcb_keysym_t keysym) { return keysym == kNoSymbol; });
  }
  xcb_keysym_t first_keysym(xcb_keycode_t keycode) const {
    const std::optional<std::size_t> start = offset(keycode);
    return start ? keysyms_[*start] : kNoSymbol;
  }
  // A keycode that types `keysym` on its base level. Core clients read a lone letter as its
  // lower case there, so a key with a letter and nothing on the second level does not count.
  template <class Predicate>
  std::optional<xcb_keycode_t> base_level_keycode(xcb_keysym_t keysym, Predicate skip) const {
    if (per_keycode_ < 2) return std::nullopt;
    for (std::size_t start = 0; start + per_keycode_ <= keysyms_.size(); start += per_keycode_) {
      const auto keycode = static_cast<xcb_keycode_t>(first_ + start / per_keycode_);
      if (keysyms_[start] != keysym || skip(keycode)) continue;
      if (keysyms_[start + 1] != kNoSymbol || !may_have_case(keysym)) return keycode;
    }
    return std::nullopt;
  }
  // Notes a keycode mapped to `keysym` on its first two levels.
  void set(xcb_keycode_t keycode, xcb_keysym_t keysym) {
    const std::optional<std::size_t> start = offset(keycode);
    if (!start) return;
    std::fill_n(keysyms_.begin() + *start, per_keycode_, kNoSymbol);
    std::fill_n(keysyms_.begin() + *start, std::min<std::size_t>(per_keycode_, 2), keysym);
  }

 private:
  std::optional<std::size_t> offset(xcb_keycode_t keycode) const {
    if (keycode < first_) return std::nullopt;
    const std::size_t start = static_cast<std::size_t>(keycode - first_) * per_keycode_;
    if (start + per_keycode_ > keysyms_.size()) return std::nullopt;
    return start;
  }

  xcb_keycode_t first_ = 0;
  std::size_t per_keycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
};

// The keycodes this injector types text with and what it mapped them to.
class SpareKeycodes {
 public:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    xcb_keycode_t keycode = 0;
    xcb_keysym_t keysym = kNoSymbol;  // none while the keycode is still free
    Clock::time_point pressed_at{};
    std::uint64_t last_used = 0;
  };

  // Forgets keycodes that another program has mapped since and takes free ones (from the top of
  // the range, where other programs look last) until the rotation is full.
  void refresh(const Keymap& keymap, xcb_keycode_t min_keycode, xcb_keycode_t max_keycode) {
    std::erase_if(slots_, [&](const Slot& slot) {
      return !keymap.is_free(slot.keycode) && keymap.first_keysym(slot.keycode) != slot.keysym;
    });
    for (Slot& slot : slots_) {
      if (keymap.is_free(slot.keycode)) slot.keysym = kNoSymbol;
    }
    std::vector<xcb_keycode_t> candidates;
    for (int keycode = max_keycode; keycode >= min_keycode; --keycode) {
      const auto candidate = static_cast<xcb_keycode_t>(keycode);
      if (keymap.is_free(candidate) && !reachable_by_scan_code(candidate) && !holds(candidate)) {
        candidates.push_back(candidate);
      }
    }
    const std::size_t spare = candidates.size() > kFreeKeycodesLeft
                                  ? candidates.size() - kFreeKeycodesLeft
                                  : std::min<std::size_t>(candidates.size(), 1);
    for (std::size_t i = 0; i < spare && slots_.size() < kSpareKeycodeRotation; ++i)
      slots_.push_back(Slot{candidates[i]});
  }

  // The slot already mapped to `keysym`, else a free one, else the least recently used.
  Slot* slot_for(xcb_keysym_t keysym) {
    if (slots_.empty()) return nullptr;
    auto found = std::ranges::find(slots_, keysym, &Slot::keysym);
    if (found == slots_.end()) found = std::ranges::find(slots_, kNoSymbol, &Slot::keysym);
    if (found == slots_.end()) found = std::ranges::min_element(slots_, {}, &Slot::last_used);
    found->last_used = ++uses_;
    return &*found;
  }

  const std::vector<Slot>& slots() const { return slots_; }
  bool holds(xcb_keycode_t keycode) const {
    return std::ranges::find(slots_, keycode, &Slot::keycode) != slots_.end();
  }

 private:
  std::vector<Slot> slots_;
  std::uint64_t uses_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Connection

struct Area {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One connection to the X server and what the injector learned about that server.
class Session {
 public:
  static std::optional<Session> open(const std::string& display) {
    int screen_number = 0;
    ConnectionPtr connection(
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number));
    if (xcb_connection_has_error(connection.get())) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
      xcb_screen_next(&screens);
    if (screens.rem <= 0) return std::nullopt;
    if (!x11::extension_present(connection.get(), &xcb_test_id)) return std::nullopt;

    Reply<xcb_get_pointer_mapping_reply_t> buttons(xcb_get_pointer_mapping_reply(
        connection.get(), xcb_get_pointer_mapping(connection.get()), nullptr));
    if (!buttons) return std::nullopt;

    Session session;
    session.root_ = screens.data->root;
    session.min_keycode_ = setup->min_keycode;
    session.max_keycode_ = setup->max_keycode;
    session.buttons_ = buttons->map_len;
    session.randr_monitors_ = x11::has_randr_monitors(connection.get());
    session.connection_ = std::move(connection);
    return session;
  }

  xcb_connection_t* get() const { return connection_.get(); }
  bool broken() const { return xcb_connection_has_error(connection_.get()) != 0; }
  xcb_window_t root() const { return root_; }
  bool has_button(std::uint8_t button) const { return button >= 1 && button <= buttons_; }

  std::optional<xcb_keycode_t> keycode_for_scan(std::uint16_t scan, bool extended) const {
    const std::optional<std::uint8_t> evdev = evdev_code(scan, extended);
    if (!evdev) return std::nullopt;
    const int keycode = *evdev + kEvdevKeycodeOffset;
    if (keycode < min_keycode_ || keycode > max_keycode_) return std::nullopt;
    return static_cast<xcb_keycode_t>(keycode);
  }

  // The area absolute coordinates spread over: the monitor at the origin of the screen, where
  // the system has its primary monitor, else the whole root window.
  std::optional<Area> primary_area() const {
    if (randr_monitors_) {
      if (const std::optional<Area> monitor = monitor_at_origin()) return monitor;
    }
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(get(), xcb_get_geometry(get(), root_), nullptr));
    if (!root) return std::nullopt;
    return Area{0, 0, root->width, root->height};
  }

  // The modifiers in effect now.
  std::optional<std::uint16_t> modifiers() const {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(get(), xcb_query_pointer(get(), root_), nullptr));
    if (!pointer) return std::nullopt;
    return pointer->mask;
  }

  std::optional<Keymap> read_keymap() const {
    return Keymap::read(get(), min_keycode_, max_keycode_);
  }
  SpareKeycodes& spares() { return spares_; }
  void refresh_spares(const Keymap& keymap) { spares_.refresh(keymap, min_keycode_, max_keycode_); }

  // Hands whatever other clients caused (MappingNotify reaches every client) to nobody.
  void discard_events() const {
    while (xcb_generic_event_t* event = xcb_poll_for_event(get()))
      std::free(event);
  }

 private:
  Session() = default;

  std::optional<Area> monitor_at_origin() const {
    const auto monitor = x11::monitor_at_origin(x11::randr_monitors(get(), root_));
    if (!monitor) return std::nullopt;
    return Area{monitor->x, monitor->y, static_cast<std::int32_t>(monitor->width),
                static_cast<std::int32_t>(monitor->height)};
  }

  ConnectionPtr connection_;
  xcb_window_t root_ = XCB_NONE;
  xcb_keycode_t min_keycode_ = 0;
  xcb_keycode_t max_keycode_ = 0;
  std::uint32_t buttons_ = 0;
  bool randr_monitors_ = false;
  SpareKeycodes spares_;
};

// ---------------------------------------------------------------------------------------------
// One call

// The requests of one send_input call, checked in order: a record counts as inserted once the
// server has handled all its requests without an error.
class Batch {
 public:
  explicit Batch(xcb_connection_t* connection) : connection_(connection) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void start_record(std::size_t index) { current_ = index; }
  void add(xcb_void_cookie_t cookie) { pending_.push_back({cookie, current_}); }

  // Waits until the server has handled the requests of the first `processed` records and
  // answers how many of them went through: none when the connection is gone, since nobody can
  // tell which requests reached the server.
  std::uint32_t finish(std::size_t processed) {
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (!sync) return 0;
    std::size_t inserted = processed;
    for (const Pending& pending : pending_) {
      // Answered from what the sync already read: no further round trips.
      if (Reply<xcb_generic_error_t> error{xcb_request_check(connection_, pending.cookie)}) {
        inserted = std::min(inserted, pending.record);
      }
    }
    pending_.clear();
    return static_cast<std::uint32_t>(inserted);
  }

  // What the call looked up, valid until it ends.
  std::optional<Area>& primary_area() { return primary_area_; }
  std::optional<Keymap>& keymap() { return keymap_; }
  std::optional<std::uint16_t>& modifiers() { return modifiers_; }

 private:
  struct Pending {
    xcb_void_cookie_t cookie;
    std::size_t record;
  };

  xcb_connection_t* connection_;
  std::vector<Pending> pending_;
  std::size_t current_ = 0;
  std::optional<Area> primary_area_;
  std::optional<Keymap> keymap_;
  std::optional<std::uint16_t> modifiers_;
};

std::int16_t clamp_to_int16(std::int64_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

// 0..65535 spread over `length` pixels starting at `origin`.
std::int16_t absolute_pixel(std::int32_t coordinate, std::int32_t origin, std::int32_t length) {
  return clamp_to_int16(origin + static_cast<std::int64_t>(coordinate) * length /
                                     (static_cast<std::int64_t>(kAbsoluteMax) + 1));
}

// ---------------------------------------------------------------------------------------------
// The injector

class X11InputInjector final : public InputInjector {
 public:
  explicit X11InputInjector(X11InputOptions options) : options_(std::move(options)) {}
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;
  ~X11InputInjector() override {
    std::lock_guard lock(mutex_);
    const SigpipeBlock sigpipe;
    restore_spare_keycodes();
  }

  std::uint32_t send_input(std::span<const InputRecord> records) override {
    std::lock_guard lock(mutex_);
    const SigpipeBlock sigpipe;
    if (records.empty()) return 0;
    if (!session_ || session_->broken()) session_ = Session::open(options_.display);
    if (!session_) return 0;
    session_->discard_events();

    Batch batch(session_->get());
    std::size_t processed = 0;
    for (; processed < records.size(); ++processed) {
      batch.start_record(processed);
      if (!inject(records[processed], batch)) break;
    }
    const std::uint32_t inserted = batch.finish(processed);
    if (session_->broken()) session_.reset();
    return inserted;
  }

 private:
  bool inject(const InputRecord& record, Batch& batch) {
    if (record.type == RecordType::mouse) return inject_mouse(record.mouse, batch);
    if (record.type == RecordType::keyboard) return inject_key(record.keyboard, batch);
    return false;
  }

  // Like the system: the move first, then the buttons, then the wheel.
  bool inject_mouse(const MouseInput& mouse, Batch& batch) {
    if ((mouse.flags & kMouseMove) && !move_pointer(mouse, batch)) return false;
    static constexpr std::array<std::pair<std::uint32_t, std::uint8_t>, 3> kButtons{
        {{kMouseLeftDown, 1}, {kMouseRightDown, 3}, {kMouseMiddleDown, 2}}};
    for (const auto& [down_flag, button] : kButtons) {
      const std::uint32_t up_flag = down_flag << 1;
      if ((mouse.flags & down_flag) && !fake(batch, XCB_BUTTON_PRESS, button)) return false;
      if ((mouse.flags & up_flag) && !fake(batch, XCB_BUTTON_RELEASE, button)) return false;
    }
    const auto amount = static_cast<std::int32_t>(mouse.mouse_data);
    if ((mouse.flags & kMouseWheel) && !scroll(vertical_.notches(amount), 4, 5, batch)) {
      return false;
    }
    if ((mouse.flags & kMouseHorizontalWheel) &&
        !scroll(horizontal_.notches(amount), 7, 6, batch)) {
      return false;
    }
    return true;
  }

  bool move_pointer(const MouseInput& mouse, Batch& batch) {
    if (!(mouse.flags & kMouseAbsolute)) {
      batch.add(xcb_test_fake_input_checked(
          session_->get(), XCB_MOTION_NOTIFY, kRelativeMotion, XCB_CURRENT_TIME, session_->root(),
          clamp_to_int16(mouse.dx), clamp_to_int16(mouse.dy), XCB_NONE));
      return true;
    }
    std::optional<Area>& area = batch.primary_area();
    if (!area) area = session_->primary_area();
    if (!area) return false;
    batch.add(xcb_test_fake_input_checked(
        session_->get(), XCB_MOTION_NOTIFY, kAbsoluteMotion, XCB_CURRENT_TIME, session_->root(),
        absolute_pixel(mouse.dx, area->x, area->width),
        absolute_pixel(mouse.dy, area->y, area->height), XCB_NONE));
    return true;
  }

  // Positive notches click `forward`, negative ones `backward`.
  bool scroll(std::int64_t notches, std::uint8_t forward, std::uint8_t backward, Batch& batch) {
    const std::uint8_t button = notches >= 0 ? forward : backward;
    for (std::int64_t i = 0; i < std::abs(notches); ++i) {
      if (!fake(batch, XCB_BUTTON_PRESS, button) || !fake(batch, XCB_BUTTON_RELEASE, button)) {
        return false;
      }
    }
    return true;
  }

  bool fake(Batch& batch, std::uint8_t type, std::uint8_t button) {
    if (!session_->has_button(button)) return false;
    batch.add(xcb_test_fake_input_checked(session_->get(), type, button, XCB_CURRENT_TIME, XCB_NONE,
                                          0, 0, XCB_NONE));
    return true;
  }

  bool inject_key(const KeyboardInput& key, Batch& batch) {
    if (key.flags & kKeyUnicode) return type_unit(key, batch);
    // Virtual-key codes would need the system's layout tables; the host sends scan codes.
    if (!(key.flags & kKeyScancode)) return false;
    const std::optional<xcb_keycode_t> keycode =
        session_->keycode_for_scan(key.scan, (key.flags & kKeyExtended) != 0);
    if (!keycode) return false;
    press(batch, *keycode, (key.flags & kKeyUp) == 0);
    batch.modifiers().reset();
    return true;
  }

  void press(Batch& batch, xcb_keycode_t keycode, bool down) {
    batch.add(xcb_test_fake_input_checked(session_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                                          keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, XCB_NONE));
  }

  // The key-down unit types the whole character; its key-up has nothing left to do.
  bool type_unit(const KeyboardInput& key, Batch& batch) {
    if (key.flags & kKeyUp) return true;
    const std::optional<char32_t> character = text_.down(key.scan);
    if (!character) return true;
    return type_character(keysym_for(*character), batch);
  }

  bool type_character(xcb_keysym_t keysym, Batch& batch) {
    std::optional<Keymap>& keymap = batch.keymap();
    if (!keymap) {
      keymap = session_->read_keymap();
      if (!keymap) return false;
      session_->refresh_spares(*keymap);
    }
    std::optional<std::uint16_t>& modifiers = batch.modifiers();
    if (!modifiers) modifiers = session_->modifiers();
    if (!modifiers) return false;
    // A character on a key's base level needs no remapping, unless a modifier would change it.
    if (!(*modifiers & kLevelModifiers)) {
      // The rotation's own keycodes are left to it, which keeps track of their use.
      const auto in_rotation = [&](xcb_keycode_t k) { return session_->spares().holds(k); };
      if (const std::optional<xcb_keycode_t> keycode =
              keymap->base_level_keycode(keysym, in_rotation)) {
        stroke(batch, *keycode);
        return true;
      }
    }
    SpareKeycodes::Slot* slot = session_->spares().slot_for(keysym);
    if (slot == nullptr) return false;
    if (slot->keysym != keysym) {
      if (slot->keysym != kNoSymbol)
        std::this_thread::sleep_until(slot->pressed_at + kRemapInterval);
      if (!remap(*slot, keysym)) {
        keymap.reset();
        return false;
      }
      keymap->set(slot->keycode, keysym);
    }
    stroke(batch, slot->keycode);
    slot->pressed_at = SpareKeycodes::Clock::now();
    return true;
  }

  bool remap(SpareKeycodes::Slot& slot, xcb_keysym_t keysym) {
    // Both levels carry the character, so that a held Shift keeps it as it is and a lone
    // letter is not read as its lower case.
    const std::array<xcb_keysym_t, 2> levels{keysym, keysym};
    // The check is also the round trip after which the server types with the new mapping.
    Reply<xcb_generic_error_t> error{xcb_request_check(
        session_->get(), xcb_change_keyboard_mapping_checked(session_->get(), 1, slot.keycode,
                                                             levels.size(), levels.data()))};
    if (error || session_->broken()) {
      slot.keysym = kNoSymbol;
      return false;
    }
    slot.keysym = keysym;
    return true;
  }

  void stroke(Batch& batch, xcb_keycode_t keycode) {
    press(batch, keycode, true);
    press(batch, keycode, false);
  }

  // Gives the keycodes used for text back as they were found, unless another program has
  // mapped them since. Like a remap, only once clients have had the time to read the mapping
  // for the last presses.
  void restore_spare_keycodes() {
    if (!session_ || session_->broken() || session_->spares().slots().empty()) return;
    const auto last_press =
        std::ranges::max(session_->spares().slots(), {}, &SpareKeycodes::Slot::pressed_at)
            .pressed_at;
    std::this_thread::sleep_until(last_press + kRemapInterval);
    const std::optional<Keymap> keymap = session_->read_keymap();
    if (!keymap) return;
    const std::array<xcb_keysym_t, 2> none{kNoSymbol, kNoSymbol};
    for (const SpareKeycodes::Slot& slot : session_->spares().slots()) {
      if (slot.keysym == kNoSymbol || keymap->first_keysym(slot.keycode) != slot.keysym) continue;
      xcb_change_keyboard_mapping(session_->get(), 1, slot.keycode, none.size(), none.data());
    }
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(session_->get(), xcb_get_input_focus(session_->get()), nullptr));
  }

  std::mutex mutex_;
  const X11InputOptions options_;
  std::optional<Session> session_;
  // The input stream's state outlives a connection.
  WheelAxis vertical_;
  WheelAxis horizontal_;
  TextUnits text_;
};

}  // namespace

std::shared_ptr<InputInjector> make_x11_input_injector(X11InputOptions options) {
  return std::make_shared<X11InputInjector>(std::move(options));
}

}  // namespace orvo::platform::input
