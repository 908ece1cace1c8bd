#include "desktop/input_requests.h"

#include <array>
#include <cmath>
#include <limits>

namespace orvo::desktop {
namespace {

namespace in = platform::input;
using in::InputRecord;

constexpr std::array<KeyEntry, 81> kKeyCodes{{
    {"KeyA", {0x1E}},
    {"KeyB", {0x30}},
    {"KeyC", {0x2E}},
    {"KeyD", {0x20}},
    {"KeyE", {0x12}},
    {"KeyF", {0x21}},
    {"KeyG", {0x22}},
    {"KeyH", {0x23}},
    {"KeyI", {0x17}},
    {"KeyJ", {0x24}},
    {"KeyK", {0x25}},
    {"KeyL", {0x26}},
    {"KeyM", {0x32}},
    {"KeyN", {0x31}},
    {"KeyO", {0x18}},
    {"KeyP", {0x19}},
    {"KeyQ", {0x10}},
    {"KeyR", {0x13}},
    {"KeyS", {0x1F}},
    {"KeyT", {0x14}},
    {"KeyU", {0x16}},
    {"KeyV", {0x2F}},
    {"KeyW", {0x11}},
    {"KeyX", {0x2D}},
    {"KeyY", {0x15}},
    {"KeyZ", {0x2C}},
    {"Digit1", {0x02}},
    {"Digit2", {0x03}},
    {"Digit3", {0x04}},
    {"Digit4", {0x05}},
    {"Digit5", {0x06}},
    {"Digit6", {0x07}},
    {"Digit7", {0x08}},
    {"Digit8", {0x09}},
    {"Digit9", {0x0A}},
    {"Digit0", {0x0B}},
    {"Enter", {0x1C}},
    {"Escape", {0x01}},
    {"Backspace", {0x0E}},
    {"Tab", {0x0F}},
    {"Space", {0x39}},
    {"Minus", {0x0C}},
    {"Equal", {0x0D}},
    {"BracketLeft", {0x1A}},
    {"BracketRight", {0x1B}},
    {"Backslash", {0x2B}},
    {"Semicolon", {0x27}},
    {"Quote", {0x28}},
    {"Backquote", {0x29}},
    {"Comma", {0x33}},
    {"Period", {0x34}},
    {"Slash", {0x35}},
    {"ArrowLeft", {0x4B, true}},
    {"ArrowRight", {0x4D, true}},
    {"ArrowUp", {0x48, true}},
    {"ArrowDown", {0x50, true}},
    {"Home", {0x47, true}},
    {"End", {0x4F, true}},
    {"PageUp", {0x49, true}},
    {"PageDown", {0x51, true}},
    {"Delete", {0x53, true}},
    {"ShiftLeft", {0x2A}},
    {"ShiftRight", {0x36}},
    {"ControlLeft", {0x1D}},
    {"ControlRight", {0x1D, true}},
    {"AltLeft", {0x38}},
    {"AltRight", {0x38, true}},
    {"MetaLeft", {0x5B, true}},
    {"MetaRight", {0x5C, true}},
    {"F1", {0x3B}},
    {"F2", {0x3C}},
    {"F3", {0x3D}},
    {"F4", {0x3E}},
    {"F5", {0x3F}},
    {"F6", {0x40}},
    {"F7", {0x41}},
    {"F8", {0x42}},
    {"F9", {0x43}},
    {"F10", {0x44}},
    {"F11", {0x57}},
    {"F12", {0x58}},
}};

struct ButtonFlags {
  std::uint32_t down;
  std::uint32_t up;
};
constexpr ButtonFlags kButtonFlags[] = {
    {in::kMouseLeftDown, in::kMouseLeftUp},
    {in::kMouseMiddleDown, in::kMouseMiddleUp},
    {in::kMouseRightDown, in::kMouseRightUp},
};

// A number member as a 64-bit float; absent or of another type counts as 0.
double number_member(const nlohmann::json& request, const char* name) {
  const auto it = request.find(name);
  if (it == request.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

bool flag_member(const nlohmann::json& request, const char* name) {
  const auto it = request.find(name);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

// An unsigned integer member; absent, negative, fractional or of another type counts as 0.
std::uint64_t unsigned_member(const nlohmann::json& request, const char* name) {
  const auto it = request.find(name);
  if (it == request.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Rounded to nearest (halves away from zero) and saturated to the signed 32-bit range.
std::int32_t saturated_round(double value) {
  const double rounded = std::round(value);
  if (std::isnan(rounded)) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  in::MouseInput m;
  m.dx = dx;
  m.dy = dy;
  m.mouse_data = data;
  m.flags = flags;
  return InputRecord::of(m);
}

InputRecord key_record(std::uint16_t scan, std::uint32_t flags) {
  in::KeyboardInput k;
  k.scan = scan;
  k.flags = flags;
  return InputRecord::of(k);
}

InputRecord scan_code_record(ScanCode scan, bool up) {
  return key_record(
      scan.code, in::kKeyScancode | (up ? in::kKeyUp : 0) | (scan.extended ? in::kKeyExtended : 0));
}

std::expected<void, std::string> sent(platform::input::InputInjector& injector,
                                      std::span<const InputRecord> records) {
  SendOutcome outcome = send_inputs(injector, records);
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return {};
}

std::expected<void, std::string> pointer(const nlohmann::json& request,
                                         platform::input::InputInjector& injector) {
  const InputRecord move = mouse(absolute_coordinate(number_member(request, "x")),
                                 absolute_coordinate(number_member(request, "y")), 0,
                                 in::kMouseMove | in::kMouseAbsolute);
  return sent(injector, {&move, 1});
}

std::expected<void, std::string> button(const nlohmann::json& request, HeldInputs& held,
                                        platform::input::InputInjector& injector) {
  const std::uint64_t number = unsigned_member(request, "button");
  if (number > 2) return std::unexpected(std::string("不支持此鼠标按钮"));
  const auto button = static_cast<std::uint8_t>(number);
  const bool down = flag_member(request, "down");
  if (down) {
    held.buttons.insert(button);
    held.unreleased_buttons.erase(button);
  } else {
    held.buttons.erase(button);
  }
  const std::int32_t x = absolute_coordinate(number_member(request, "x"));
  const std::int32_t y = absolute_coordinate(number_member(request, "y"));
  const std::uint32_t flag = down ? kButtonFlags[button].down : kButtonFlags[button].up;
  const InputRecord records[] = {mouse(x, y, 0, in::kMouseMove | in::kMouseAbsolute),
                                 mouse(x, y, 0, in::kMouseMove | in::kMouseAbsolute | flag)};
  auto result = sent(injector, records);
  if (!result && !down) held.unreleased_buttons.insert(button);
  return result;
}

std::expected<void, std::string> scroll(const nlohmann::json& request,
                                        platform::input::InputInjector& injector) {
  std::vector<InputRecord> records;
  const double dy = number_member(request, "dy");
  const double dx = number_member(request, "dx");
  if (dy != 0.0) {
    records.push_back(
        mouse(0, 0, static_cast<std::uint32_t>(saturated_round(-dy)), in::kMouseWheel));
  }
  if (dx != 0.0) {
    records.push_back(
        mouse(0, 0, static_cast<std::uint32_t>(saturated_round(dx)), in::kMouseHorizontalWheel));
  }
  return sent(injector, records);
}

std::expected<void, std::string> key(const nlohmann::json& request, HeldInputs& held,
                                     platform::input::InputInjector& injector) {
  const auto code_member = request.find("code");
  if (code_member == request.end() || !code_member->is_string()) {
    return std::unexpected(std::string("按键请求缺少 code"));
  }
  const std::string& code = code_member->get_ref<const std::string&>();
  const auto scan = scan_code_for_key(code);
  if (!scan) return std::unexpected(std::string("不支持此按键"));
  const bool down = flag_member(request, "down");
  if (down && flag_member(request, "repeat")) return {};
  if (down) {
    held.keys.insert(code);
    held.unreleased_keys.erase(code);
  } else {
    held.keys.erase(code);
  }
  const InputRecord record = scan_code_record(*scan, !down);
  auto result = sent(injector, {&record, 1});
  if (!result && !down) held.unreleased_keys.insert(code);
  return result;
}

// UTF-16 code units of UTF-8 text; invalid sequences cannot occur in a parsed JSON string.
std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t code = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      code = lead & 0x07, length = 4;
    } else if (lead >= 0xE0) {
      code = lead & 0x0F, length = 3;
    } else if (lead >= 0xC0) {
      code = lead & 0x1F, length = 2;
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return units;
}

bool is_unicode_key_down(const InputRecord& record) {
  return record.type == in::RecordType::keyboard && (record.keyboard.flags & in::kKeyUnicode) &&
         !(record.keyboard.flags & in::kKeyUp);
}

std::expected<void, std::string> type_text(const nlohmann::json& request, HeldInputs& held,
                                           platform::input::InputInjector& injector) {
  const auto text_member = request.find("text");
  if (text_member == request.end() || !text_member->is_string()) {
    return std::unexpected(std::string("文本请求缺少 text"));
  }
  std::vector<InputRecord> records;
  for (const std::uint16_t unit : utf16_units(text_member->get_ref<const std::string&>())) {
    records.push_back(key_record(unit, in::kKeyUnicode));
    records.push_back(key_record(unit, in::kKeyUnicode | in::kKeyUp));
  }
  SendOutcome outcome = send_inputs(injector, records);
  if (!outcome.error) return {};
  // Every key-down is followed by its key-up, so only the last record that went in can be a
  // key-down without its key-up.
  if (outcome.inserted > 0 && is_unicode_key_down(records[outcome.inserted - 1])) {
    held.unreleased_text_units.insert(records[outcome.inserted - 1].keyboard.scan);
  }
  return std::unexpected(std::move(*outcome.error));
}

// The releases of the given keys, text units and buttons, in that order; unknown codes are
// skipped.
struct Releases {
  std::vector<InputRecord> records;
  std::vector<std::string> keys;          // the code of each key record
  std::vector<std::uint16_t> text_units;  // the unit of each text key record
  std::vector<std::uint8_t> buttons;      // the button of each button record
};

Releases releases_of(const std::set<std::string>& keys,
                     const std::multiset<std::uint16_t>& text_units,
                     const std::set<std::uint8_t>& buttons) {
  Releases releases;
  for (const std::string& code : keys) {
    if (const auto scan = scan_code_for_key(code)) {
      releases.records.push_back(scan_code_record(*scan, true));
      releases.keys.push_back(code);
    }
  }
  for (const std::uint16_t unit : text_units) {
    releases.records.push_back(key_record(unit, in::kKeyUnicode | in::kKeyUp));
    releases.text_units.push_back(unit);
  }
  for (const std::uint8_t button : buttons) {
    if (button > 2) continue;
    releases.records.push_back(mouse(0, 0, 0, kButtonFlags[button].up));
    releases.buttons.push_back(button);
  }
  return releases;
}

// The part of `sent` past the first `inserted` records, which are used up: the releases of one
// kind that did not go through.
template <class Set, class Item>
Set not_sent_of(const std::vector<Item>& sent, std::size_t& inserted) {
  const std::size_t went_through = std::min(inserted, sent.size());
  inserted -= went_through;
  return Set(sent.begin() + static_cast<std::ptrdiff_t>(went_through), sent.end());
}

// Sends the releases; the ones that did not go through become the new unreleased sets.
void send_releases(Releases releases, HeldInputs& held, platform::input::InputInjector& injector) {
  std::size_t inserted = send_inputs(injector, releases.records).inserted;
  held.unreleased_keys = not_sent_of<std::set<std::string>>(releases.keys, inserted);
  held.unreleased_text_units =
      not_sent_of<std::multiset<std::uint16_t>>(releases.text_units, inserted);
  held.unreleased_buttons = not_sent_of<std::set<std::uint8_t>>(releases.buttons, inserted);
}

}  // namespace

std::optional<ScanCode> scan_code_for_key(std::string_view code) {
  for (const KeyEntry& entry : kKeyCodes) {
    if (entry.code == code) return entry.scan;
  }
  return std::nullopt;
}

std::span<const KeyEntry> key_code_table() {
  return kKeyCodes;
}

SendOutcome send_inputs(platform::input::InputInjector& injector,
                        std::span<const InputRecord> records) {
  SendOutcome outcome;
  while (outcome.inserted < records.size()) {
    const auto chunk = records.subspan(
        outcome.inserted, std::min(kSendInputChunk, records.size() - outcome.inserted));
    const std::uint32_t inserted = injector.send_input(chunk);
    outcome.inserted += std::min<std::size_t>(inserted, chunk.size());
    if (inserted != chunk.size()) {
      outcome.error = "系统拒绝了输入注入（" + std::to_string(inserted) + "/" +
                      std::to_string(chunk.size()) + "）";
      break;
    }
  }
  return outcome;
}

std::int32_t absolute_coordinate(double normalised) {
  return saturated_round(normalised * static_cast<double>(in::kAbsoluteMax));
}

bool is_input_request(std::string_view type) {
  return type == "pointer" || type == "button" || type == "scroll" || type == "key" ||
         type == "text";
}

std::expected<void, std::string> handle_input_request(std::string_view type,
                                                      const nlohmann::json& request,
                                                      HeldInputs& held,
                                                      platform::input::InputInjector& injector) {
  retry_unreleased_inputs(held, injector);
  if (type == "pointer") return pointer(request, injector);
  if (type == "button") return button(request, held, injector);
  if (type == "scroll") return scroll(request, injector);
  if (type == "key") return key(request, held, injector);
  return type_text(request, held, injector);
}

void release_held_inputs(HeldInputs& held, platform::input::InputInjector& injector) {
  std::set<std::string> keys = std::move(held.keys);
  keys.insert(held.unreleased_keys.begin(), held.unreleased_keys.end());
  std::set<std::uint8_t> buttons = std::move(held.buttons);
  buttons.insert(held.unreleased_buttons.begin(), held.unreleased_buttons.end());
  held.keys.clear();
  held.buttons.clear();
  send_releases(releases_of(keys, held.unreleased_text_units, buttons), held, injector);
}

void retry_unreleased_inputs(HeldInputs& held, platform::input::InputInjector& injector) {
  if (held.unreleased_keys.empty() && held.unreleased_text_units.empty() &&
      held.unreleased_buttons.empty()) {
    return;
  }
  send_releases(
      releases_of(held.unreleased_keys, held.unreleased_text_units, held.unreleased_buttons), held,
      injector);
}

}  // namespace orvo::desktop
