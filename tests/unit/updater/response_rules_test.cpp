// What the installer download reads from the update server's response: the header fields as the
// HTTP client hands the lines over, and the Content-Length rule against the manifest's size.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "updater/installer_download.h"
#include "updater/update_fetch.h"

namespace orvo::updater {
namespace {

struct Line {
  std::string text;
  long status;  // the client's status code of the response in progress
};

ResponseHeaders headers_of(const std::vector<Line>& lines) {
  ResponseHeaders headers;
  for (const Line& line : lines)
    headers.take_line(line.text, line.status);
  return headers;
}

std::vector<std::pair<std::string, std::string>> fields_of(const ResponseHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const HeaderField& field : headers.fields())
    fields.emplace_back(field.name, field.value);
  return fields;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ResponseHeaders, KeepsTheFinalResponsesFieldsTrimmed) {
  const auto headers = headers_of({{"HTTP/1.1 200 OK\r\n", 200},
                                   {"Content-Length:  1234 \r\n", 200},
                                   {"Server\t:\tx\r\n", 200},
                                   {"no colon here\r\n", 200},
                                   {"\r\n", 200}});
  EXPECT_TRUE(headers.done());
  EXPECT_EQ(headers.status(), 200);
  EXPECT_EQ(fields_of(headers), (Fields{{"Content-Length", "1234"}, {"Server", "x"}}));
}

TEST(ResponseHeaders, AnInterimResponseIsForgottenAndDoesNotEndTheHeader) {
  auto headers = headers_of(
      {{"HTTP/1.1 100 Continue\r\n", 100}, {"Content-Length: 9\r\n", 100}, {"\r\n", 100}});
  EXPECT_FALSE(headers.done());
  EXPECT_EQ(headers.status(), 0);
  headers.take_line("HTTP/1.1 200 OK\r\n", 200);
  headers.take_line("Content-Length: 1234\r\n", 200);
  headers.take_line("\r\n", 200);
  EXPECT_TRUE(headers.done());
  EXPECT_EQ(fields_of(headers), (Fields{{"Content-Length", "1234"}}));
}

TEST(ResponseHeaders, JoinsFoldedLinesWithOneSpace) {
  const auto headers = headers_of({{"HTTP/1.1 200 OK\r\n", 200},
                                   {"X-Note: a\r\n", 200},
                                   {"\t b \r\n", 200},
                                   {"  c\r\n", 200},
                                   {"\r\n", 200}});
  EXPECT_EQ(fields_of(headers), (Fields{{"X-Note", "a b c"}}));
}

TEST(ResponseHeaders, FindsEveryValueOfANameInAnyCase) {
  const auto headers = headers_of({{"HTTP/1.1 200 OK\r\n", 200},
                                   {"content-length: 1\r\n", 200},
                                   {"X: y\r\n", 200},
                                   {"CONTENT-LENGTH: 2\r\n", 200}});
  EXPECT_EQ(headers.values("Content-Length"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(headers.values("Content-Type").empty());
}

TEST(ContentLength, MustBeOneFieldOfDigitsThatIsTheManifestsSize) {
  const std::string invalid = "服务器安装包大小无效";
  const std::string mismatch = "服务器安装包大小与清单不一致";
  struct Case {
    std::vector<std::string_view> values;
    std::uint64_t bytes;
    std::string expected;  // "" = accepted
  };
  const Case cases[] = {
      {{}, 1234, ""},
      {{"1234"}, 1234, ""},
      {{"+1234"}, 1234, ""},
      {{"0001234"}, 1234, ""},
      {{"18446744073709551615"}, std::numeric_limits<std::uint64_t>::max(), ""},
      {{"1233"}, 1234, mismatch},
      {{"1234", "1234"}, 1234, invalid},
      {{""}, 1234, invalid},
      {{"+"}, 1234, invalid},
      {{"-1234"}, 1234, invalid},
      {{"12 34"}, 1234, invalid},
      {{"0x4d2"}, 1234, invalid},
      {{"18446744073709551616"}, 1234, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "none" : std::string(c.values.front()));
    const auto checked = check_content_length(c.values, c.bytes);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.expected);
    }
  }
}

TEST(RequestUrl, IsTheCheckedAddressWithTheHostLowerCasedAndSpecialBytesEncoded) {
  EXPECT_EQ(checked_request_url("https://UPDATES.Orvo-Remote.com/x.exe"),
            "https://updates.orvo-remote.com/x.exe");
  EXPECT_EQ(checked_request_url("https:\\\\updates.orvo-remote.com\\a\\b.exe"),
            "https://updates.orvo-remote.com/a/b.exe");
  const auto encoded = checked_request_url("https://updates.orvo-remote.com/中.exe");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, "https://updates.orvo-remote.com/%e4%b8%ad.exe");
  // Empty credentials are none: the request carries no "@".
  EXPECT_EQ(checked_request_url("HTTPS:@updates.orvo-remote.com/x"),
            "https://updates.orvo-remote.com/x");
  EXPECT_EQ(checked_request_url("https://:@updates.orvo-remote.com/x"),
            "https://updates.orvo-remote.com/x");
  EXPECT_EQ(checked_request_url("https://updates.orvo-remote.com:8443/x").error(),
            "更新地址必须是 updates.orvo-remote.com 的 HTTPS 地址 (443)");
}

}  // namespace
}  // namespace orvo::updater
