#include "server/client_message.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/input_requests.h"
#include "json/json_writer.h"

namespace orvo::server {

// Readable failure output for the variants.
void PrintTo(const Frame&, std::ostream* os) {
  *os << "Frame";
}
void PrintTo(const Stream& m, std::ostream* os) {
  *os << "Stream{" << stream_format_name(m.format) << '}';
}
void PrintTo(const VideoReady& m, std::ostream* os) {
  *os << "VideoReady{" << m.generation << '}';
}
void PrintTo(const Ping& m, std::ostream* os) {
  *os << "Ping{" << (m.client_time ? std::to_string(*m.client_time) : "-") << '}';
}
void PrintTo(const Control& m, std::ostream* os) {
  *os << "Control{" << m.enabled << ',' << (m.request_id ? std::to_string(*m.request_id) : "-")
      << ',' << (m.generation ? std::to_string(*m.generation) : "-") << '}';
}
void PrintTo(const Release&, std::ostream* os) {
  *os << "Release";
}
void PrintTo(const Pointer& m, std::ostream* os) {
  *os << "Pointer{" << m.x << ',' << m.y << '}';
}
void PrintTo(const Button& m, std::ostream* os) {
  *os << "Button{" << m.x << ',' << m.y << ',' << int{m.button} << ',' << m.down << ','
      << int{m.clicks} << '}';
}
void PrintTo(const Scroll& m, std::ostream* os) {
  *os << "Scroll{" << m.dx << ',' << m.dy << '}';
}
void PrintTo(const Key& m, std::ostream* os) {
  *os << "Key{" << m.code << ',' << m.down << ',' << m.repeat << '}';
}
void PrintTo(const Text& m, std::ostream* os) {
  *os << "Text{" << m.text.size() << " bytes}";
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

TEST(ClientMessageRead, AcceptedTextsReadAsTheirVariant) {
  struct Case {
    std::string text;
    ClientMessage expected;
  };
  const std::vector<Case> cases = {
      // Object form; the tag may stand anywhere.
      {R"({"type":"frame"})", Frame{}},
      {R"({"x":0.5,"type":"pointer","y":0.25})", Pointer{0.5, 0.25}},
      {R"({"type":"fr\u0061me"})", Frame{}},  // escapes are decoded before comparing
      {R"({"type":"stream","format":"jpeg"})", Stream{StreamFormat::jpeg}},
      {R"({"type":"stream","format":"hevc-fmp4"})", Stream{StreamFormat::hevc_fmp4}},
      {R"({"type":"stream","format":{"jpeg":null}})", Stream{StreamFormat::jpeg}},
      {R"({"type":"stream","format":{"hevc-fmp4":{}}})", Stream{StreamFormat::hevc_fmp4}},
      {R"({"type":"video_ready","generation":0})", VideoReady{0}},
      {R"({"type":"video_ready","generation":4294967295})", VideoReady{4294967295u}},
      {R"({"type":"ping"})", Ping{}},
      {R"({"type":"ping","clientTime":null})", Ping{}},
      {R"({"type":"ping","clientTime":0})", Ping{0}},
      {R"({"type":"ping","clientTime":9007199254740992})", Ping{9007199254740992u}},
      {R"({"type":"ping","clientTime":18446744073709551615})",
       Ping{std::numeric_limits<std::uint64_t>::max()}},
      {R"({"type":"control","enabled":true})", Control{true, {}, {}}},
      {R"({"type":"control","enabled":false,"requestId":null,"generation":null})",
       Control{false, {}, {}}},
      {R"({"generation":7,"type":"control","requestId":4294967295,"enabled":true})",
       Control{true, 4294967295u, 7u}},
      {R"({"type":"release"})", Release{}},
      {R"({"type":"pointer","x":0,"y":1})", Pointer{0.0, 1.0}},
      {R"({"type":"pointer","x":-1e3,"y":2.5E-1})",
       Pointer{-1000.0, 0.25}},  // range is checked later
      {R"({"type":"button","x":0.5,"y":1,"button":255,"down":true,"clicks":0})",
       Button{0.5, 1.0, 255, true, 0}},
      {R"({"type":"scroll","dx":-120,"dy":120.5})", Scroll{-120.0, 120.5}},
      {R"({"type":"key","code":"KeyA","down":true,"repeat":false})", Key{"KeyA", true, false}},
      {R"({"type":"key","code":"keya","down":false,"repeat":true})", Key{"keya", false, true}},
      {R"({"type":"text","text":""})", Text{""}},
      {R"({"type":"text","text":"h\u00e9\n\ud83d\ude00"})", Text{"h\xC3\xA9\n\xF0\x9F\x98\x80"}},
      {R"({"type":"text","text":"a\u0000b"})", Text{std::string("a\0b", 3)}},
      // Positional form: fields in declaration order, trailing optional ones may be left off.
      {R"(["frame"])", Frame{}},
      {R"(["release"])", Release{}},
      {R"(["stream","hevc-fmp4"])", Stream{StreamFormat::hevc_fmp4}},
      {R"(["stream",{"jpeg":{}}])", Stream{StreamFormat::jpeg}},
      {R"(["video_ready",3])", VideoReady{3}},
      {R"(["ping"])", Ping{}},
      {R"(["ping",null])", Ping{}},
      {R"(["ping",42])", Ping{42}},
      {R"(["control",true])", Control{true, {}, {}}},
      {R"(["control",false,5])", Control{false, 5u, {}}},
      {R"(["control",true,null,9])", Control{true, {}, 9u}},
      {R"(["control",true,1,2])", Control{true, 1u, 2u}},
      {R"(["pointer",0.5,0.5])", Pointer{0.5, 0.5}},
      {R"(["button",0.25,0.75,2,false,3])", Button{0.25, 0.75, 2, false, 3}},
      {R"(["scroll",0,-3.5])", Scroll{0.0, -3.5}},
      {R"(["key","Enter",false,false])", Key{"Enter", false, false}},
      {R"(["text","hi"])", Text{"hi"}},
      // JSON whitespace around the value.
      {" \t\r\n{\"type\":\"frame\"} \t\r\n", Frame{}},
      {"[ \"pointer\" , 1 , 0 ]\n", Pointer{1.0, 0.0}},
  };
  for (const Case& c : cases) {
    const auto message = parse_client_message(c.text);
    ASSERT_TRUE(message.has_value()) << c.text << ": " << message.error();
    EXPECT_EQ(*message, c.expected) << c.text;
  }
}

TEST(ClientMessageRead, RefusedTexts) {
  const std::vector<std::string> cases = {
      // Not one object or array.
      "",
      " ",
      R"("frame")",
      "1",
      "true",
      "null",
      // Trailing content after a valid message.
      R"({"type":"frame"} x)",
      R"({"type":"frame"}{})",
      R"({"type":"frame"},)",
      R"(["frame"]])",
      "{\"type\":\"frame\"}\f",
      std::string("{\"type\":\"frame\"}\0", 17),
      "\xEF\xBB\xBF{\"type\":\"frame\"}",
      // The tag: missing, twice, not a string, another case, unknown.
      R"({})",
      R"({"x":0.5,"y":0.5})",
      R"({"type":"frame","type":"frame"})",
      R"({"type":"ping","type":"frame"})",
      R"({"type":1})",
      R"({"type":null})",
      R"({"type":true})",
      R"({"type":["frame"]})",
      R"({"type":{"frame":null}})",
      R"({"type":"Frame"})",
      R"({"type":"FRAME"})",
      R"({"type":"videoReady"})",
      R"({"type":"video-ready"})",
      R"({"type":"frame "})",
      R"({"type":"frame\u0000"})",
      R"({"type":"mouse"})",
      R"({"type":""})",
      R"({"Type":"frame"})",
      // Members the variant does not declare, or repeated.
      R"({"type":"frame","x":1})",
      R"({"type":"frame","extra":null})",
      R"({"type":"release","all":true})",
      R"({"type":"ping","clienttime":1})",
      R"({"type":"pointer","x":0.5,"y":0.5,"z":0})",
      R"({"type":"pointer","x":0.5,"x":0.5,"y":0.5})",
      R"({"type":"text","text":"a","text":"a"})",
      // Required fields missing or null.
      R"({"type":"stream"})",
      R"({"type":"video_ready"})",
      R"({"type":"video_ready","generation":null})",
      R"({"type":"control"})",
      R"({"type":"control","enabled":null})",
      R"({"type":"pointer","x":0.5})",
      R"({"type":"pointer","x":null,"y":0.5})",
      R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true})",
      R"({"type":"key","code":"KeyA","down":true})",
      R"({"type":"key","code":null,"down":true,"repeat":false})",
      R"({"type":"text"})",
      R"({"type":"text","text":null})",
      // Positional form: empty, tag not a string, too few or too many elements.
      "[]",
      "[1]",
      "[null]",
      R"(["Frame"])",
      R"(["frame",null])",
      R"(["frame",1])",
      R"(["release",{}])",
      R"(["pointer",0.5])",
      R"(["pointer",0.5,0.5,1])",
      R"(["pointer",0.5,null])",
      R"(["ping",1,2])",
      R"(["control"])",
      R"(["control",true,1,2,3])",
      R"(["stream"])",
      R"(["text"])",
      R"([["frame"]])",
      // Unsigned integers: only written integers within the width.
      R"({"type":"video_ready","generation":1.0})",
      R"({"type":"video_ready","generation":1e2})",
      R"({"type":"video_ready","generation":1E2})",
      R"({"type":"video_ready","generation":-1})",
      R"({"type":"video_ready","generation":-0})",
      R"({"type":"video_ready","generation":4294967296})",
      R"({"type":"video_ready","generation":"1"})",
      R"({"type":"video_ready","generation":true})",
      R"({"type":"ping","clientTime":-1})",
      R"({"type":"ping","clientTime":1.5})",
      R"({"type":"ping","clientTime":18446744073709551616})",
      R"({"type":"ping","clientTime":1e3})",
      R"({"type":"control","enabled":true,"requestId":4294967296})",
      R"({"type":"control","enabled":true,"generation":-5})",
      R"({"type":"button","x":0,"y":0,"button":256,"down":true,"clicks":1})",
      R"({"type":"button","x":0,"y":0,"button":0,"down":true,"clicks":256})",
      R"({"type":"button","x":0,"y":0,"button":0.0,"down":true,"clicks":1})",
      R"({"type":"button","x":0,"y":0,"button":-1,"down":true,"clicks":1})",
      // Floats: numbers only, within the range of a double.
      R"({"type":"pointer","x":"0.5","y":0.5})",
      R"({"type":"pointer","x":true,"y":0.5})",
      R"({"type":"pointer","x":[0.5],"y":0.5})",
      R"({"type":"pointer","x":1e400,"y":0.5})",
      R"({"type":"scroll","dx":-1e309,"dy":0})",
      R"({"type":"scroll","dx":NaN,"dy":0})",
      // Booleans: true or false only.
      R"({"type":"control","enabled":1})",
      R"({"type":"control","enabled":"true"})",
      R"({"type":"key","code":"KeyA","down":0,"repeat":false})",
      R"({"type":"button","x":0,"y":0,"button":0,"down":"false","clicks":1})",
      // Texts: strings only.
      R"({"type":"key","code":65,"down":true,"repeat":false})",
      R"({"type":"text","text":["a"]})",
      R"({"type":"text","text":{"a":null}})",
      // Formats: the two names, or an object of one of them with null or {}.
      R"({"type":"stream","format":"JPEG"})",
      R"({"type":"stream","format":"Jpeg"})",
      R"({"type":"stream","format":"hevc_fmp4"})",
      R"({"type":"stream","format":"h264"})",
      R"({"type":"stream","format":""})",
      R"({"type":"stream","format":null})",
      R"({"type":"stream","format":0})",
      R"({"type":"stream","format":["jpeg"]})",
      R"({"type":"stream","format":{}})",
      R"({"type":"stream","format":{"JPEG":null}})",
      R"({"type":"stream","format":{"jpeg":1}})",
      R"({"type":"stream","format":{"jpeg":[]}})",
      R"({"type":"stream","format":{"jpeg":""}})",
      R"({"type":"stream","format":{"jpeg":{"a":null}}})",
      R"({"type":"stream","format":{"jpeg":null,"hevc-fmp4":null}})",
      // Not JSON at all.
      R"({"type":"frame",})",
      R"({'type':'frame'})",
      R"({"type":"text","text":"\ud800"})",
      "{\"type\":\"text\",\"text\":\"\xFF\"}",
  };
  for (const std::string& text : cases) {
    const auto message = parse_client_message(text);
    EXPECT_FALSE(message.has_value()) << '[' << text << "] read as " << message_type(*message);
    if (!message) {
      EXPECT_FALSE(message.error().empty()) << text;
    }
  }
}

