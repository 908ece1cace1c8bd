#include "json/strict_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "text/utf8.h"

namespace orvo::json {
namespace {

TEST(StrictReader, OneValueWithJsonWhitespaceAroundIt) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"[1,2]\n", true},
      {"null", true},
      {"", false},
      {" \n", false},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"{}\f", false},                  // form feed is not JSON whitespace
      {"{}\v", false},                  // nor is vertical tab
      {"\xC2\xA0{}", false},            // nor a no-break space
      {std::string("{}\0", 3), false},  // a NUL after the value is content
      {std::string("{}\0x", 4), false},
      {std::string("\"a\0\"", 4), false},  // and raw in a string is no JSON
      {"\xEF\xBB\xBF{}", false},           // a byte order mark is not whitespace either
      {"{} // comment", false},
      {"/* comment */ {}", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"'a'", false},
      {"NaN", false},
      {"Infinity", false},
      {"01", false},
      {"+1", false},
      {".5", false},
      {"\"\xFF\"", false},  // invalid UTF-8 in a string
      {"\"\\ud800\"", false},
  };
  for (const Case& c : cases) {
    const auto node = parse(c.text);
    EXPECT_EQ(node.has_value(), c.accepted) << '[' << c.text << "] " << (node ? "" : node.error());
  }
}

TEST(StrictReader, RepeatedMemberIsRefusedAtAnyDepth) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"a":1,"b":{"c":1,"c":1}})",
                           R"([0,{"a":null,"a":null}])", R"({"a":1,"b":2,"a":1})"}) {
    const auto node = parse(text);
    ASSERT_FALSE(node.has_value()) << text;
    EXPECT_NE(node.error().find("duplicate"), std::string::npos) << node.error();
  }
  // The same key in sibling or nested objects is not a repetition.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])").has_value());
  EXPECT_TRUE(parse(R"({"a":{"a":{"a":1}}})").has_value());
}

