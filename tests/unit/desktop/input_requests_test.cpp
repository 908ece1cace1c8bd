#include "desktop/input_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace orvo::desktop {

void PrintTo(const ScanCode& scan, std::ostream* out) {
  *out << "0x" << std::hex << scan.code << (scan.extended ? " extended" : "");
}

namespace {

namespace in = platform::input;
using nlohmann::json;

// Browser key codes and their set-1 make codes, extended keys marked, written out here so that
// every entry of the code's table is checked against an independent copy.
struct ExpectedKey {
  std::string_view code;
  ScanCode scan;
};
constexpr ExpectedKey kExpectedKeys[] = {
    {"KeyA", {0x1E, false}},        {"KeyB", {0x30, false}},        {"KeyC", {0x2E, false}},
    {"KeyD", {0x20, false}},        {"KeyE", {0x12, false}},        {"KeyF", {0x21, false}},
    {"KeyG", {0x22, false}},        {"KeyH", {0x23, false}},        {"KeyI", {0x17, false}},
    {"KeyJ", {0x24, false}},        {"KeyK", {0x25, false}},        {"KeyL", {0x26, false}},
    {"KeyM", {0x32, false}},        {"KeyN", {0x31, false}},        {"KeyO", {0x18, false}},
    {"KeyP", {0x19, false}},        {"KeyQ", {0x10, false}},        {"KeyR", {0x13, false}},
    {"KeyS", {0x1F, false}},        {"KeyT", {0x14, false}},        {"KeyU", {0x16, false}},
    {"KeyV", {0x2F, false}},        {"KeyW", {0x11, false}},        {"KeyX", {0x2D, false}},
    {"KeyY", {0x15, false}},        {"KeyZ", {0x2C, false}},        {"Digit1", {0x02, false}},
    {"Digit2", {0x03, false}},      {"Digit3", {0x04, false}},      {"Digit4", {0x05, false}},
    {"Digit5", {0x06, false}},      {"Digit6", {0x07, false}},      {"Digit7", {0x08, false}},
    {"Digit8", {0x09, false}},      {"Digit9", {0x0A, false}},      {"Digit0", {0x0B, false}},
    {"Enter", {0x1C, false}},       {"Escape", {0x01, false}},      {"Backspace", {0x0E, false}},
    {"Tab", {0x0F, false}},         {"Space", {0x39, false}},       {"Minus", {0x0C, false}},
    {"Equal", {0x0D, false}},       {"BracketLeft", {0x1A, false}}, {"BracketRight", {0x1B, false}},
    {"Backslash", {0x2B, false}},   {"Semicolon", {0x27, false}},   {"Quote", {0x28, false}},
    {"Backquote", {0x29, false}},   {"Comma", {0x33, false}},       {"Period", {0x34, false}},
    {"Slash", {0x35, false}},       {"ArrowLeft", {0x4B, true}},    {"ArrowRight", {0x4D, true}},
    {"ArrowUp", {0x48, true}},      {"ArrowDown", {0x50, true}},    {"Home", {0x47, true}},
    {"End", {0x4F, true}},          {"PageUp", {0x49, true}},       {"PageDown", {0x51, true}},
    {"Delete", {0x53, true}},       {"ShiftLeft", {0x2A, false}},   {"ShiftRight", {0x36, false}},
    {"ControlLeft", {0x1D, false}}, {"ControlRight", {0x1D, true}}, {"AltLeft", {0x38, false}},
    {"AltRight", {0x38, true}},     {"MetaLeft", {0x5B, true}},     {"MetaRight", {0x5C, true}},
    {"F1", {0x3B, false}},          {"F2", {0x3C, false}},          {"F3", {0x3D, false}},
    {"F4", {0x3E, false}},          {"F5", {0x3F, false}},          {"F6", {0x40, false}},
    {"F7", {0x41, false}},          {"F8", {0x42, false}},          {"F9", {0x43, false}},
    {"F10", {0x44, false}},         {"F11", {0x57, false}},         {"F12", {0x58, false}},
};

TEST(KeyCodeTable, IsExactlyTheEightyOneCodesWithTheirScanCodes) {
  const auto table = key_code_table();
  ASSERT_EQ(table.size(), std::size(kExpectedKeys));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ExpectedKey& expected = kExpectedKeys[i];
    EXPECT_EQ(table[i].code, expected.code) << "entry " << i;
    EXPECT_EQ(table[i].scan, expected.scan) << expected.code;
    EXPECT_EQ(scan_code_for_key(expected.code), expected.scan) << expected.code;
  }
  for (const char* unsupported : {"keyA", "KEYA", "", "Numpad1", "CapsLock", "F13", "KeyA "}) {
    EXPECT_FALSE(scan_code_for_key(unsupported)) << unsupported;
  }
}