TEST(ClientMessageRead, FloatFieldsTakeAnyNumberAsTheNearestDouble) {
  struct Case {
    const char* number;
    double expected;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"1", 1.0},
      {"-7", -7.0},
      {"0.1", 0.1},
      {"1e-7", 1e-7},
      {"2.5E+2", 250.0},
      {"9007199254740993", 9007199254740992.0},  // rounds to the nearest double
      {"18446744073709551615", 18446744073709551616.0},
      {"100000000000000000000000", 1e23},  // beyond 64 bits
      {"-9223372036854775809", -9223372036854775808.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"type":"scroll","dx":)") + c.number + R"(,"dy":0})";
    const auto message = parse_client_message(text);
    ASSERT_TRUE(message.has_value()) << text << ": " << message.error();
    EXPECT_EQ(std::get<Scroll>(*message).dx, c.expected) << c.number;
  }
}

TEST(ClientMessageRead, NegativeZeroKeepsItsSign) {
  for (const char* text : {R"({"type":"pointer","x":-0.0,"y":0})", R"(["pointer",-0,0])",
                           R"({"type":"pointer","x":-0e5,"y":0})"}) {
    const auto message = parse_client_message(text);
    ASSERT_TRUE(message.has_value()) << text << ": " << message.error();
    const double x = std::get<Pointer>(*message).x;
    EXPECT_EQ(x, 0.0) << text;
    EXPECT_TRUE(std::signbit(x)) << text;
  }
}

