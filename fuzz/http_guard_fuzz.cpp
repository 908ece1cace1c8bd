// The request guard's pure rules behind Beast's parser. The last bytes of the input choose the
// server's port, whether LAN peers are allowed and the peer's address; the rest is the raw
// request. For a parsed header: a Host accepted without LAN is accepted with it, letter case
// does not matter, an accepted Host names "localhost" or an address that is loopback (or LAN)
// on the server's port; the peer rule and the LAN ranges agree with a second implementation;
// a session cookie is 64 hex digits found in a Cookie header; same-origin is exactly
// origin == "http://" + host.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "server/request_guard.h"
#include "server/session.h"
#include "support/fuzz_check.h"
#include "support/request_bytes.h"

using namespace orvo;
using namespace orvo::server;

namespace {

struct Range {
  std::uint32_t network;
  int prefix;
};

bool reference_lan(const asio::ip::address& address) {
  if (address.is_v4()) {
    static constexpr Range kRanges[] = {{0x0A000000, 8},  {0x7F000000, 8},  {0xAC100000, 12},
                                        {0xC0A80000, 16}, {0xA9FE0000, 16}, {0x64400000, 10}};
    const std::uint32_t value = address.to_v4().to_uint();
    return std::ranges::any_of(kRanges, [&](const Range& r) {
      return (value >> (32 - r.prefix)) == (r.network >> (32 - r.prefix));
    });
  }
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  const bool loopback =
      std::all_of(b.begin(), b.end() - 1, [](auto x) { return x == 0; }) && b[15] == 1;
  return loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What an accepted Host must name.
void check_accepted_host(std::string_view host, std::uint16_t port, bool lan) {
  std::string_view name = host;
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    const std::string_view digits = host.substr(colon + 1);
    fuzz::check(
        !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }),
        "an accepted Host has a port that is no number", std::string(host));
    unsigned long value = 0;
    for (char c : digits)
      value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 100000ul);
    fuzz::check(value == port, "an accepted Host names another port", std::string(host));
  } else {
    fuzz::check(port == 80, "a Host without port accepted on a port other than 80",
                std::string(host));
  }
  if (lowercase(name) == "localhost") return;
  std::string address(name);
  if (address.starts_with('[')) address = address.substr(1, address.size() - 2);
  address = address.substr(0, address.find('%'));
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address(address, ec);
  fuzz::check(!ec, "an accepted Host is neither localhost nor an address", std::string(host));
  fuzz::check(parsed.is_loopback() || (lan && reference_lan(parsed)),
              "an accepted Host is outside the allowed ranges", std::string(host));
}

void check_host_rules(const RequestMessage& message, std::uint16_t port) {
  const auto host = first_header(message, "host");
  const bool strict = host_acceptable(host, port, false);
  const bool lan = host_acceptable(host, port, true);
  fuzz::check(!strict || lan, "a Host accepted without LAN is refused with LAN");
  if (!host) return;
  const std::string lower = lowercase(*host);
  fuzz::check(
      host_acceptable(lower, port, false) == strict && host_acceptable(lower, port, true) == lan,
      "the Host rule depends on letter case", std::string(*host));
  if (strict) check_accepted_host(*host, port, false);
  if (lan) check_accepted_host(*host, port, true);
}

void check_peer(const asio::ip::address& address) {
  fuzz::check(is_lan_or_loopback(address) == reference_lan(address), "the LAN ranges differ",
              address.to_string());
  const std::optional<tcp::endpoint> peer = tcp::endpoint(address, 5000);
  fuzz::check(peer_acceptable(peer, false) == address.is_loopback(),
              "the loopback peer rule differs", address.to_string());
  fuzz::check(peer_acceptable(peer, true) == reference_lan(address), "the LAN peer rule differs",
              address.to_string());
  fuzz::check(!peer_acceptable(std::nullopt, true), "a connection without peer accepted");
}

void check_cookie(const RequestMessage& message) {
  const auto token = parse_session_cookie(message);
  if (!token) return;
  fuzz::check(
      token->size() == 64 &&
          std::ranges::all_of(
              *token, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }),
      "a session token that is not 64 hex digits", *token);
  bool found = false;
  for (const auto& field : message) {
    if (field.name() == http::field::cookie &&
        std::string_view(field.value()).find(std::string(kSessionCookieName) + "=" + *token) !=
            std::string_view::npos)
      found = true;
  }
  fuzz::check(found, "a session token found in no Cookie header", *token);
}

void check_origin(const RequestMessage& message) {
  const auto host = first_header(message, "host");
  const auto origin = first_header(message, "origin");
  const bool expected =
      host && origin && is_visible_ascii(*host) && *origin == "http://" + std::string(*host);
  fuzz::check(is_same_origin(message) == expected, "the same-origin rule differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto port = input.ConsumeIntegral<std::uint16_t>();
  asio::ip::address peer;
  if (input.ConsumeBool()) {
    peer = asio::ip::address_v4(input.ConsumeIntegral<std::uint32_t>());
  } else {
    asio::ip::address_v6::bytes_type bytes{};
    for (auto& b : bytes)
      b = input.ConsumeIntegral<std::uint8_t>();
    peer = asio::ip::address_v6(bytes);
  }
  check_peer(peer);

  const std::string raw = input.ConsumeRemainingBytesAsString();
  RequestParser parser;
  fuzz::parse_request(parser, raw);
  if (!parser.is_header_done()) return 0;
  const RequestMessage& message = parser.get();
  check_host_rules(message, port);
  check_host_rules(message, 80);
  check_cookie(message);
  check_origin(message);
  return 0;
}
