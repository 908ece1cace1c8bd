// The login body's reader: the record's two forms with every way JSON writes a string, the
// syntax faults JSON readers refuse (told by place), the records that are no login, and
// descriptions that never quote what was sent.
#include "server/login_record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvo::server {
namespace {

using Kind = LoginRecordFault::Kind;
using namespace std::string_literals;

// 2^1024 - 2^970, the least number that a double rounds to infinity.
const std::string kLeastOverflow =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
    "7758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385"
    "4845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342"
    "711559699508093042880177904174497792";

TEST(LoginRecord, ThePasswordOfBothFormsWithEveryWayOfWritingAString) {
  struct Case {
    std::string body;
    std::string password;
  };
  const Case cases[] = {
      {R"({"password":"secret"})", "secret"},
      {R"(["secret"])", "secret"},
      {" \t\r\n{ \"password\" : \"\" } \n", ""},
      {R"({"password":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"password":"\u00e9\u4E2D\uD83D\uDE00"})", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"{\"password\":\"\xE4\xB8\xAD\xE6\x96\x87\"}", "\xE4\xB8\xAD\xE6\x96\x87"},
      {R"({"pass\u0077ord":"x"})", "x"},
      {R"({"password":"a\u0000b"})", "a\0b"s},
      {"[\"" + std::string(5000, 'p') + "\"]", std::string(5000, 'p')},
  };
  for (const Case& c : cases) {
    const auto read = read_login_record(c.body);
    ASSERT_TRUE(read.has_value()) << c.body << ": " << read.error().description;
    EXPECT_EQ(read->view(), c.password) << c.body;
  }
}

struct FaultCase {
  std::string body;
  Kind kind;
  std::string description;
};

void expect_faults(std::span<const FaultCase> cases) {
  for (const FaultCase& c : cases) {
    const auto read = read_login_record(c.body);
    ASSERT_FALSE(read.has_value()) << c.body << " gave " << read->view();
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
    EXPECT_EQ(read.error().description, c.description) << c.body;
  }
}

TEST(LoginRecord, TextThatIsNoJsonIsASyntaxFaultAtItsPlace) {
  const FaultCase cases[] = {
      {"", Kind::syntax, "line 1, column 1: unexpected end of input; expected a value"},
      {"  \n ", Kind::syntax, "line 2, column 2: unexpected end of input; expected a value"},
      {R"({"password":)", Kind::syntax,
       "line 1, column 13: unexpected end of input; expected a value"},
      {R"({"password":"a"} x)", Kind::syntax, "line 1, column 18: unexpected text after the value"},
      {R"({"password":"a"}})", Kind::syntax, "line 1, column 17: unexpected text after the value"},
      {"{\n  \"password\": tru\n}", Kind::syntax, "line 2, column 15: invalid literal"},
      {"{\"password\":\"a\x01\"}", Kind::syntax,
       "line 1, column 15: control character in a string; it must be escaped"},
      {"{\"password\":\"\xFF\"}", Kind::syntax, "line 1, column 14: ill-formed UTF-8 in a string"},
      {"[\"\xED\xA0\x80\"]", Kind::syntax, "line 1, column 3: ill-formed UTF-8 in a string"},
      {"[\"\xC0\xAF\"]", Kind::syntax, "line 1, column 3: ill-formed UTF-8 in a string"},
      {R"(["\uD800"])", Kind::syntax,
       "line 1, column 9: a high surrogate escape must be followed by a low one"},
      {R"(["\uD800\u0041"])", Kind::syntax,
       "line 1, column 9: a high surrogate escape must be followed by a low one"},
      {R"(["\uDC00"])", Kind::syntax,
       "line 1, column 3: a low surrogate escape without a high one before it"},
      {R"(["\u12G4"])", Kind::syntax,
       "line 1, column 3: invalid \\u escape; four hexadecimal digits must follow"},
      {R"(["\x"])", Kind::syntax, "line 1, column 3: invalid escape in a string"},
      {R"(["abc)", Kind::syntax, "line 1, column 6: unexpected end of input in a string"},
      {R"([1,])", Kind::syntax, "line 1, column 4: unexpected character; expected a value"},
      {R"({"a":1,})", Kind::syntax, "line 1, column 8: expected a member name in quotes"},
      {R"({password:"x"})", Kind::syntax, "line 1, column 2: expected a member name in quotes"},
      {R"({"password" "x"})", Kind::syntax, "line 1, column 13: expected ':' after a member name"},
      {R"([1}])", Kind::syntax, "line 1, column 3: expected ',' or ']' after an element"},
      {R"({"a":1 "b":2})", Kind::syntax, "line 1, column 8: expected ',' or '}' after a member"},
      {R"([01])", Kind::syntax, "line 1, column 3: expected ',' or ']' after an element"},
      {R"([1.])", Kind::syntax, "line 1, column 4: invalid number; a digit must follow '.'"},
      {R"([1e+])", Kind::syntax, "line 1, column 5: invalid number; exponent without digits"},
      {R"([-])", Kind::syntax, "line 1, column 3: invalid number; a digit must follow"},
      {R"([+1])", Kind::syntax, "line 1, column 2: unexpected character; expected a value"},
      {R"([1e309])", Kind::syntax, "line 1, column 2: number beyond the range of a double"},
      {"[-" + std::string(400, '9') + "]", Kind::syntax,
       "line 1, column 2: number beyond the range of a double"},
      {"[" + kLeastOverflow + "]", Kind::syntax,
       "line 1, column 2: number beyond the range of a double"},
      {"[0.000" + kLeastOverflow + "e312]", Kind::syntax,
       "line 1, column 2: number beyond the range of a double"},
      {"\xEF\xBB", Kind::syntax, "line 1, column 1: invalid byte order mark"},
      {"\xEF\xBB\xBF", Kind::syntax, "line 1, column 4: unexpected end of input; expected a value"},
      {std::string(5000, '['), Kind::syntax, "line 1, column 5001: unexpected end of input"},
  };
  expect_faults(cases);
}

TEST(LoginRecord, JsonThatIsNoLoginIsARecordFault) {
  const FaultCase cases[] = {
      {R"("x")", Kind::record, "struct Login: expected an object or an array, found a string"},
      {R"(1e-400)", Kind::record, "struct Login: expected an object or an array, found a number"},
      // The largest double, and the number just below the least that rounds to infinity.
      {"1.7976931348623157e308", Kind::record,
       "struct Login: expected an object or an array, found a number"},
      {kLeastOverflow.substr(0, 308) + "1", Kind::record,
       "struct Login: expected an object or an array, found a number"},
      {"-0.0e99999999999999999999", Kind::record,
       "struct Login: expected an object or an array, found a number"},
      {"\xEF\xBB\xBF{\"password\":\"x\"}", Kind::record,
       "struct Login: byte order mark before the value"},
      {R"({})", Kind::record, "struct Login: missing field \"password\""},
      {R"({"password":null})", Kind::record, "struct Login: field \"password\" is null"},
      {R"({"password":5})", Kind::record,
       "struct Login: field \"password\": expected a string, found a number"},
      {R"({"password":{"a":1}})", Kind::record,
       "struct Login: field \"password\": expected a string, found an object"},
      {R"({"password":"a","extra":1})", Kind::record, "struct Login: unknown field \"extra\""},
      {R"({"x":1,"x":2})", Kind::record, "struct Login: unknown field \"x\""},
      {R"({"password":"a","pass\u0077ord":"b"})", Kind::record,
       "struct Login: duplicate field \"password\""},
      {R"([])", Kind::record, "struct Login: array of 0 fields, expected 1"},
      {R"(["a","b"])", Kind::record, "struct Login: array of more than 1 field, expected 1"},
      {R"([true])", Kind::record,
       "struct Login: field \"password\": expected a string, found a boolean"},
      {R"([null])", Kind::record, "struct Login: field \"password\" is null"},
      {std::string(5000, '[') + std::string(5000, ']'), Kind::record,
       "struct Login: field \"password\": expected a string, found an array"},
  };
  expect_faults(cases);
}

// A body refused may hold the password written the wrong way; its answer goes back over the
// network and stays in the answer's buffers, so it names kinds and places only.
TEST(LoginRecord, NoDescriptionQuotesTheValuesSent) {
  const std::string secret = "hunter2-Zq8";
  const std::string bodies[] = {
      "{\"password\":\"" + secret + "\x01\"}",
      "[\"" + secret + "\" x]",
      "\"" + secret + "\"",
      "{\"password\":[\"" + secret + "\"]}",
      "[\"" + secret + "\",\"" + secret + "\"]",
      "{\"password\":" + std::string("12345678901234") + "}",
      "{\"password\":\"" + secret + "\\q\"}",
  };
  for (const std::string& body : bodies) {
    const auto read = read_login_record(body);
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_EQ(read.error().description.find(secret), std::string::npos) << read.error().description;
    EXPECT_EQ(read.error().description.find("12345678"), std::string::npos)
        << read.error().description;
  }
}

}  // namespace
}  // namespace orvo::server