TEST(ClientMessageRead, UnsignedFieldsReadUpToTheirWidth) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"(["button",0,0,255,true,255])", true},
      {R"(["button",0,0,256,true,1])", false},
      {R"(["button",0,0,0,true,256])", false},
      {R"(["video_ready",4294967295])", true},
      {R"(["video_ready",4294967296])", false},
      {R"(["control",true,4294967295,4294967295])", true},
      {R"(["control",true,4294967296])", false},
      {R"(["control",true,1,4294967296])", false},
      {R"(["ping",18446744073709551615])", true},
      {R"(["ping",18446744073709551616])", false},
      {R"(["ping",99999999999999999999999])", false},
      {R"(["ping",0])", true},
      {R"(["ping",00])", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_client_message(c.text).has_value(), c.accepted) << c.text;
}

TEST(ClientMessageKind, EveryVariantHasItsTypeAndKind) {
  struct Case {
    ClientMessage message;
    std::string_view type;
    MessageKind kind;
  };
  using enum MessageKind;
  const Case cases[] = {
      {Frame{}, "frame", media_and_session},
      {Stream{}, "stream", media_and_session},
      {VideoReady{}, "video_ready", media_and_session},
      {Ping{}, "ping", media_and_session},
      {Control{}, "control", media_and_session},
      {Release{}, "release", media_and_session},
      {Pointer{}, "pointer", input},
      {Button{}, "button", input},
      {Scroll{}, "scroll", input},
      {Key{}, "key", input},
      {Text{}, "text", input},
  };
  ASSERT_EQ(std::size(cases), std::variant_size_v<ClientMessage>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.message.index(), i) << c.type;  // the wire order
    EXPECT_EQ(message_type(c.message), c.type);
    EXPECT_EQ(message_kind(c.message), c.kind) << c.type;
  }
}