TEST(Coordinates, MapToAbsoluteUnitsRoundedAndSaturated) {
  struct Case {
    double normalised;
    std::int32_t absolute;
  };
  const Case cases[] = {{0.0, 0},
                        {1.0, 65535},
                        {0.5, 32768},
                        {0.25, 16384},
                        {-0.00001, -1},
                        {2.0, 131070},
                        {1e12, 2147483647},
                        {-1e12, -2147483647 - 1},
                        {1.0 / 65535 / 2, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(absolute_coordinate(c.normalised), c.absolute) << c.normalised;
}

class InputRequests : public ::testing::Test {
 protected:
  std::expected<void, std::string> request(const json& body) {
    return handle_input_request(body["type"].get<std::string>(), body, held_, injector_);
  }
  std::vector<in::InputRecord> sent() { return injector_.inserted(); }

  HeldInputs held_;
  in::RecordingInjector injector_;
};

TEST_F(InputRequests, PointerMovesAbsolutely) {
  ASSERT_TRUE(request({{"type", "pointer"}, {"x", 1}, {"y", 1}}));
  ASSERT_TRUE(request({{"type", "pointer"}}));
  ASSERT_TRUE(request({{"type", "pointer"}, {"x", "0.5"}, {"y", 0.5}}));
  const auto records = sent();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, in::RecordType::mouse);
  EXPECT_EQ(records[0].mouse.dx, 65535);
  EXPECT_EQ(records[0].mouse.dy, 65535);
  EXPECT_EQ(records[0].mouse.flags, 0x8001u);
  EXPECT_EQ(records[1].mouse.dx, 0) << "no coordinates moves to the origin";
  EXPECT_EQ(records[2].mouse.dx, 0) << "a string is not a number";
  EXPECT_EQ(records[2].mouse.dy, 32768);
}

TEST_F(InputRequests, ButtonsMoveThenPressAndAreRemembered) {
  ASSERT_TRUE(
      request({{"type", "button"}, {"x", 0.5}, {"y", 0.25}, {"button", 2}, {"down", true}}));
  EXPECT_EQ(held_.buttons, (std::set<std::uint8_t>{2}));
  ASSERT_TRUE(request({{"type", "button"}, {"button", 2}, {"down", false}, {"clicks", 2}}));
  EXPECT_TRUE(held_.buttons.empty());
  const auto records = sent();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].mouse.flags, 0x8001u);
  EXPECT_EQ(records[1].mouse.flags, 0x8001u | 0x0008u);
  EXPECT_EQ(records[1].mouse.dx, 32768);
  EXPECT_EQ(records[1].mouse.dy, 16384);
  EXPECT_EQ(records[3].mouse.flags, 0x8001u | 0x0010u);

  struct Case {
    json button;
    bool ok;
    std::uint32_t down_flag;
  };
  for (const Case& c : {Case{0, true, 0x0002}, Case{1, true, 0x0020}, Case{json(), true, 0x0002},
                        Case{3, false, 0}, Case{-1, true, 0x0002}, Case{1.0, true, 0x0002}}) {
    const auto result = request({{"type", "button"}, {"button", c.button}, {"down", true}});
    EXPECT_EQ(result.has_value(), c.ok) << c.button;
    if (!result) {
      EXPECT_EQ(result.error(), "不支持此鼠标按钮");
      continue;
    }
    EXPECT_EQ(sent().back().mouse.flags, 0x8001u | c.down_flag) << c.button;
  }
}

