#include "platform/x11_input.h"

#include <pthread.h>
#include <signal.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/thread_name.h"
#include "platform/x11_xcb.h"

namespace orvo::platform::input {
namespace {

// Characters the keyboard lacks are typed on keycodes that have no keysyms, or that belong to
// keys no scan code of the host reaches, remapped to each character in turn. A client translates a
// key event with the mapping it last fetched, and it fetches it when it handles a MappingNotify,
// possibly well after the server sent it: if a keycode was remapped meanwhile, the client reads the
// later character for the earlier event. So all those keycodes take part, the characters coming up
// in a call are mapped together, and a keycode is remapped only once this interval has passed since
// its last event.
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
    const std::uint16_t high = std::exchange(high_, kNoHighSurrogate);
    if (is_low_surrogate(unit)) {
      if (high == kNoHighSurrogate) return std::nullopt;
      return line_break_once(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                             (unit - 0xDC00));
    }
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

  static constexpr std::uint16_t kNoHighSurrogate = 0;
  std::uint16_t high_ = kNoHighSurrogate;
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

// A key may lend its keycode to typed text for a while unless it changes a modifier, a lock
// or the group, or has the server act (switch terminals, leave grabs): those stay as they are
// even where the modifier mapping does not list them.
bool lendable_keysym(xcb_keysym_t keysym) {
  const bool modifier = keysym >= 0xFFE1 && keysym <= 0xFFEE;
  const bool lock = keysym == 0xFF7F || keysym == 0xFF14;  // Num_Lock, Scroll_Lock
  const bool group_or_level = keysym == 0xFF7E || (keysym >= 0xFE01 && keysym <= 0xFE0F);
  const bool server_action = (keysym & 0xFFFFFF00) == 0x1008FE00;
  return !(modifier || lock || group_or_level || server_action);
}

// Rows of keysyms of different widths are the same when they differ only in trailing NoSymbol.
bool same_row(std::span<const xcb_keysym_t> a, std::span<const xcb_keysym_t> b) {
  const std::size_t common = std::min(a.size(), b.size());
  const auto none = [](xcb_keysym_t keysym) { return keysym == kNoSymbol; };
  return std::ranges::equal(a.first(common), b.first(common)) &&
         std::ranges::all_of(a.subspan(common), none) &&
         std::ranges::all_of(b.subspan(common), none);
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

  // The keysyms of a keycode, one per level and group; empty outside the range.
  std::span<const xcb_keysym_t> row(xcb_keycode_t keycode) const {
    const std::optional<std::size_t> start = offset(keycode);
    if (!start) return {};
    return std::span(keysyms_).subspan(*start, per_keycode_);
  }
  bool is_free(xcb_keycode_t keycode) const {
    const std::span<const xcb_keysym_t> keysyms = row(keycode);
    return !keysyms.empty() &&
           std::ranges::all_of(keysyms, [](xcb_keysym_t keysym) { return keysym == kNoSymbol; });
  }
  bool is_lendable(xcb_keycode_t keycode) const {
    const std::span<const xcb_keysym_t> keysyms = row(keycode);
    return !keysyms.empty() && !is_free(keycode) && std::ranges::all_of(keysyms, lendable_keysym);
  }
  xcb_keysym_t first_keysym(xcb_keycode_t keycode) const {
    const std::span<const xcb_keysym_t> keysyms = row(keycode);
    return keysyms.empty() ? kNoSymbol : keysyms.front();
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
    const std::array<xcb_keysym_t, 2> levels{keysym, keysym};
    set_row(keycode, levels);
  }
  // Notes a keycode mapped to `keysyms`, the rest of its row empty.
  void set_row(xcb_keycode_t keycode, std::span<const xcb_keysym_t> keysyms) {
    const std::optional<std::size_t> start = offset(keycode);
    if (!start) return;
    std::fill_n(keysyms_.begin() + *start, per_keycode_, kNoSymbol);
    std::copy_n(keysyms.begin(), std::min(per_keycode_, keysyms.size()), keysyms_.begin() + *start);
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

// The keycodes that modifiers sit on.
using ModifierKeycodes = std::bitset<256>;

// The keycodes this injector types text with and what it mapped them to: free keycodes, and
// keycodes borrowed from keys that none of the host's scan codes reach, which get their own
// keysyms back once they are idle.
class SpareKeycodes {
 public:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    xcb_keycode_t keycode = 0;
    std::vector<xcb_keysym_t> original;  // the keysyms it had: none for a free keycode
    bool borrowed = false;
    xcb_keysym_t keysym = kNoSymbol;  // none while the keycode has its original keysyms
    std::uint64_t last_used = 0;
    std::uint32_t held = 0;  // presses not yet released: the mapping must stay until then
    // The last event or remap of the keycode has been sent, but the server may not have handled
    // it yet; once it has, clients get the remap interval from `settled_at` on.
    bool unsettled = false;
    Clock::time_point settled_at{};

    void touch() { unsettled = true; }
    bool carries_text() const { return keysym != kNoSymbol; }
    // When it may be remapped; unknown (never) until the server has caught up.
    Clock::time_point ready_at() const {
      return unsettled ? Clock::time_point::max() : settled_at + kRemapInterval;
    }
    bool is_idle_borrowed(Clock::time_point now) const {
      return borrowed && carries_text() && held == 0 && ready_at() <= now;
    }
  };

  // Forgets keycodes that another program has mapped since and takes free ones (from the top of
  // the range, where other programs look last), all but a few left for other programs, and
  // borrows the keys that no scan code of the host reaches and no modifier sits on.
  template <class ReadModifiers>
  void refresh(const Keymap& keymap, xcb_keycode_t min_keycode, xcb_keycode_t max_keycode,
               ReadModifiers modifiers) {
    forget_changed(keymap);
    std::vector<xcb_keycode_t> free;
    std::vector<xcb_keycode_t> lendable;
    for (int keycode = max_keycode; keycode >= min_keycode; --keycode) {
      const auto candidate = static_cast<xcb_keycode_t>(keycode);
      if (reachable_by_scan_code(candidate) || holds(candidate)) continue;
      if (keymap.is_free(candidate)) free.push_back(candidate);
      if (keymap.is_lendable(candidate)) lendable.push_back(candidate);
    }
    if (!lendable.empty()) {
      const ModifierKeycodes on_modifiers = modifiers();
      std::erase_if(lendable, [&](xcb_keycode_t keycode) { return on_modifiers.test(keycode); });
    }
    std::size_t taken = free.size() > kFreeKeycodesLeft ? free.size() - kFreeKeycodesLeft : 0;
    // With hardly any free keycode, one is still better than typing nothing.
    if (slots_.empty() && lendable.empty() && taken == 0)
      taken = std::min<std::size_t>(free.size(), 1);
    for (std::size_t i = 0; i < taken; ++i)
      add(keymap, free[i], false);
    for (const xcb_keycode_t keycode : lendable)
      add(keymap, keycode, true);
  }

  Slot* mapped_to(xcb_keysym_t keysym) {
    if (keysym == kNoSymbol) return nullptr;
    const auto found = std::ranges::find(slots_, keysym, &Slot::keysym);
    return found == slots_.end() ? nullptr : &*found;
  }
  Slot* at(xcb_keycode_t keycode) {
    const auto found = std::ranges::find(slots_, keycode, &Slot::keycode);
    return found == slots_.end() ? nullptr : &*found;
  }
  void note_use(Slot& slot) { slot.last_used = ++uses_; }

  // The server has handled everything sent so far.
  void settle(Clock::time_point now) {
    for (Slot& slot : slots_) {
      if (slot.unsettled) slot.settled_at = now;
      slot.unsettled = false;
    }
  }

  // Takes keycodes for the `wanted` keysyms (distinct, none mapped yet, the most urgent first),
  // as many as can be had at once: the first ones ready, free ones first, then those idle the
  // longest. Keycodes that are held or mapped to a keysym in `coming` (still to be typed) are
  // kept, unless that leaves nothing for the first wanted keysym. Each taken slot carries its
  // keysym from now on.
  std::vector<Slot*> take(std::span<const xcb_keysym_t> wanted,
                          std::span<const xcb_keysym_t> coming, Clock::time_point now) {
    std::vector<Slot*> candidates = in_taking_order(coming, now);
    if (candidates.empty()) candidates = in_taking_order({}, now);
    if (!candidates.empty()) {
      const Clock::time_point soonest = ready_from(*candidates.front(), now);
      std::erase_if(candidates, [&](const Slot* slot) { return ready_from(*slot, now) > soonest; });
    }
    candidates.resize(std::min(wanted.size(), candidates.size()));
    for (std::size_t i = 0; i < candidates.size(); ++i)
      candidates[i]->keysym = wanted[i];
    return candidates;
  }

  // Borrowed keycodes idle for the remap interval, except those a call typing `coming` (in
  // order, each once) would type with or take: they would only be remapped twice.
  std::vector<Slot*> idle_borrowed(std::span<const xcb_keysym_t> coming, Clock::time_point now) {
    const auto unmapped = std::ranges::count_if(
        coming, [&](xcb_keysym_t keysym) { return mapped_to(keysym) == nullptr; });
    std::vector<Slot*> kept = in_taking_order(coming, now);
    kept.resize(std::min<std::size_t>(kept.size(), unmapped));
    std::vector<Slot*> idle;
    for (Slot& slot : slots_) {
      const bool coming_up = std::ranges::find(coming, slot.keysym) != coming.end() ||
                             std::ranges::find(kept, &slot) != kept.end();
      if (slot.is_idle_borrowed(now) && !coming_up) idle.push_back(&slot);
    }
    return idle;
  }
  // When the first borrowed keycode becomes idle; none when no keycode is borrowed.
  std::optional<Clock::time_point> next_idle_borrowed() const {
    std::optional<Clock::time_point> next;
    for (const Slot& slot : slots_) {
      if (!slot.borrowed || !slot.carries_text() || slot.held > 0) continue;
      const Clock::time_point ready =
          slot.unsettled ? Clock::now() + kRemapInterval : slot.ready_at();
      next = next ? std::min(*next, ready) : ready;
    }
    return next;
  }

  std::size_t size() const { return slots_.size(); }
  std::vector<Slot>& slots() { return slots_; }
  bool holds(xcb_keycode_t keycode) const {
    return std::ranges::find(slots_, keycode, &Slot::keycode) != slots_.end();
  }

 private:
  void add(const Keymap& keymap, xcb_keycode_t keycode, bool borrowed) {
    const std::span<const xcb_keysym_t> row = keymap.row(keycode);
    slots_.push_back(Slot{
        .keycode = keycode, .original = std::vector(row.begin(), row.end()), .borrowed = borrowed});
  }

  // A keycode back at its original keysyms carries nothing of ours; one that has neither those
  // nor ours has been taken by another program.
  void forget_changed(const Keymap& keymap) {
    std::erase_if(slots_, [&](Slot& slot) {
      if (same_row(keymap.row(slot.keycode), slot.original)) {
        slot.keysym = kNoSymbol;
        return false;
      }
      return !slot.carries_text() || keymap.first_keysym(slot.keycode) != slot.keysym;
    });
  }

  static Clock::time_point ready_from(const Slot& slot, Clock::time_point now) {
    return std::max(slot.ready_at(), now);
  }

  // The slots that may be remapped: those ready soonest first, then those without text of ours
  // (free keycodes before borrowed ones), then the least recently used.
  std::vector<Slot*> in_taking_order(std::span<const xcb_keysym_t> coming, Clock::time_point now) {
    std::vector<Slot*> candidates;
    for (Slot& slot : slots_) {
      if (slot.held == 0 && std::ranges::find(coming, slot.keysym) == coming.end())
        candidates.push_back(&slot);
    }
    const auto order = [now](const Slot* slot) {
      const bool borrowed_without_text = slot->borrowed && !slot->carries_text();
      return std::tuple(ready_from(*slot, now), slot->carries_text(), borrowed_without_text,
                        slot->last_used);
    };
    std::ranges::sort(candidates, {}, order);
    return candidates;
  }

  std::vector<Slot> slots_;
  std::uint64_t uses_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Auto-repeat

// The keycodes the server auto-repeats while they are down, as GetKeyboardControl reports them
// (the global switch apart).
using AutoRepeats = std::bitset<256>;

std::optional<AutoRepeats> read_auto_repeats(xcb_connection_t* connection) {
  Reply<xcb_get_keyboard_control_reply_t> reply(
      xcb_get_keyboard_control_reply(connection, xcb_get_keyboard_control(connection), nullptr));
  if (!reply) return std::nullopt;
  AutoRepeats repeats;
  for (std::size_t keycode = 0; keycode < repeats.size(); ++keycode) {
    if (reply->auto_repeats[keycode / 8] & (1u << (keycode % 8))) repeats.set(keycode);
  }
  return repeats;
}

// Changes the auto-repeat of one keycode and nothing else of the keyboard's settings. The
// server applies it to the core keyboard and every device on it.
void set_auto_repeat(xcb_connection_t* connection, xcb_keycode_t keycode, bool on) {
  const std::array<std::uint32_t, 2> values{
      keycode, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
  xcb_change_keyboard_control(connection, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values.data());
}

// The keys our presses hold down, and their auto-repeat. The injection this stands in for
// repeats nothing by itself (viewers repeat keys on their side, and their repeats inject
// nothing), but the X server repeats every key that is down, injected ones too: a key-up that
// comes late would turn one press into many. So a keycode does not repeat from our press until
// our release of it, and then repeats as it did before. Keycodes that did not repeat before, all
// other keycodes and the global switch are left alone, so the local user's keys repeat as they
// always did; only the same keycode, pressed locally while we hold it, does not.
//
// The server knows one down state per keycode: whatever pressed it, the first release lets go.
// Its repeat does not stop when the setting changes under a key that already repeats, and does
// not start for a key that is already down, so repeat goes off before the press and comes back
// after the release.
//
// What is turned off lives in the server, not in the connection: a server that goes away takes
// it along, and the next one on the display starts with its own settings. A connection lost to
// a server that goes on, or a program that ends without destroying the injector (a crash), leaves
// the held keycodes down and not repeating until the server ends or someone turns their repeat
// on again (xset r <keycode>); a new injector cannot tell them from keycodes the user keeps from
// repeating. A change the user makes to a held keycode's repeat meanwhile is overwritten by the
// release.
class HeldKeys {
 public:
  // Before our press of `keycode`. `repeats` is what the server has now, read when needed.
  void pressing(xcb_connection_t* connection, xcb_keycode_t keycode,
                std::optional<AutoRepeats>& repeats) {
    if (held_.test(keycode)) return;
    held_.set(keycode);
    if (!repeats) repeats = read_auto_repeats(connection);
    // Unknown, the key is pressed all the same: better a key that may repeat than none.
    if (!repeats || !repeats->test(keycode)) return;
    set_auto_repeat(connection, keycode, false);
    repeats->reset(keycode);
    repeat_turned_off_.set(keycode);
  }

  // After our release of `keycode`.
  void released(xcb_connection_t* connection, xcb_keycode_t keycode,
                std::optional<AutoRepeats>& repeats) {
    held_.reset(keycode);
    if (!repeat_turned_off_.test(keycode)) return;
    set_auto_repeat(connection, keycode, true);
    repeat_turned_off_.reset(keycode);
    if (repeats) repeats->set(keycode);
  }

  std::vector<xcb_keycode_t> held() const {
    std::vector<xcb_keycode_t> keycodes;
    for (std::size_t keycode = 0; keycode < held_.size(); ++keycode) {
      if (held_.test(keycode)) keycodes.push_back(static_cast<xcb_keycode_t>(keycode));
    }
    return keycodes;
  }

 private:
  AutoRepeats held_;
  AutoRepeats repeat_turned_off_;  // of the held keycodes, those we keep from repeating
};

// ---------------------------------------------------------------------------------------------
// Connection

// A key pressed for typed text and not yet released, with the UTF-16 unit whose key-up releases
// it (the low surrogate for a character outside the Basic Multilingual Plane).
struct HeldTextKey {
  std::uint16_t unit = 0;
  xcb_keycode_t keycode = 0;
};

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

  // The keycodes of the modifiers; all of them when that cannot be read, so that none is lent.
  ModifierKeycodes modifier_keycodes() const {
    Reply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(get(), xcb_get_modifier_mapping(get()), nullptr));
    ModifierKeycodes keycodes;
    if (!reply) return keycodes.set();
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int length = xcb_get_modifier_mapping_keycodes_length(reply.get());
    for (int i = 0; i < length; ++i)
      keycodes.set(codes[i]);
    return keycodes;
  }

  std::optional<Keymap> read_keymap() const {
    return Keymap::read(get(), min_keycode_, max_keycode_);
  }
  SpareKeycodes& spares() { return spares_; }
  const SpareKeycodes& spares() const { return spares_; }
  std::vector<HeldTextKey>& held_text() { return held_text_; }
  HeldKeys& held_keys() { return held_keys_; }
  void refresh_spares(const Keymap& keymap) {
    spares_.refresh(keymap, min_keycode_, max_keycode_, [this] { return modifier_keycodes(); });
  }
  // Waits until the server has handled every request sent so far.
  bool catch_up() {
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr));
    if (sync) spares_.settle(SpareKeycodes::Clock::now());
    return sync != nullptr;
  }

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
  std::vector<HeldTextKey> held_text_;
  HeldKeys held_keys_;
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
  std::optional<AutoRepeats>& auto_repeats() { return auto_repeats_; }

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
  std::optional<AutoRepeats> auto_repeats_;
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
    stop_idle_restorer();
    std::lock_guard lock(mutex_);
    const SigpipeBlock sigpipe;
    release_held_keys();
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
    restore_idle_keycodes_before(records, batch);
    std::size_t processed = 0;
    for (; processed < records.size(); ++processed) {
      batch.start_record(processed);
      if (!inject(records.subspan(processed), batch)) break;
    }
    const std::uint32_t inserted = batch.finish(processed);
    session_->spares().settle(Clock::now());
    if (session_->broken()) session_.reset();
    last_call_at_ = Clock::now();
    if (session_ && session_->spares().next_idle_borrowed()) start_idle_restorer();
    idle_restorer_wake_.notify_all();
    return inserted;
  }