TEST(StreamFormatNames, ExactNamesBothWays) {
  EXPECT_EQ(stream_format_name(StreamFormat::jpeg), "jpeg");
  EXPECT_EQ(stream_format_name(StreamFormat::hevc_fmp4), "hevc-fmp4");
  EXPECT_EQ(visit_stream_format("jpeg"), StreamFormat::jpeg);
  EXPECT_EQ(visit_stream_format("hevc-fmp4"), StreamFormat::hevc_fmp4);
  for (std::string_view name :
       {"JPEG", "Jpeg", "jpeg ", " jpeg", "hevc_fmp4", "HEVC-FMP4", "hevc", "", "png"}) {
    EXPECT_FALSE(visit_stream_format(name).has_value()) << name;
  }
  EXPECT_FALSE(visit_stream_format(std::string_view("jpeg\0", 5)).has_value());
  EXPECT_EQ(serialize_stream_format(StreamFormat::jpeg), nlohmann::json("jpeg"));
  EXPECT_EQ(json::write(serialize_stream_format(StreamFormat::hevc_fmp4)), "\"hevc-fmp4\"");
}

constexpr std::string_view kClientTime = "客户端时间戳无效";
constexpr std::string_view kRequestId = "控制请求编号无效";
constexpr std::string_view kGeneration = "控制视频代次无效";
constexpr std::string_view kCoordinates = "坐标必须在 0 到 1 之间";
constexpr std::string_view kButton = "不支持此鼠标按钮";
constexpr std::string_view kScroll = "滚动超出范围";
constexpr std::string_view kKey = "不支持此按键";
constexpr std::string_view kText = "文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符";
constexpr std::string_view kPass = "";

