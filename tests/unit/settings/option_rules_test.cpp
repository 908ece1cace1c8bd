#include "settings/option_rules.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "hevc_engine/encoder_preference.h"
#include "settings/program_arguments.h"

namespace orvo::settings {
namespace {

using Args = std::vector<std::string>;

TEST(OptionLookup, ValueAndFlagTable) {
  struct Case {
    Args args;
    std::string flag;
    std::optional<std::string> value;
    bool present;
  };
  const Case cases[] = {
      {{"quillet-windows", "--port"}, "--port", std::nullopt, true},
      {{"quillet-windows", "--port", "--lan"}, "--port", "--lan", true},
      {{"quillet-windows", "--port", "--lan"}, "--lan", std::nullopt, true},
      {{"quillet-windows", "--fps", "10", "--fps", "20"}, "--fps", "10", true},
      {{"quillet-windows", "--port=9000"}, "--port", std::nullopt, false},
      {{"quillet-windows", "--PORT", "1"}, "--port", std::nullopt, false},
      {{"--lan"}, "--lan", std::nullopt, true},  // the program path counts for a flag
      {{}, "--lan", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arg_value(c.args, c.flag), c.value) << c.flag;
    EXPECT_EQ(has_flag(c.args, c.flag), c.present) << c.flag;
  }
}

// The arguments laid out as the system gives them to a process: one area, each text ended by a
// NUL, as /proc/<pid>/cmdline shows it.
class ArgumentArea {
 public:
  explicit ArgumentArea(const Args& args) {
    for (const std::string& arg : args)
      bytes_ += arg + '\0';
    for (std::size_t at = 0; at < bytes_.size(); at = bytes_.find('\0', at) + 1)
      pointers_.push_back(bytes_.data() + at);
  }
  int argc() const { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::vector<char*> pointers_;
};

// Every value typed for the password is blanked where other users read it: the one the program
// reads (after the first --password), each repeat's and the part after "--password=", which the
// program ignores. The copy keeps them all, so the lookups still choose the first one's value.
TEST(ProgramArguments, EveryPasswordValueIsBlankedInTheAreaWhileTheCopyKeepsIt) {
  struct Case {
    Args args;
    Args area_after;  // each argument as the area holds it then, without its final NUL
  };
  const auto zeros = [](std::size_t count) { return std::string(count, '\0'); };
  const Case cases[] = {
      {{"orvo-gui", "--port", "1", "--password", "pw-secret", "--lan"},
       {"orvo-gui", "--port", "1", "--password", zeros(9), "--lan"}},
      {{"orvo-gui", "--password", "first", "--password", "again"},
       {"orvo-gui", "--password", zeros(5), "--password", zeros(5)}},
      {{"orvo-gui", "--password=pw-secret", "--lan"},
       {"orvo-gui", "--password=" + zeros(9), "--lan"}},
      {{"orvo-gui", "--password=", "--password=="},
       {"orvo-gui", "--password=", "--password=" + zeros(1)}},
      {{"orvo-gui", "--password", "first", "--password=second"},
       {"orvo-gui", "--password", zeros(5), "--password=" + zeros(6)}},
      // The option's name as its own value is the password, and what follows it is the value of
      // a repeat.
      {{"orvo-gui", "--password", "--password", "again"},
       {"orvo-gui", "--password", zeros(10), zeros(5)}},
      {{"orvo-gui", "--password", "--password=x"}, {"orvo-gui", "--password", zeros(12)}},
      // The value is whatever follows, even a name: the copy still has it, so -h still asks
      // for help.
      {{"orvo-gui", "--password", "-h"}, {"orvo-gui", "--password", zeros(2)}},
      {{"orvo-gui", "--password"}, {"orvo-gui", "--password"}},
      // Only the option itself: no other name that begins the same way.
      {{"orvo-gui", "--passwords", "x", "--password-file=y"},
       {"orvo-gui", "--passwords", "x", "--password-file=y"}},
      {{"orvo-gui", "--lan"}, {"orvo-gui", "--lan"}},
  };
  constexpr std::string_view kSecret[] = {"--password"};
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    ArgumentArea area(c.args);
    ProgramArguments arguments(area.argc(), area.argv(), kSecret);
    EXPECT_EQ(area.bytes(), ArgumentArea(c.area_after).bytes()) << name;
    EXPECT_EQ(Args(arguments.list().begin(), arguments.list().end()), c.args) << name;
    arguments.wipe();
    EXPECT_TRUE(arguments.list().empty());
  }
}

TEST(EnumTexts, OnlyTheExactTextsAreRead) {
  using hevc_engine::EncoderPreference;
  EXPECT_EQ(hevc_engine::parse_encoder_preference("auto"), EncoderPreference::automatic);
  EXPECT_EQ(hevc_engine::parse_encoder_preference("nvidia"), EncoderPreference::nvidia);
  EXPECT_EQ(hevc_engine::parse_encoder_preference("intel"), EncoderPreference::intel);
  for (const char* text : {"Auto", "", " auto", "auto ", "amd"}) {
    EXPECT_EQ(hevc_engine::parse_encoder_preference(text).error(),
              "编码器需要 auto / nvidia / intel")
        << text;
  }
  for (auto preference :
       {EncoderPreference::automatic, EncoderPreference::nvidia, EncoderPreference::intel}) {
    EXPECT_EQ(
        hevc_engine::parse_encoder_preference(hevc_engine::encoder_preference_text(preference)),
        preference);
  }

  EXPECT_EQ(parse_remote_transport("datachannel"), RemoteTransport::DataChannel);
  EXPECT_EQ(parse_remote_transport("frp-inprocess"), RemoteTransport::FrpInProcess);
  for (const char* text : {"DataChannel", "", "frp"}) {
    EXPECT_EQ(parse_remote_transport(text).error(), "未知远程传输方式") << text;
  }
}

TEST(AccessPassword, RuleTable) {
  const std::string chinese_char = "密";  // three bytes
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += unit;
    return out;
  };
  struct Case {
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"abcde", false},
      {"abcdef", true},
      {repeat(chinese_char, 6), true},
      {repeat(chinese_char, 5), false},  // 15 bytes, only 5 characters
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {repeat(chinese_char, 86), false},  // 86 characters, 258 bytes
      {std::string("abc\0def", 7), false},
      {std::string("\0abcdefgh", 9), false},
      {std::string(10, '\0'), false},
      {"  pass  ", true},  // taken as written, spaces included
  };
  for (const Case& c : cases) {
    const auto result = validate_access_password(c.password);
    EXPECT_EQ(result.has_value(), c.accepted) << c.password.size() << " bytes";
    if (!result) {
      EXPECT_EQ(result.error(), "访问密码至少 6 个字符，最多 256 字节，且不能含空字符");
    }
  }
}