TEST_F(InputRequests, ScrollSendsUnscaledWheelAmounts) {
  ASSERT_TRUE(request({{"type", "scroll"}, {"dx", 0}, {"dy", 3}}));
  ASSERT_TRUE(request({{"type", "scroll"}, {"dy", 0.4}}));
  ASSERT_TRUE(request({{"type", "scroll"}, {"dx", -2.5}, {"dy", -120}}));
  ASSERT_TRUE(request({{"type", "scroll"}}));
  const auto records = sent();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(static_cast<std::int32_t>(records[0].mouse.mouse_data), -3);
  EXPECT_EQ(records[0].mouse.flags, 0x0800u);
  EXPECT_EQ(static_cast<std::int32_t>(records[1].mouse.mouse_data), 0) << "0.4 still sends";
  EXPECT_EQ(static_cast<std::int32_t>(records[2].mouse.mouse_data), 120);
  EXPECT_EQ(records[3].mouse.flags, 0x1000u);
  EXPECT_EQ(static_cast<std::int32_t>(records[3].mouse.mouse_data), -3) << "-2.5 rounds away";
  EXPECT_EQ(injector_.calls().size(), 3u) << "nothing to send, nothing called";
}

TEST_F(InputRequests, KeysByScanCodeWithRepeatsIgnored) {
  ASSERT_TRUE(request({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", true}}));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(held_.keys.empty());
  ASSERT_TRUE(request({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}}));
  EXPECT_EQ(held_.keys, (std::set<std::string>{"KeyA"}));
  ASSERT_TRUE(request({{"type", "key"}, {"code", "ControlRight"}, {"down", true}}));
  ASSERT_TRUE(request({{"type", "key"}, {"code", "AltRight"}, {"down", false}}));
  ASSERT_TRUE(request({{"type", "key"}, {"code", "KeyA"}, {"down", false}}));
  EXPECT_EQ(held_.keys, (std::set<std::string>{"ControlRight"}));
  const auto records = sent();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].type, in::RecordType::keyboard);
  EXPECT_EQ(records[0].keyboard.scan, 0x1E);
  EXPECT_EQ(records[0].keyboard.flags, 0x0008u);
  EXPECT_EQ(records[1].keyboard.scan, 0x1D);
  EXPECT_EQ(records[1].keyboard.flags, 0x0009u);
  EXPECT_EQ(records[2].keyboard.scan, 0x38);
  EXPECT_EQ(records[2].keyboard.flags, 0x000Bu) << "key-up of a key never recorded as down";
  EXPECT_EQ(records[3].keyboard.flags, 0x000Au);

  const auto lower = request({{"type", "key"}, {"code", "keya"}, {"down", true}});
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), "不支持此按键");
  const auto missing = request({{"type", "key"}, {"code", 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "按键请求缺少 code");
}

TEST_F(InputRequests, TextIsTypedAsUtf16UnitsDownAndUp) {
  ASSERT_TRUE(request({{"type", "text"}, {"text", "A\xF0\x9F\x98\x80"}}));
  const auto records = sent();
  ASSERT_EQ(records.size(), 6u);
  const std::uint16_t units[] = {0x41, 0x41, 0xD83D, 0xD83D, 0xDE00, 0xDE00};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].keyboard.scan, units[i]) << i;
    EXPECT_EQ(records[i].keyboard.flags, i % 2 == 0 ? 0x0004u : 0x0006u) << i;
  }
  EXPECT_EQ(injector_.calls().size(), 1u);
  ASSERT_TRUE(request({{"type", "text"}, {"text", ""}}));
  EXPECT_EQ(injector_.calls().size(), 1u) << "empty text injects nothing";
  const auto missing = request({{"type", "text"}, {"text", nullptr}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "文本请求缺少 text");
  EXPECT_TRUE(held_.keys.empty());
}