TEST(ClientMessageValidate, EveryBoundary) {
  struct Case {
    ClientMessage message;
    std::string_view failure;  // empty: passes
  };
  const double above_one = std::nextafter(1.0, 2.0);
  const double below_zero = -std::numeric_limits<double>::denorm_min();
  const double above_scroll = std::nextafter(120.0, 200.0);
  const std::string three_byte = "\xE2\x82\xAC";  // €
  const std::string four_byte = "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {Frame{}, kPass},
      {Stream{StreamFormat::hevc_fmp4}, kPass},
      {VideoReady{0}, kPass},
      {VideoReady{4294967295u}, kPass},
      {Release{}, kPass},
      // Client time below 2^53.
      {Ping{}, kPass},
      {Ping{0}, kPass},
      {Ping{9007199254740991u}, kPass},
      {Ping{9007199254740992u}, kClientTime},
      {Ping{std::numeric_limits<std::uint64_t>::max()}, kClientTime},
      // Request number first, then generation; absent is fine, 0 is not.
      {Control{true, {}, {}}, kPass},
      {Control{false, 1u, 1u}, kPass},
      {Control{true, 4294967295u, 4294967295u}, kPass},
      {Control{true, 0u, 0u}, kRequestId},
      {Control{true, 0u, {}}, kRequestId},
      {Control{false, 0u, 5u}, kRequestId},
      {Control{true, 1u, 0u}, kGeneration},
      {Control{true, {}, 0u}, kGeneration},
      // Coordinates: finite, 0 to 1 inclusive.
      {Pointer{0.0, 0.0}, kPass},
      {Pointer{1.0, 1.0}, kPass},
      {Pointer{-0.0, -0.0}, kPass},
      {Pointer{1e-7, 0.00001}, kPass},
      {Pointer{1.0000001, 0.5}, kCoordinates},
      {Pointer{0.5, 1.0000001}, kCoordinates},
      {Pointer{above_one, 0.5}, kCoordinates},
      {Pointer{below_zero, 0.5}, kCoordinates},
      {Pointer{0.5, -1.0}, kCoordinates},
      {Pointer{kNaN, 0.5}, kCoordinates},
      {Pointer{0.5, kNaN}, kCoordinates},
      {Pointer{kInf, 0.5}, kCoordinates},
      {Pointer{0.5, -kInf}, kCoordinates},
      // Buttons: coordinates first, then button 0..2 and clicks 1..3.
      {Button{0.5, 1.0, 0, true, 2}, kPass},
      {Button{0.0, 0.0, 1, false, 1}, kPass},
      {Button{1.0, 1.0, 2, true, 3}, kPass},
      {Button{0.5, 0.5, 3, true, 1}, kButton},
      {Button{0.5, 0.5, 255, true, 1}, kButton},
      {Button{0.5, 0.5, 0, true, 0}, kButton},
      {Button{0.5, 0.5, 0, false, 4}, kButton},
      {Button{0.5, 0.5, 0, true, 255}, kButton},
      {Button{above_one, 0.5, 0, true, 1}, kCoordinates},
      {Button{0.5, kNaN, 0, true, 1}, kCoordinates},
      {Button{2.0, 0.5, 3, true, 0}, kCoordinates},  // the coordinate check comes first
      // Scroll: finite, at most 120 either way.
      {Scroll{120.0, -120.0}, kPass},
      {Scroll{-120.0, 120.0}, kPass},
      {Scroll{0.0, -0.0}, kPass},
      {Scroll{120.5, 0.0}, kScroll},
      {Scroll{0.0, 120.5}, kScroll},
      {Scroll{-120.5, 0.0}, kScroll},
      {Scroll{0.0, -120.5}, kScroll},
      {Scroll{above_scroll, 0.0}, kScroll},
      {Scroll{kNaN, 0.0}, kScroll},
      {Scroll{0.0, kInf}, kScroll},
      {Scroll{-kInf, 0.0}, kScroll},
      // Keys: one of the 81 names, byte for byte.
      {Key{"F12", true, false}, kPass},
      {Key{"Digit0", false, false}, kPass},
      {Key{"MetaRight", true, true}, kPass},
      {Key{"keya", true, false}, kKey},
      {Key{"KEYA", true, false}, kKey},
      {Key{"KeyA ", true, false}, kKey},
      {Key{std::string("KeyA\0", 5), true, false}, kKey},
      {Key{"F13", true, false}, kKey},
      {Key{"Numpad0", true, false}, kKey},
      {Key{"", true, false}, kKey},
      // Texts: at most 6000 bytes and 2000 characters, no NUL.
      {Text{""}, kPass},
      {Text{repeat("a", 2000)}, kPass},
      {Text{repeat(three_byte, 2000)}, kPass},  // 6000 bytes
      {Text{repeat(four_byte, 1500)}, kPass},   // 6000 bytes
      {Text{repeat("a", 2001)}, kText},
      {Text{repeat(three_byte, 1999) + four_byte}, kText},  // 2000 characters, 6001 bytes
      {Text{repeat(four_byte, 1501)}, kText},
      {Text{std::string(1, '\0')}, kText},
      {Text{std::string("a\0b", 3)}, kText},
      {Text{"\xFF"}, kText},          // not UTF-8
      {Text{"\xE2\x82"}, kText},      // a truncated sequence
      {Text{"\xED\xA0\x80"}, kText},  // a surrogate
  };
  for (const Case& c : cases) {
    const auto result = validate_client_message(c.message);
    if (c.failure.empty()) {
      EXPECT_TRUE(result.has_value())
          << testing::PrintToString(c.message) << " failed with " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << testing::PrintToString(c.message) << " passed";
      EXPECT_EQ(result.error(), c.failure) << testing::PrintToString(c.message);
    }
  }
}

