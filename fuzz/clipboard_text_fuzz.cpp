// A text for the host clipboard, put through PUT /api/clipboard and read back with GET, on a
// server state as create_server builds it over the in-process clipboard; then the same bytes
// through the X selection's Latin-1 conversions.
// The input's last byte picks the content type, the rest is the body. Checked against rules
// written here: the type decides 415, a text is taken exactly when it is UTF-8 without NUL (409
// with the rule's text otherwise, the clipboard untouched), and what was taken comes back byte
// for byte. Latin-1 to UTF-8 always gives UTF-8 that converts back to the same bytes, and UTF-8
// to Latin-1 gives one byte per character: itself up to U+00FF, '?' beyond.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "platform/x11_clipboard.h"
#include "support/fuzz_check.h"
#include "support/reference_utf8.h"
#include "support/server_fixture.h"

using namespace orvo;
using platform::clipboard::FakeClipboard;

namespace {

struct ContentType {
  std::string_view header;
  bool text;  // what the route must take it as: text/plain, else refused with 415
};

constexpr std::array<ContentType, 8> kContentTypes = {{
    {"text/plain", true},
    {"text/plain; charset=utf-8", true},
    {"Text/Plain;charset=UTF-16", true},
    {" TEXT/PLAIN\t; x=y", true},
    {"text/plain+x", false},
    {"text/html", false},
    {"text/plain\xC3\xA9", false},
    {"", false},
}};

std::string put_request(std::string_view content_type, std::string_view body) {
  std::string request =
      "PUT /api/clipboard HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nOrigin: http://127.0.0.1:8787\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

constexpr std::string_view kGetRequest =
    "GET /api/clipboard HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";

std::string_view error_of(const server::Response& response) {
  const std::string& body = response.body();
  const std::string_view prefix = R"({"error":")";
  if (!body.starts_with(prefix) || !body.ends_with("\"}")) return {};
  return std::string_view(body).substr(prefix.size(), body.size() - prefix.size() - 2);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return fuzz::as_bytes(text);
}

// Code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> points;
  while (!utf8.empty()) {
    const std::size_t length = fuzz::reference_sequence_length(utf8);
    const auto lead = static_cast<unsigned char>(utf8[0]);
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
      point = (point << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    points.push_back(point);
    utf8.remove_prefix(length);
  }
  return points;
}

void check_put_and_get(const ContentType& type, const std::string& body) {
  auto clipboard = std::make_shared<FakeClipboard>();
  auto state = fuzz::fresh_server_state({.dev_no_auth = true, .clipboard = clipboard});
  const auto put = fuzz::serve_request(*state, put_request(type.header, body));
  fuzz::check(put.has_value(), "the PUT request did not parse");
  const unsigned status = put->result_int();
  if (!type.text) {
    fuzz::check(status == 415, "a type that is not text/plain was not refused with 415");
    return;
  }
  const bool utf8 = fuzz::reference_is_valid(body);
  const bool nul = body.find('\0') != std::string::npos;
  if (!utf8 || nul) {
    fuzz::check(status == 409, "a text that breaks the rules was not refused with 409");
    const std::string_view text = !utf8 ? "剪贴板文字不是有效 UTF-8" : "剪贴板文字不能包含空字符";
    fuzz::check(error_of(*put) == text, "the refusal has another text", put->body());
    fuzz::check(std::holds_alternative<FakeClipboard::Empty>(clipboard->content()),
                "a refused text reached the clipboard");
    return;
  }
  fuzz::check(status == 200, "a valid text was not taken", put->body());
  const auto content = clipboard->content();
  const auto* held = std::get_if<std::string>(&content);
  fuzz::check(held != nullptr && *held == body, "the clipboard holds other bytes than were put");
  const auto get = fuzz::serve_request(*state, kGetRequest);
  fuzz::check(get.has_value(), "the GET request did not parse");
  if (body.empty()) {
    fuzz::check(get->result_int() == 409, "an empty clipboard text was read as content");
    return;
  }
  fuzz::check(get->result_int() == 200, "the text put is not read back", get->body());
  fuzz::check((*get)[server::http::field::content_type] == "text/plain; charset=utf-8",
              "the text is read back with another type");
  fuzz::check(get->body() == body, "the text read back differs from the text put");
}

void check_latin1(const std::string& body) {
  const std::string utf8 = platform::clipboard::latin1_to_utf8(bytes_of(body));
  fuzz::check(fuzz::reference_is_valid(utf8), "Latin-1 became text that is not UTF-8");
  const auto high = std::ranges::count_if(body, [](char c) { return (c & 0x80) != 0; });
  fuzz::check(utf8.size() == body.size() + static_cast<std::size_t>(high),
              "Latin-1 became text of another length");
  const auto back = platform::clipboard::utf8_to_latin1(bytes_of(utf8));
  fuzz::check(std::ranges::equal(back, bytes_of(body)), "Latin-1 does not survive a round trip");

  const auto latin1 = platform::clipboard::utf8_to_latin1(bytes_of(body));
  fuzz::check(fuzz::reference_is_valid(
                  platform::clipboard::latin1_to_utf8(std::span(latin1.data(), latin1.size()))),
              "any Latin-1 must become UTF-8");
  if (!fuzz::reference_is_valid(body)) return;
  const auto points = code_points(body);
  fuzz::check(latin1.size() == points.size(), "not one Latin-1 byte per character");
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::uint8_t expected = points[i] <= 0xFF ? static_cast<std::uint8_t>(points[i]) : '?';
    fuzz::check(latin1[i] == expected, "a character became the wrong Latin-1 byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto& type =
      kContentTypes[input.ConsumeIntegralInRange<std::size_t>(0, kContentTypes.size() - 1)];
  const std::string body = input.ConsumeRemainingBytesAsString();
  check_put_and_get(type, body);
  check_latin1(body);
  return 0;
}