TEST_F(InputRequests, RecordsGoInChunksOfSixtyFour) {
  ASSERT_TRUE(request({{"type", "text"}, {"text", std::string(32, 'x') + "y"}}));  // 66 records
  const auto calls = injector_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 64u);
  EXPECT_EQ(calls[1].size(), 2u);

  std::vector<in::InputRecord> sixty_five(65, in::InputRecord::of(in::MouseInput{}));
  in::RecordingInjector counted;
  const SendOutcome outcome = send_inputs(counted, sixty_five);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.inserted, 65u);
  ASSERT_EQ(counted.calls().size(), 2u);
  EXPECT_EQ(counted.calls()[1].size(), 1u);
}

TEST_F(InputRequests, ARefusedChunkNamesItsCountAndStopsTheRest) {
  injector_.refuse_next(10, 1);  // the second chunk inserts only 10 of 64
  const auto result = request({{"type", "text"}, {"text", std::string(80, 'x')}});  // 160 records
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "系统拒绝了输入注入（10/64）");
  EXPECT_EQ(injector_.calls().size(), 2u) << "the third chunk is not sent";
  EXPECT_EQ(sent().size(), 74u);

  in::RecordingInjector refusing;
  refusing.refuse_all();
  const std::vector<in::InputRecord> two(2, in::InputRecord::of(in::MouseInput{}));
  EXPECT_EQ(send_inputs(refusing, two).error, "系统拒绝了输入注入（0/2）");
}

TEST_F(InputRequests, ReleaseSendsUpRecordsForEverythingHeld) {
  ASSERT_TRUE(request({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}}));
  ASSERT_TRUE(request({{"type", "key"}, {"code", "MetaLeft"}, {"down", true}}));
  ASSERT_TRUE(request({{"type", "button"}, {"button", 0}, {"down", true}}));
  const std::size_t before = sent().size();
  release_held_inputs(held_, injector_);
  EXPECT_TRUE(held_.keys.empty());
  EXPECT_TRUE(held_.buttons.empty());
  const auto records = sent();
  ASSERT_EQ(records.size(), before + 3);
  EXPECT_EQ(records[before].keyboard.scan, 0x5B);  // "MetaLeft" < "ShiftLeft"
  EXPECT_EQ(records[before].keyboard.flags, 0x000Bu);
  EXPECT_EQ(records[before + 1].keyboard.scan, 0x2A);
  EXPECT_EQ(records[before + 2].type, in::RecordType::mouse);
  EXPECT_EQ(records[before + 2].mouse.flags, 0x0004u) << "the up flag alone, no move";
  EXPECT_EQ(records[before + 2].mouse.dx, 0);
  release_held_inputs(held_, injector_);
  EXPECT_EQ(sent().size(), before + 3) << "nothing left to release";
}