TEST(ClientMessageValidate, KeyCodesAreExactlyTheInjectionTable) {
  const auto table = desktop::key_code_table();
  ASSERT_EQ(table.size(), 81u);
  for (const auto& entry : table) {
    const std::string code(entry.code);
    EXPECT_TRUE(validate_client_message(Key{code, true, false}).has_value()) << code;
    std::string lower = code;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != code) {
      EXPECT_FALSE(validate_client_message(Key{lower, true, false}).has_value()) << lower;
    }
  }
}

TEST(ClientMessageValidate, ReadThenCheckedTexts) {
  // What the session sees: a text that reads fine but does not pass.
  struct Case {
    const char* text;
    std::string_view failure;
  };
  const Case cases[] = {
      {R"({"type":"ping","clientTime":9007199254740991})", kPass},
      {R"({"type":"ping","clientTime":9007199254740992})", kClientTime},
      {R"({"type":"control","enabled":true,"requestId":0,"generation":0})", kRequestId},
      {R"({"type":"control","enabled":true})", kPass},
      {R"(["pointer",0,1])", kPass},
      {R"(["pointer",1.0000001,0])", kCoordinates},
      {R"({"type":"button","x":0.5,"y":0.5,"button":3,"down":true,"clicks":1})", kButton},
      {R"(["scroll",120,-120])", kPass},
      {R"(["scroll",-120.5,0])", kScroll},
      {R"(["key","keya",true,false])", kKey},
      {R"(["text","a\u0000"])", kText},
  };
  for (const Case& c : cases) {
    const auto message = parse_client_message(c.text);
    ASSERT_TRUE(message.has_value()) << c.text << ": " << message.error();
    const auto result = validate_client_message(*message);
    EXPECT_EQ(result.has_value() ? kPass : std::string_view(result.error()), c.failure) << c.text;
  }
}