 private:
  using Clock = SpareKeycodes::Clock;

  // The first of `ahead`; the rest is what the call still brings, for typed text to look at.
  bool inject(std::span<const InputRecord> ahead, Batch& batch) {
    const InputRecord& record = ahead.front();
    if (record.type == RecordType::mouse) return inject_mouse(record.mouse, batch);
    if (record.type != RecordType::keyboard) return false;
    if (record.keyboard.flags & kKeyUnicode) return type_unit(ahead, batch);
    return inject_key(ahead, batch);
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

  bool inject_key(std::span<const InputRecord> ahead, Batch& batch) {
    const KeyboardInput& key = ahead.front().keyboard;
    // Virtual-key codes would need the system's layout tables; the host sends scan codes.
    if (!(key.flags & kKeyScancode)) return false;
    const std::optional<xcb_keycode_t> keycode =
        session_->keycode_for_scan(key.scan, (key.flags & kKeyExtended) != 0);
    if (!keycode) return false;
    if (key.flags & kKeyUp) {
      release(batch, *keycode);
    } else {
      press(batch, *keycode, ahead);
    }
    batch.modifiers().reset();
    return true;
  }

  // Presses the key of the key-down record that starts `ahead`. The keys of a call are pressed
  // and released through these two, so that no key we hold repeats. A key that the very next
  // record releases (typed text always, strokes often) is let go right after the server pressed
  // it, with no time to repeat in between: its repeat is left alone, and typing costs no more
  // requests than it did.
  void press(Batch& batch, xcb_keycode_t keycode, std::span<const InputRecord> ahead) {
    if (!released_by_next_record(ahead)) {
      session_->held_keys().pressing(session_->get(), keycode, batch.auto_repeats());
    }
    fake_key(batch, XCB_KEY_PRESS, keycode);
  }

  void release(Batch& batch, xcb_keycode_t keycode) {
    fake_key(batch, XCB_KEY_RELEASE, keycode);
    session_->held_keys().released(session_->get(), keycode, batch.auto_repeats());
  }

  void fake_key(Batch& batch, std::uint8_t type, xcb_keycode_t keycode) {
    batch.add(xcb_test_fake_input_checked(session_->get(), type, keycode, XCB_CURRENT_TIME,
                                          XCB_NONE, 0, 0, XCB_NONE));
  }

  static bool released_by_next_record(std::span<const InputRecord> ahead) {
    if (ahead.size() < 2 || ahead[1].type != RecordType::keyboard) return false;
    const KeyboardInput& down = ahead[0].keyboard;
    const KeyboardInput& up = ahead[1].keyboard;
    return up.scan == down.scan && up.flags == (down.flags | kKeyUp);
  }

  // A key-down unit presses its character's key, the key-up of the same unit releases it, as the
  // system's Unicode keys do; a key-up of a unit that pressed nothing has nothing to do.
  bool type_unit(std::span<const InputRecord> ahead, Batch& batch) {
    const KeyboardInput& key = ahead.front().keyboard;
    if (key.flags & kKeyUp) {
      release_text_key(key.scan, batch);
      return true;
    }
    const std::optional<char32_t> character = text_.down(key.scan);
    if (!character) return true;
    return press_character(keysym_for(*character), key.scan, ahead, batch);
  }

  void release_text_key(std::uint16_t unit, Batch& batch) {
    std::vector<HeldTextKey>& held = session_->held_text();
    const auto found = std::ranges::find(held, unit, &HeldTextKey::unit);
    if (found == held.end()) return;
    const xcb_keycode_t keycode = found->keycode;
    held.erase(found);
    release(batch, keycode);
    if (SpareKeycodes::Slot* slot = session_->spares().at(keycode)) {
      if (slot->held > 0) --slot->held;
      slot->touch();
    }
  }

  bool press_character(xcb_keysym_t keysym, std::uint16_t unit, std::span<const InputRecord> ahead,
                       Batch& batch) {
    if (!look_up_keyboard(batch)) return false;
    std::optional<xcb_keycode_t> keycode = keycode_typing(keysym, batch);
    if (!keycode) {
      if (!map_coming_characters(keysym, ahead, batch)) return false;
      keycode = keycode_typing(keysym, batch);
      if (!keycode) return false;
    }
    press(batch, *keycode, ahead);
    session_->held_text().push_back({unit, *keycode});
    if (SpareKeycodes::Slot* slot = session_->spares().at(*keycode)) {
      ++slot->held;
      slot->touch();
    }
    return true;
  }

  // The keyboard mapping and the modifiers, read once per call (again after a key changed them).
  bool look_up_keyboard(Batch& batch) {
    std::optional<Keymap>& keymap = batch.keymap();
    if (!keymap) {
      keymap = session_->read_keymap();
      if (!keymap) return false;
      session_->refresh_spares(*keymap);
    }
    std::optional<std::uint16_t>& modifiers = batch.modifiers();
    if (!modifiers) modifiers = session_->modifiers();
    return modifiers.has_value();
  }

  // A character on a key's base level needs no remapping, unless a modifier would change it.
  // The spare keycodes are left to their own bookkeeping.
  std::optional<xcb_keycode_t> keyboard_keycode(xcb_keysym_t keysym, Batch& batch) {
    if (*batch.modifiers() & kLevelModifiers) return std::nullopt;
    const auto spare = [&](xcb_keycode_t k) { return session_->spares().holds(k); };
    return batch.keymap()->base_level_keycode(keysym, spare);
  }

  // The keycode that types `keysym` now, without remapping.
  std::optional<xcb_keycode_t> keycode_typing(xcb_keysym_t keysym, Batch& batch) {
    if (const auto keycode = keyboard_keycode(keysym, batch)) return keycode;
    SpareKeycodes::Slot* slot = session_->spares().mapped_to(keysym);
    if (slot == nullptr) return std::nullopt;
    session_->spares().note_use(*slot);
    return slot->keycode;
  }

  // The keysyms that need a spare keycode from `keysym` (typed now) on through the text the call
  // still brings, in order, each once. It ends at a key record, which may change the modifiers.
  std::vector<xcb_keysym_t> coming_spare_keysyms(xcb_keysym_t keysym,
                                                 std::span<const InputRecord> ahead, Batch& batch) {
    return spare_keysyms_of({keysym}, ahead.subspan(1), batch);
  }

  // `coming` followed by the keysyms of the text in `records` (up to the first key record) that
  // need a spare keycode, each once, as far as the spare keycodes could take them.
  std::vector<xcb_keysym_t> spare_keysyms_of(std::vector<xcb_keysym_t> coming,
                                             std::span<const InputRecord> records, Batch& batch) {
    const std::size_t enough = 2 * session_->spares().size();
    TextUnits text = text_;
    for (const InputRecord& record : records) {
      if (coming.size() >= enough) break;
      if (record.type != RecordType::keyboard) continue;
      const KeyboardInput& key = record.keyboard;
      if (!(key.flags & kKeyUnicode)) break;
      if (key.flags & kKeyUp) continue;
      const std::optional<char32_t> character = text.down(key.scan);
      if (!character) continue;
      const xcb_keysym_t next = keysym_for(*character);
      if (std::ranges::find(coming, next) == coming.end() && !keyboard_keycode(next, batch))
        coming.push_back(next);
    }
    return coming;
  }

  // Maps `keysym` and as many of the characters after it as there are keycodes to spare, with
  // one mapping request per run of adjacent keycodes. Waits only for keycodes whose last event
  // lies less than the remap interval back.
  bool map_coming_characters(xcb_keysym_t keysym, std::span<const InputRecord> ahead,
                             Batch& batch) {
    SpareKeycodes& spares = session_->spares();
    const std::vector<xcb_keysym_t> coming = coming_spare_keysyms(keysym, ahead, batch);
    std::vector<xcb_keysym_t> wanted;
    for (const xcb_keysym_t next : coming) {
      if (spares.mapped_to(next) == nullptr) wanted.push_back(next);
    }
    std::vector<SpareKeycodes::Slot*> taken = spares.take(wanted, coming, Clock::now());
    if (taken.empty()) return false;
    wait_for_clients(taken);
    std::ranges::sort(taken, {}, &SpareKeycodes::Slot::keycode);
    for (std::size_t start = 0; start < taken.size();) {
      std::size_t end = start + 1;
      while (end < taken.size() && taken[end]->keycode == taken[end - 1]->keycode + 1)
        ++end;
      remap_run(std::span(taken).subspan(start, end - start), batch);
      start = end;
    }
    return true;
  }

  // Clients must have had the time to read the mapping for the last events and remaps of these
  // keycodes. The interval counts from when the server has handled those, which may lag well
  // behind their requests while it works through remappings.
  void wait_for_clients(std::span<SpareKeycodes::Slot* const> slots) {
    const auto ready = [&] {
      return std::ranges::max(slots, {}, &SpareKeycodes::Slot::ready_at)->ready_at();
    };
    if (ready() <= Clock::now()) return;
    // Catching up settles every keycode this call has typed with so far, so that their interval
    // runs during the wait rather than from the end of the call.
    if (!session_->catch_up()) return;
    std::this_thread::sleep_until(ready());
  }

  // Both levels carry the character, so that a held Shift keeps it as it is and a lone letter
  // is not read as its lower case. The server handles the request before the presses after it.
  void remap_run(std::span<SpareKeycodes::Slot* const> run, Batch& batch) {
    std::vector<xcb_keysym_t> levels;
    for (const SpareKeycodes::Slot* slot : run) {
      levels.insert(levels.end(), {slot->keysym, slot->keysym});
      batch.keymap()->set(slot->keycode, slot->keysym);
    }
    batch.add(xcb_change_keyboard_mapping_checked(session_->get(),
                                                  static_cast<std::uint8_t>(run.size()),
                                                  run.front()->keycode, 2, levels.data()));
  }

  // Gives borrowed keycodes idle for the remap interval their own keysyms back as a call starts,
  // but not those the call is about to type with or remap anyway. Only after a pause: while
  // calls come back to back, an idle keycode is the next one they need, and restoring it would
  // cost it another interval.
  void restore_idle_keycodes_before(std::span<const InputRecord> records, Batch& batch) {
    SpareKeycodes& spares = session_->spares();
    const std::optional<Clock::time_point> next = spares.next_idle_borrowed();
    const Clock::time_point now = Clock::now();
    if (!next || *next > now || now < last_call_at_ + kRemapInterval) return;
    if (!look_up_keyboard(batch)) return;
    const std::vector<xcb_keysym_t> coming = spare_keysyms_of({}, records, batch);
    write_original_keysyms(spares.idle_borrowed(coming, Clock::now()), &*batch.keymap());
  }

  // Writes the slots' original keysyms back, one mapping request per run of adjacent keycodes.
  // Like a remap, it must be read by clients before the keycodes are remapped again.
  void write_original_keysyms(std::vector<SpareKeycodes::Slot*> slots, Keymap* keymap) {
    std::ranges::sort(slots, {}, &SpareKeycodes::Slot::keycode);
    for (std::size_t start = 0; start < slots.size();) {
      const std::size_t width = slots[start]->original.size();
      std::vector<xcb_keysym_t> keysyms = slots[start]->original;
      std::size_t end = start + 1;
      while (end < slots.size() && slots[end]->keycode == slots[end - 1]->keycode + 1 &&
             slots[end]->original.size() == width) {
        keysyms.insert(keysyms.end(), slots[end]->original.begin(), slots[end]->original.end());
        ++end;
      }
      xcb_change_keyboard_mapping(session_->get(), static_cast<std::uint8_t>(end - start),
                                  slots[start]->keycode, static_cast<std::uint8_t>(width),
                                  keysyms.data());
      for (std::size_t i = start; i < end; ++i)
        restored(*slots[i], keymap);
      start = end;
    }
  }

  static void restored(SpareKeycodes::Slot& slot, Keymap* keymap) {
    slot.keysym = kNoSymbol;
    slot.touch();
    if (keymap != nullptr) keymap->set_row(slot.keycode, slot.original);
  }

  // The slots that still carry text of ours as the server has them now (another program may have
  // mapped some since); all that carry text when the mapping cannot be read.
  std::vector<SpareKeycodes::Slot*> carrying_text(bool borrowed_only) {
    if (const std::optional<Keymap> keymap = session_->read_keymap())
      session_->refresh_spares(*keymap);
    std::vector<SpareKeycodes::Slot*> slots;
    for (SpareKeycodes::Slot& slot : session_->spares().slots()) {
      if (slot.carries_text() && slot.held == 0 && (slot.borrowed || !borrowed_only))
        slots.push_back(&slot);
    }
    return slots;
  }

  // Nobody could release the keys the injector still holds once it is gone (the server keeps
  // them down), so it lets go of them, the keyboard's and typed text's alike, and gives their
  // keycodes their repeat back. Disconnecting drops requests still queued and even flushed ones
  // may go unhandled, so it waits for the server to have handled them.
  void release_held_keys() {
    if (!session_ || session_->broken()) return;
    std::optional<AutoRepeats> unread;
    for (const xcb_keycode_t keycode : session_->held_keys().held()) {
      xcb_test_fake_input(session_->get(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0,
                          0, XCB_NONE);
      session_->held_keys().released(session_->get(), keycode, unread);
    }
    for (const HeldTextKey& held : session_->held_text()) {
      if (SpareKeycodes::Slot* slot = session_->spares().at(held.keycode)) {
        slot->held = 0;
        slot->touch();
      }
    }
    session_->held_text().clear();
    session_->catch_up();
  }

  // Gives the keycodes used for text back as they were found, unless another program has mapped
  // them since. Like a remap, only once clients have had the time to read the mapping for the
  // last events.
  void restore_spare_keycodes() {
    if (!session_ || session_->broken()) return;
    if (session_->spares().size() == 0 || !session_->catch_up()) return;
    const std::vector<SpareKeycodes::Slot*> slots = carrying_text(false);
    if (slots.empty()) return;
    std::this_thread::sleep_until(
        std::ranges::max(slots, {}, &SpareKeycodes::Slot::ready_at)->ready_at());
    write_original_keysyms(slots, nullptr);
    session_->catch_up();
  }

  // ---------------------------------------------------------------------------------------------
  // Borrowed keycodes go back to their own keysyms once nobody has typed for the remap interval,
  // also when no further call comes. A thread waits for that; while calls keep coming, it leaves
  // the keycodes to them, which restore what they do not need.

  void start_idle_restorer() {
    if (idle_restorer_.joinable() || idle_restorer_failed_) return;
    try {
      idle_restorer_ = std::thread([this] { run_idle_restorer(); });
    } catch (const std::system_error& error) {
      idle_restorer_failed_ = true;
      write_diagnostic_line(std::string("input: no thread to restore borrowed keycodes: ") +
                            error.what());
    }
  }

  void stop_idle_restorer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    idle_restorer_wake_.notify_all();
    if (idle_restorer_.joinable()) idle_restorer_.join();
  }

  void run_idle_restorer() {
    x11::block_sigpipe_on_this_thread();
    set_current_thread_name("input-restore");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const std::optional<Clock::time_point> due = idle_restore_due();
      if (!due) {
        idle_restorer_wake_.wait(lock);
      } else if (Clock::now() < *due) {
        idle_restorer_wake_.wait_until(lock, *due);
      } else {
        restore_idle_borrowed_keycodes();
      }
    }
  }

