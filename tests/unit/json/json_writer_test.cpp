#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvo::json {
namespace {

TEST(JsonWriter, FloatsTakeTheShortestFormWithAFractionOrAnExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e20, "1.25e20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {33.333333, "33.333333"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(JsonWriter, WrittenFloatsReadBackToTheSameNumber) {
  for (double value : {0.1, 2.0 / 3.0, 1e-300, 6.02214076e23, 31.333333, 9007199254740993.0}) {
    const std::string text = format_double(value);
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), value) << text;
  }
}

TEST(JsonWriter, NonFiniteFloatsAreNull) {
  const nlohmann::json value = {{"a", std::nan("")},
                                {"b", std::numeric_limits<double>::infinity()},
                                {"c", -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(write(value), R"({"a":null,"b":null,"c":null})");
}

TEST(JsonWriter, MapsKeepByteOrderAndRecordsKeepTheirOrder) {
  nlohmann::json map;
  map["zeta"] = 1;
  map["Alpha"] = 2;
  map["alpha"] = nlohmann::json::array({true, false, nullptr});
  EXPECT_EQ(write(map), R"({"Alpha":2,"alpha":[true,false,null],"zeta":1})");

  nlohmann::ordered_json record;
  record["version"] = 1;
  record["reason"] = "queue-overflow";
  record["at"] = 2.5;
  EXPECT_EQ(write(record), R"({"version":1,"reason":"queue-overflow","at":2.5})");
}

TEST(JsonWriter, IntegersKeepTheirFullRange) {
  const nlohmann::json value = {std::numeric_limits<std::uint64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(), 0};
  EXPECT_EQ(write(value), "[18446744073709551615,-9223372036854775808,0]");
}

TEST(JsonWriter, StringsAreEscapedAndInvalidUtf8IsReplaced) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"屏幕采集正在重启，请稍候", "\"屏幕采集正在重启，请稍候\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"cut\xE4\xB8", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriter, IndentedModeWritesOneMemberPerLineWithTwoSpaces) {
  nlohmann::ordered_json record;
  record["name"] = "plan";
  record["count"] = 3;
  record["ratio"] = 0.5;
  record["nested"] = {
      {"inner", nlohmann::ordered_json::array({1, nlohmann::ordered_json::array({true, nullptr})})},
      {"empty_object", nlohmann::ordered_json::object()},
      {"empty_array", nlohmann::ordered_json::array()}};
  record["list"] = nlohmann::ordered_json::array({{{"a", 1}}, "two"});
  EXPECT_EQ(write_indented(record),
            "{\n"
            "  \"name\": \"plan\",\n"
            "  \"count\": 3,\n"
            "  \"ratio\": 0.5,\n"
            "  \"nested\": {\n"
            "    \"inner\": [\n"
            "      1,\n"
            "      [\n"
            "        true,\n"
            "        null\n"
            "      ]\n"
            "    ],\n"
            "    \"empty_object\": {},\n"
            "    \"empty_array\": []\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"a\": 1\n"
            "    },\n"
            "    \"two\"\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, IndentedModeMatchesNlohmannLayoutButKeepsOurNumbersAndStrings) {
  // Without floats or awkward strings the layout is exactly nlohmann's dump(2).
  const nlohmann::json map = {{"z", {{"b", nlohmann::json::array({1, -2, "x"})}}},
                              {"a", nlohmann::json::object()},
                              {"m", nlohmann::json::array()}};
  EXPECT_EQ(write_indented(map), map.dump(2));

  struct Case {
    nlohmann::ordered_json value;
    const char* text;
  };
  const Case cases[] = {
      {nlohmann::ordered_json::object(), "{}"},
      {nlohmann::ordered_json::array(), "[]"},
      {1.0, "1.0"},
      {"C:\\Users\\用户\\\"x\"\n", "\"C:\\\\Users\\\\用户\\\\\\\"x\\\"\\n\""},
      {{{"t", 1e-7}}, "{\n  \"t\": 1e-7\n}"},
      {{{"s", "bad\xFF"}}, "{\n  \"s\": \"bad\xEF\xBF\xBD\"\n}"},
      {{{"tab\tkey", "\x01"}}, "{\n  \"tab\\tkey\": \"\\u0001\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_indented(c.value), c.text);
  }
}

}  // namespace
}  // namespace orvo::json