TEST(ClientMessageSerialize, InputVariantsAreWrittenByteExact) {
  struct Case {
    ClientMessage message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {Button{0.5, 1.0, 0, true, 2},
       R"({"button":0,"clicks":2,"down":true,"type":"button","x":0.5,"y":1.0})"},
      {Button{0.0, -0.0, 2, false, 3},
       R"({"button":2,"clicks":3,"down":false,"type":"button","x":0.0,"y":-0.0})"},
      {Pointer{1e-7, 0.00001}, R"({"type":"pointer","x":1e-7,"y":0.00001})"},
      {Pointer{-0.0, 1.0}, R"({"type":"pointer","x":-0.0,"y":1.0})"},
      {Pointer{0.1, 0.3333333333333333}, R"({"type":"pointer","x":0.1,"y":0.3333333333333333})"},
      {Pointer{0.123456789, 5e-324}, R"({"type":"pointer","x":0.123456789,"y":5e-324})"},
      {Scroll{-120.0, 3.5}, R"({"dx":-120.0,"dy":3.5,"type":"scroll"})"},
      {Scroll{0.0, -0.0}, R"({"dx":0.0,"dy":-0.0,"type":"scroll"})"},
      {Key{"KeyA", true, false}, R"({"code":"KeyA","down":true,"repeat":false,"type":"key"})"},
      {Key{"ArrowLeft", false, true},
       R"({"code":"ArrowLeft","down":false,"repeat":true,"type":"key"})"},
      {Text{""}, R"({"text":"","type":"text"})"},
      {Text{"a\"b\\c\n\xC3\xA9"}, "{\"text\":\"a\\\"b\\\\c\\n\xC3\xA9\",\"type\":\"text\"}"},
  };
  for (const Case& c : cases) {
    const auto request = serialize_client_message(c.message);
    ASSERT_TRUE(request.has_value()) << c.written << ": " << request.error();
    EXPECT_TRUE(request->is_object());
    const std::string written = json::write(*request);
    EXPECT_EQ(written, c.written);
    // The written request is itself a message that reads back to the same value.
    const auto reread = parse_client_message(written);
    ASSERT_TRUE(reread.has_value()) << written << ": " << reread.error();
    EXPECT_EQ(*reread, c.message) << written;
  }
}

TEST(ClientMessageSerialize, OnlyFiniteInputMessagesAreForwarded) {
  const ClientMessage refused[] = {
      Frame{},
      Stream{StreamFormat::jpeg},
      VideoReady{1},
      Ping{5},
      Control{true, 1u, 1u},
      Release{},
      Pointer{kNaN, 0.5},
      Button{0.5, kInf, 0, true, 1},
      Scroll{0.0, -kInf},
  };
  for (const ClientMessage& message : refused) {
    const auto request = serialize_client_message(message);
    EXPECT_FALSE(request.has_value()) << testing::PrintToString(message);
    if (!request) {
      EXPECT_FALSE(request.error().empty());
    }
  }
}

}  // namespace
}  // namespace orvo::server