TEST_F(InputRequests, RefusedReleasesAreSentAgainAtTheNextChance) {
  ASSERT_TRUE(request({{"type", "key"}, {"code", "KeyQ"}, {"down", true}}));
  ASSERT_TRUE(request({{"type", "button"}, {"button", 1}, {"down", true}}));
  injector_.refuse_all();
  release_held_inputs(held_, injector_);
  EXPECT_TRUE(held_.keys.empty());
  EXPECT_EQ(held_.unreleased_keys, (std::set<std::string>{"KeyQ"}));
  EXPECT_EQ(held_.unreleased_buttons, (std::set<std::uint8_t>{1}));

  // The next input first sends the pending releases; a failed key-up is kept too.
  injector_.allow_all();
  ASSERT_TRUE(request({{"type", "key"}, {"code", "KeyW"}, {"down", true}}));
  EXPECT_TRUE(held_.unreleased_keys.empty());
  EXPECT_TRUE(held_.unreleased_buttons.empty());
  injector_.refuse_next(0);
  EXPECT_FALSE(request({{"type", "key"}, {"code", "KeyW"}, {"down", false}}));
  EXPECT_EQ(held_.unreleased_keys, (std::set<std::string>{"KeyW"}));
  EXPECT_TRUE(held_.unreleased_buttons.empty());

  // The next input sends the pending release first.
  const std::size_t before = sent().size();
  ASSERT_TRUE(request({{"type", "pointer"}, {"x", 0.1}, {"y", 0.1}}));
  const auto records = sent();
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records[before].keyboard.scan, 0x11);
  EXPECT_EQ(records[before].keyboard.flags, 0x000Au);
  EXPECT_TRUE(held_.unreleased_keys.empty());

  // A key pressed again while its release is pending is simply down again.
  held_.unreleased_keys = {"KeyE"};
  ASSERT_TRUE(request({{"type", "key"}, {"code", "KeyE"}, {"down", true}}));
  EXPECT_TRUE(held_.unreleased_keys.empty()) << "the retry released it before the new press";
  EXPECT_EQ(held_.keys, (std::set<std::string>{"KeyE"}));
}

// A text call that went in only up to a key-down leaves that unit's key held on the host: its
// key-up is sent at the next input or release, and kept while that is refused too.
TEST(HeldText, ATextCutShortAfterAKeyDownHasItsKeyUpSentLater) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t accepted;
    std::optional<std::uint16_t> held_unit;
  };
  const Case cases[] = {
      {"the first character's key-down", "abcd", 1, u'a'},
      {"a later character's key-down", "abcd", 5, u'c'},
      {"a character's key-up", "abcd", 4, std::nullopt},
      {"the high surrogate's key-down", "\xF0\x9F\x98\x80", 1, 0xD83D},
      {"the low surrogate's key-down", "\xF0\x9F\x98\x80", 3, 0xDE00},
  };
  struct Moment {
    const char* name;
    std::function<void(HeldInputs&, in::InputInjector&)> run;
    std::size_t own_records;  // what the moment sends besides the pending key-up
  };
  const Moment moments[] = {
      {"the next input",
       [](HeldInputs& held, in::InputInjector& injector) {
         EXPECT_TRUE(handle_input_request("scroll", {{"dy", 1}}, held, injector));
       },
       1},
      {"a release",
       [](HeldInputs& held, in::InputInjector& injector) { release_held_inputs(held, injector); },
       0},
  };
  for (const Case& c : cases) {
    for (const Moment& moment : moments) {
      SCOPED_TRACE(std::string(c.name) + ", released at " + moment.name);
      HeldInputs held;
      in::RecordingInjector injector;
      injector.refuse_next(c.accepted);
      ASSERT_FALSE(handle_input_request("text", {{"text", c.text}}, held, injector));
      std::multiset<std::uint16_t> pending;
      if (c.held_unit) pending.insert(*c.held_unit);
      EXPECT_EQ(held.unreleased_text_units, pending);

      injector.refuse_all();
      release_held_inputs(held, injector);
      EXPECT_EQ(held.unreleased_text_units, pending) << "a refused key-up stays pending";
      injector.allow_all();

      const std::size_t before = injector.inserted().size();
      moment.run(held, injector);
      EXPECT_TRUE(held.unreleased_text_units.empty());
      const auto records = injector.inserted();
      ASSERT_EQ(records.size(), before + pending.size() + moment.own_records);
      if (!c.held_unit) continue;
      EXPECT_EQ(records[before].type, in::RecordType::keyboard);
      EXPECT_EQ(records[before].keyboard.scan, *c.held_unit) << "the key-up of the held unit";
      EXPECT_EQ(records[before].keyboard.flags, 0x0006u);
    }
  }
}

}  // namespace
}  // namespace orvo::desktop