TEST(AccessPassword, GeneratedPasswordsAreTwentyFourHexDigitsAndPassTheRule) {
  const std::regex hex("^[0-9a-f]{24}$");
  std::string previous;
  for (int i = 0; i < 200; ++i) {
    const std::string password = generate_password();
    EXPECT_TRUE(std::regex_match(password, hex)) << password;
    EXPECT_TRUE(validate_access_password(password));
    EXPECT_NE(password, previous);
    previous = password;
  }
}

class FixedSource final : public platform::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(i * 5);
    return {};
  }
};

TEST(AccessPassword, EachByteIsTwoDigitsWithItsLeadingZero) {
  FixedSource source;
  EXPECT_EQ(generate_password(source), "00050a0f14191e23282d3237");
}

TEST(NumberGrammar, OnePlusAtMostThenDigitsWithinTheTypesRange) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> value;
  };
  const Case cases[] = {
      {"8787", 8787},
      {"+8080", 8080},
      {"0008080", 8080},
      {"0", 0},
      {"65535", 65535},
      {"65536", {}},
      {"70000", {}},
      {"", {}},
      {"+", {}},
      {"++1", {}},
      {"-1", {}},
      {" 80", {}},
      {"80 ", {}},
      {"0x10", {}},
      {"1e3", {}},
      {"٣", {}},
      {"+-1", {}},
      {"8.0", {}},
      {"00000000000000000001", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.value) << "[" << c.text << "]";
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967296"), std::nullopt);
}

TEST(PrintableOptionValue, ControlCharactersAndBrokenBytesAreShownEscaped) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"8080", "8080"},
      {"", ""},
      {"80\nFAKE: forged", "80\\nFAKE: forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      // C1 controls (a CSI among them), and the line and paragraph separators.
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"\xc2\x85next", "\\u0085next"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      // Bytes that are no UTF-8, one escape each.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x9b", "\\x9b"},
      {"\xe4\xb8", "\\xe4\\xb8"},
      // Everything else is kept, backslashes and other languages included.
      {"C:\\dir 端口 ✓ \xc2\xa0", "C:\\dir 端口 ✓ \xc2\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable_option_value(c.text), c.shown) << ::testing::PrintToString(c.text);
    EXPECT_EQ(printable_option_value(c.text).find_first_of("\n\r"s), std::string::npos);
  }
}

}  // namespace
}  // namespace orvo::settings