  // When the restorer has work: the first borrowed keycode idle, but not before the injector as
  // a whole has been idle for the interval.
  std::optional<Clock::time_point> idle_restore_due() const {
    if (!session_ || session_->broken()) return std::nullopt;
    const std::optional<Clock::time_point> next = session_->spares().next_idle_borrowed();
    if (!next) return std::nullopt;
    return std::max(*next, last_call_at_ + kRemapInterval);
  }

  void restore_idle_borrowed_keycodes() {
    session_->discard_events();
    if (!session_->catch_up()) return;
    std::vector<SpareKeycodes::Slot*> slots = carrying_text(true);
    std::erase_if(slots, [now = Clock::now()](const SpareKeycodes::Slot* slot) {
      return !slot->is_idle_borrowed(now);
    });
    write_original_keysyms(slots, nullptr);
    session_->catch_up();
  }

  std::mutex mutex_;
  const X11InputOptions options_;
  std::optional<Session> session_;
  // The input stream's state outlives a connection.
  WheelAxis vertical_;
  WheelAxis horizontal_;
  TextUnits text_;
  Clock::time_point last_call_at_{};
  // The restorer of idle borrowed keycodes, started with the first of them; it shares the lock.
  std::condition_variable idle_restorer_wake_;
  bool stopping_ = false;
  bool idle_restorer_failed_ = false;
  std::thread idle_restorer_;
};

}  // namespace

std::shared_ptr<InputInjector> make_x11_input_injector(X11InputOptions options) {
  return std::make_shared<X11InputInjector>(std::move(options));
}

}  // namespace orvo::platform::input