TEST(StrictReader, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_FALSE(parse(nested(kMaxDepth + 1)).has_value());
  EXPECT_FALSE(parse(nested(200'000)).has_value());
  EXPECT_FALSE(parse(std::string(200'000, '[')).has_value());
}

TEST(StrictReader, NumbersKeepHowTheyWereWritten) {
  struct Case {
    const char* text;
    bool integer_syntax;
    double value;
  };
  const Case cases[] = {
      {"0", true, 0.0},
      {"-0", true, -0.0},
      {"1920", true, 1920.0},
      {"1920.0", false, 1920.0},
      {"1e3", false, 1000.0},
      {"1E3", false, 1000.0},
      {"10e-1", false, 1.0},
      {"-2.5", false, -2.5},
      {"18446744073709551615", true, 18446744073709551615.0},
      {"18446744073709551616", true, 18446744073709551616.0},  // beyond 64 bits
      {"-9223372036854775809", true, -9223372036854775809.0},
      {"9007199254740993", true, 9007199254740992.0},  // nearest double
      {"1e-400", false, 0.0},
  };
  for (const Case& c : cases) {
    const auto node = parse(c.text);
    ASSERT_TRUE(node.has_value()) << c.text;
    ASSERT_EQ(node->kind(), Node::Kind::number) << c.text;
    EXPECT_EQ(node->number_text(), c.text);
    EXPECT_EQ(node->integer_syntax(), c.integer_syntax) << c.text;
    EXPECT_EQ(node->number(), c.value) << c.text;
    EXPECT_EQ(std::signbit(node->number()), std::signbit(c.value)) << c.text;
  }
  // A number beyond the range of a double is no number we can read.
  EXPECT_FALSE(parse("1e400").has_value());
  EXPECT_FALSE(parse("-1e400").has_value());
}

template <class T>
std::optional<std::uint64_t> widen(const std::expected<T, std::string>& read) {
  if (!read) return std::nullopt;
  return *read;
}

std::optional<std::uint64_t> read_width(int bits, const Node& node) {
  switch (bits) {
    case 8:
      return widen(read_u8(node));
    case 16:
      return widen(read_u16(node));
    case 32:
      return widen(read_u32(node));
    default:
      return widen(read_u64(node));
  }
}

TEST(StrictReader, UnsignedIntegersOnlyAsWrittenIntegersWithinTheirWidth) {
  struct Case {
    int bits;
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {8, "0", 0},
      {8, "255", 255},
      {8, "256", std::nullopt},
      {8, "300", std::nullopt},
      {8, "-1", std::nullopt},
      {8, "-0", std::nullopt},
      {8, "1.0", std::nullopt},
      {8, "1e2", std::nullopt},
      {8, "\"1\"", std::nullopt},
      {8, "true", std::nullopt},
      {8, "null", std::nullopt},
      {8, "[1]", std::nullopt},
      {16, "65535", 65535},
      {16, "65536", std::nullopt},
      {16, "70000", std::nullopt},
      {16, "1920.0", std::nullopt},
      {16, "1e3", std::nullopt},
      {32, "4294967295", 4294967295},
      {32, "4294967296", std::nullopt},
      {64, "18446744073709551615", 18446744073709551615ULL},
      {64, "18446744073709551616", std::nullopt},
      {64, "99999999999999999999999", std::nullopt},
      {64, "-9223372036854775808", std::nullopt},
      {64, "9007199254740993", 9007199254740993ULL},  // exact, not through a double
  };
  for (const Case& c : cases) {
    const auto node = parse(c.text);
    ASSERT_TRUE(node.has_value()) << c.text;
    const std::optional<std::uint64_t> read = read_width(c.bits, *node);
    EXPECT_EQ(read, c.value) << c.bits << ' ' << c.text;
  }
}

TEST(StrictReader, FloatsTakeAnyNumberAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1", 1.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"1e3", 1000.0},
      {"0.5", 0.5},
      {"-120", -120},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e400", std::nullopt},  // beyond a double: refused by the parse itself
      {"-1e400", std::nullopt},
      {"1e-400", 0.0},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
      {"false", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto node = parse(c.text);
    if (!node) {
      EXPECT_FALSE(c.value) << c.text << ": " << node.error();
      continue;
    }
    const auto read = read_f64(*node);
    ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(*read, *c.value) << c.text;
      EXPECT_EQ(std::signbit(*read), std::signbit(*c.value)) << c.text;
    }
  }
}

TEST(StrictReader, BooleansAndStrings) {
  EXPECT_EQ(read_bool(*parse("true")), true);
  EXPECT_EQ(read_bool(*parse("false")), false);
  for (const char* text : {"1", "0", "\"true\"", "null"})
    EXPECT_FALSE(read_bool(*parse(text)).has_value()) << text;

  EXPECT_EQ(read_string(*parse(R"("hvc1.1.6")")), "hvc1.1.6");
  EXPECT_EQ(read_string(*parse(R"("\u00e9\n\"\/\u0000x")")), std::string("\xC3\xA9\n\"/\0x", 7));
  for (const char* text : {"1", "null", "[\"a\"]", "{\"a\":null}"})
    EXPECT_FALSE(read_string(*parse(text)).has_value()) << text;
}

enum class Shade : std::uint8_t { light, dark };

std::optional<Shade> parse_shade(std::string_view text) {
  if (text == "light") return Shade::light;
  if (text == "dark") return Shade::dark;
  return std::nullopt;
}

TEST(StrictReader, EnumerationsAsTextOrAsObjectWithTheTextAsItsOnlyKey) {
  struct Case {
    const char* text;
    UnitPayload payload;
    std::optional<Shade> value;
  };
  constexpr auto null_only = UnitPayload::null_only;
  constexpr auto or_empty = UnitPayload::null_or_empty_object;
  const Case cases[] = {
      {R"("dark")", null_only, Shade::dark},
      {R"({"light":null})", null_only, Shade::light},
      {R"({"light":{}})", null_only, std::nullopt},
      {R"({"light":{}})", or_empty, Shade::light},
      {R"({"light":null})", or_empty, Shade::light},
      {R"({"light":{"a":null}})", or_empty, std::nullopt},
      {R"({"light":1})", or_empty, std::nullopt},
      {R"({"light":[]})", or_empty, std::nullopt},
      {R"({"light":null,"dark":null})", null_only, std::nullopt},
      {R"({})", null_only, std::nullopt},
      {R"("Dark")", null_only, std::nullopt},
      {R"("dusk")", null_only, std::nullopt},
      {R"({"dusk":null})", null_only, std::nullopt},
      {R"(["dark"])", null_only, std::nullopt},
      {R"(1)", null_only, std::nullopt},
      {R"(null)", null_only, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto node = parse(c.text);
    ASSERT_TRUE(node.has_value()) << c.text;
    const auto read = read_enum(*node, parse_shade, "Shade", c.payload);
    EXPECT_EQ(read.has_value() ? std::optional(*read) : std::nullopt, c.value) << c.text;
  }
}

// A record with required and optional fields, optional ones last.
struct Sample {
  std::uint32_t id = 0;
  double x = 0.0;
  Shade shade = Shade::light;
  std::optional<bool> flag;
  std::optional<std::string> label;

  friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr Field kSampleFields[] = {
    {"id"}, {"x"}, {"shade"}, {"flag", Presence::optional}, {"label", Presence::optional},
};

std::expected<Sample, std::string> read_sample(std::string_view text,
                                               ArrayForm form = ArrayForm::every_field,
                                               UnknownMembers unknown = UnknownMembers::refuse) {
  const auto node = parse(text);
  if (!node) return std::unexpected(node.error());
  const RecordShape shape{
      .name = "struct Sample", .fields = kSampleFields, .array_form = form, .unknown = unknown};
  auto record = Record::open(*node, shape);
  if (!record) return std::unexpected(record.error());
  Sample s;
  record->read("id", s.id)
      .read("x", s.x)
      .read("shade", s.shade, enum_reader(parse_shade, "Shade"))
      .read("flag", s.flag)
      .read("label", s.label);
  if (auto done = record->finish(); !done) return std::unexpected(done.error());
  return s;
}

TEST(StrictReaderRecord, ObjectAndArrayFormsReadTheSame) {
  const Sample full{7, 0.5, Shade::dark, true, "a"};
  const Sample bare{7, 0.5, Shade::dark, std::nullopt, std::nullopt};
  struct Case {
    const char* text;
    Sample expected;
  };
  const Case cases[] = {
      {R"({"id":7,"x":0.5,"shade":"dark","flag":true,"label":"a"})", full},
      {R"({"label":"a","flag":true,"shade":{"dark":null},"x":0.5,"id":7})", full},
      {R"([7,0.5,"dark",true,"a"])", full},
      {R"({"id":7,"x":0.5,"shade":"dark"})", bare},
      {R"({"id":7,"x":0.5,"shade":"dark","flag":null,"label":null})", bare},
      {R"([7,0.5,"dark",null,null])", bare},
  };
  for (const Case& c : cases) {
    const auto read = read_sample(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(StrictReaderRecord, RefusesWhatTheRecordDoesNotDeclareOrLacks) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"id":7,"x":0.5,"shade":"dark","extra":1})", "unknown field \"extra\""},
      {R"({"id":7,"x":0.5,"shade":"dark","Id":1})", "unknown field \"Id\""},
      {R"({"id":7,"x":0.5,"shade":"dark","type":"sample"})", "unknown field \"type\""},
      {R"({"id":7,"shade":"dark"})", "missing field \"x\""},
      {R"({"id":7,"x":null,"shade":"dark"})", "field \"x\" is null"},
      {R"({"id":7,"id":7,"x":0.5,"shade":"dark"})", "duplicate member \"id\""},
      {R"({"id":7.0,"x":0.5,"shade":"dark"})", "field \"id\""},
      {R"({"id":7,"x":0.5,"shade":"dusk"})", "unknown variant \"dusk\""},
      {R"({"id":7,"x":0.5,"shade":"dark","flag":1})", "field \"flag\""},
      {R"([7,0.5,"dark",true])", "array of 4 fields, expected 5"},
      {R"([7,0.5,"dark",true,"a",1])", "array of 6 fields, expected 5"},
      {R"([7,null,"dark",true,"a"])", "field \"x\" is null"},
      {R"([])", "array of 0 fields"},
      {R"("sample")", "expected an object or an array"},
      {R"(null)", "expected an object or an array"},
  };
  for (const Case& c : cases) {
    const auto read = read_sample(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << ": " << read.error();
  }
}

TEST(StrictReaderRecord, AShapeThatIgnoresUnknownMembersStillRefusesEverythingElse) {
  const auto read = [](std::string_view text) {
    return read_sample(text, ArrayForm::every_field, UnknownMembers::ignore);
  };
  const auto accepted =
      read(R"({"extra":{"deep":[1,{"a":null}]},"id":7,"Id":"x","x":0.5,"shade":"dark"})");
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(*accepted, (Sample{7, 0.5, Shade::dark, std::nullopt, std::nullopt}));

  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"id":7,"x":0.5,"shade":"dark","extra":1,"extra":2})", "duplicate member \"extra\""},
      {R"({"id":7,"x":0.5,"shade":"dark","extra":{"a":1,"a":1}})", "duplicate member \"a\""},
      {R"({"id":7,"x":0.5,"shade":"dark","extra":[{"b":1,"b":2}]})", "duplicate member \"b\""},
      {R"({"id":7,"x":0.5,"shade":"dark","extra":1} 1)", "invalid JSON"},
      {R"({"id":"7","x":0.5,"shade":"dark","extra":1})", "field \"id\""},
      {R"({"x":0.5,"shade":"dark","extra":1})", "missing field \"id\""},
  };
  for (const Case& c : cases) {
    const auto refused = read(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_NE(refused.error().find(c.error_part), std::string::npos)
        << c.text << ": " << refused.error();
  }
}

TEST(StrictReaderRecord, TrailingOptionalElementsMayBeLeftOffWhenTheShapeSaysSo) {
  constexpr auto omittable = ArrayForm::trailing_optional_omittable;
  EXPECT_EQ(read_sample(R"([7,0.5,"dark"])", omittable),
            (Sample{7, 0.5, Shade::dark, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_sample(R"([7,0.5,"dark",false])", omittable),
            (Sample{7, 0.5, Shade::dark, false, std::nullopt}));
  EXPECT_FALSE(read_sample(R"([7,0.5])", omittable).has_value());
  EXPECT_FALSE(read_sample(R"([7,0.5,"dark",false,"a",1])", omittable).has_value());
  EXPECT_FALSE(read_sample(R"([7,0.5,"dark"])").has_value());
}

TEST(StrictReaderRecord, TheFirstFailedReadIsKeptAndLaterReadsDoNothing) {
  const auto node = parse(R"({"id":1.5,"x":"no","shade":"dark"})");
  ASSERT_TRUE(node.has_value());
  const RecordShape shape{.name = "struct Sample", .fields = kSampleFields};
  auto record = Record::open(*node, shape);
  ASSERT_TRUE(record.has_value());
  Sample s;
  s.x = 9.0;
  record->read("id", s.id).read("x", s.x).read("shade", s.shade, enum_reader(parse_shade, "S"));
  const auto done = record->finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("field \"id\""), std::string::npos) << done.error();
  EXPECT_EQ(s.x, 9.0);
  EXPECT_EQ(s.shade, Shade::light);
}

TEST(StrictReaderRecord, ReadingAFieldTheShapeDoesNotDeclareIsAnError) {
  const auto node = parse(R"({"id":1,"x":0,"shade":"dark"})");
  const RecordShape shape{.name = "struct Sample", .fields = kSampleFields};
  auto record = Record::open(*node, shape);
  ASSERT_TRUE(record.has_value());
  std::uint32_t id = 0;
  bool flag = false;
  EXPECT_FALSE(Record(*record).read("ident", id).finish().has_value());
  // An optional field read as if it were required fails when it is absent.
  EXPECT_FALSE(Record(*record).read("flag", flag).finish().has_value());
  EXPECT_TRUE(Record(*record).read("id", id).finish().has_value());
  EXPECT_EQ(id, 1u);
}

// Two variants of a tagged union, chosen by "type".
constexpr Field kMoveFields[] = {{"x"}, {"y"}};
constexpr Field kPingFields[] = {{"clientTime", Presence::optional}};

std::expected<std::string, std::string> read_message(std::string_view text) {
  const auto node = parse(text);
  if (!node) return std::unexpected(node.error());
  const auto tag = read_tag(*node);
  if (!tag) return std::unexpected(tag.error());
  const bool move = *tag == "move";
  if (!move && *tag != "ping") return std::unexpected("unknown variant");
  const RecordShape shape{
      .name = move ? "Move" : "Ping",
      .fields = move ? std::span<const Field>(kMoveFields) : std::span<const Field>(kPingFields),
      .array_form = ArrayForm::trailing_optional_omittable,
      .tag_key = "type"};
  auto record = Record::open(*node, shape);
  if (!record) return std::unexpected(record.error());
  if (move) {
    double x = 0, y = 0;
    record->read("x", x).read("y", y);
    if (auto done = record->finish(); !done) return std::unexpected(done.error());
    return "move " + std::to_string(x) + " " + std::to_string(y);
  }
  std::optional<std::uint64_t> client_time;
  record->read("clientTime", client_time);
  if (auto done = record->finish(); !done) return std::unexpected(done.error());
  return client_time ? "ping " + std::to_string(*client_time) : std::string("ping");
}

TEST(StrictReaderTaggedUnion, TheTagChoosesTheVariantInBothForms) {
  struct Case {
    const char* text;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {R"({"type":"move","x":0.5,"y":1})", "move 0.500000 1.000000"},
      {R"({"x":0.5,"type":"move","y":1})", "move 0.500000 1.000000"},
      {R"(["move",0.5,1])", "move 0.500000 1.000000"},
      {R"({"type":"ping"})", "ping"},
      {R"({"type":"ping","clientTime":null})", "ping"},
      {R"({"type":"ping","clientTime":42})", "ping 42"},
      {R"(["ping"])", "ping"},
      {R"(["ping",42])", "ping 42"},
      {R"(["move",0.5])", std::nullopt},
      {R"(["move",0.5,1,2])", std::nullopt},
      {R"(["ping",42,1])", std::nullopt},
      {R"({"type":"ping","x":1})", std::nullopt},
      {R"({"type":"ping","type":"ping"})", std::nullopt},
      {R"({"clientTime":1})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"type":"Ping"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("ping")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_message(c.text);
    EXPECT_EQ(read.has_value() ? std::optional(*read) : std::nullopt, c.read)
        << c.text << ": " << (read ? *read : read.error());
  }
}

// The reader's description quotes the bytes it last read; cut inside a character, or not UTF-8
// at all, they are replaced so that the text can be shown and sent as JSON.
TEST(StrictReader, DescriptionsOfBadBytesAreValidUtf8) {
  for (const std::string text : {" \xEF", "{\"a\": 1} \xEF", "{\"a\": \"x\xEF\"}", "[\"\xE6\x9B\"]",
                                 "\xFF", "{\"\xC0\xAF\": 1}"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(text::is_valid_utf8(parsed.error())) << parsed.error();
    EXPECT_NE(parsed.error().find("\xEF\xBF\xBD"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace orvo::json
