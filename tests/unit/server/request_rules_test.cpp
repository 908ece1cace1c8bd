// The pure rules of the request side: address ranges, Host and peer checks, the session cookie,
// same origin and the session identity.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "server/request_guard.h"
#include "server/session.h"

namespace orvo::server {
namespace {

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(AddressRules, LanOrLoopbackRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},          {"127.0.0.2", true},
      {"172.16.0.1", true},        {"172.31.255.255", true},
      {"172.32.0.1", false},       {"172.15.255.255", false},
      {"192.168.1.20", true},      {"192.169.0.1", false},
      {"169.254.1.1", true},       {"100.64.0.1", true},
      {"100.127.255.255", true},   {"100.128.0.1", false},
      {"100.63.255.255", false},   {"8.8.8.8", false},
      {"0.0.0.0", false},          {"::1", true},
      {"fc00::1", true},           {"fdff::1", true},
      {"fe00::1", false},          {"fe80::1", true},
      {"febf::1", true},           {"fec0::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:192.168.1.1", false},
      {"2001:db8::1", false},      {"::", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_lan_or_loopback(ip(text)), expected) << text;
}

TEST(AddressRules, HostHeaderTable) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool lan;
    bool accepted;
  };
  const Case cases[] = {
      {"localhost:8787", 8787, false, true},
      {"LOCALHOST:8787", 8787, false, true},
      {"LocalHost:8787", 8787, true, true},
      {"localhost", 8787, false, false},
      {"localhost:8788", 8787, false, false},
      {"localhost:08787", 8787, false, false},
      {"0.0.0.0:8787", 8787, true, false},
      {"127.0.0.1:8787", 8787, false, true},
      {"127.0.0.2:8787", 8787, false, true},
      {"127.0.0.1:08787", 8787, false, true},  // a numeric port may carry leading zeros
      {"127.000.0.1:8787", 8787, false, false},
      {"[::1]:8787", 8787, false, true},
      {"[::1%2]:8787", 8787, false, true},
      {"[::1%x]:8787", 8787, false, false},
      {"::1:8787", 8787, false, false},
      {"192.168.1.20:8787", 8787, false, false},
      {"192.168.1.20:8787", 8787, true, true},
      {"8.8.8.8:8787", 8787, true, false},
      {"example.com:8787", 8787, true, false},
      {"127.0.0.1:8787 ", 8787, false, false},
      {"127.0.0.1:65536", 8787, false, false},
      {"", 8787, false, false},
      // A Host without its port is refused on every port, even on port 80, whose number
      // browsers leave out.
      {"localhost", 80, false, false},
      {"LOCALHOST", 80, true, false},
      {"localhost:", 80, false, false},
      {"127.0.0.1", 80, false, false},
      {"127.0.0.1:", 80, false, false},
      {"[::1]", 80, false, false},
      {"192.168.1.20", 80, true, false},
      {"localhost", 8080, true, false},
      {"127.0.0.1", 8080, false, false},
      {"[::1]", 8787, false, false},
      {"192.168.1.20", 8787, true, false},
      {"localhost", 8787, true, false},
      // With its port written out, port 80 is like any other.
      {"localhost:80", 80, false, true},
      {"127.0.0.1:80", 80, false, true},
      {"[::1]:80", 80, false, true},
      {"192.168.1.20:80", 80, true, true},
      {"localhost:8787", 80, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_acceptable(std::string_view(c.host), c.port, c.lan), c.accepted)
        << c.host << " on " << c.port << (c.lan ? " with LAN" : "");
  }
  EXPECT_FALSE(host_acceptable(std::nullopt, 8787, true));
  EXPECT_FALSE(host_acceptable(std::string_view("local\x80host:8787"), 8787, false));
}

TEST(AddressRules, PeerTable) {
  const auto peer = [](const char* text) { return tcp::endpoint(ip(text), 40000); };
  EXPECT_TRUE(peer_acceptable(peer("127.0.0.1"), false));
  EXPECT_TRUE(peer_acceptable(peer("127.9.9.9"), false));
  EXPECT_FALSE(peer_acceptable(peer("192.168.1.7"), false));
  EXPECT_TRUE(peer_acceptable(peer("192.168.1.7"), true));
  EXPECT_FALSE(peer_acceptable(peer("8.8.8.8"), true));
  EXPECT_FALSE(peer_acceptable(peer("100.128.0.1"), true));
  EXPECT_FALSE(peer_acceptable(std::nullopt, true));
}

RequestMessage with_headers(std::initializer_list<std::pair<const char*, const char*>> headers) {
  RequestMessage message{http::verb::get, "/", 11};
  for (const auto& [name, value] : headers)
    message.insert(name, value);
  return message;
}

TEST(SessionCookie, ParseTable) {
  const std::string token(64, 'a');
  const std::string upper(64, 'A');
  const std::string cookie = "quillet_session=" + token;
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{cookie}, token},
      {{"theme=dark", cookie}, token},
      {{"theme=dark; " + cookie + "; lang=en"}, token},
      {{"\t" + cookie + " \t"}, token},
      {{"quillet_session=" + upper}, upper},
      {{cookie + "; " + cookie}, std::nullopt},
      {{cookie, cookie}, std::nullopt},
      {{"quillet_session=" + std::string(63, 'a') + "; " + cookie}, std::nullopt},
      {{"quillet_session=" + std::string(65, 'a')}, std::nullopt},
      {{"quillet_session=" + std::string(63, 'a') + "g"}, std::nullopt},
      {{"quillet_session=\"" + token + "\""}, std::nullopt},
      {{"Quillet_Session=" + token}, std::nullopt},
      {{"other=caf\xc3\xa9", cookie}, std::nullopt},
      {{"quillet_session"}, std::nullopt},
      {{"a=b=c; " + cookie}, token},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    RequestMessage message{http::verb::get, "/", 11};
    for (const auto& header : c.headers)
      message.insert(http::field::cookie, header);
    EXPECT_EQ(parse_session_cookie(message), c.expected)
        << (c.headers.empty() ? "" : c.headers.front());
  }
}

TEST(SessionCookie, SameOriginTable) {
  EXPECT_TRUE(is_same_origin(
      with_headers({{"host", "localhost:8787"}, {"origin", "http://localhost:8787"}})));
  EXPECT_FALSE(is_same_origin(
      with_headers({{"host", "localhost:8787"}, {"origin", "https://localhost:8787"}})));
  EXPECT_FALSE(is_same_origin(
      with_headers({{"host", "localhost:8787"}, {"origin", "http://LOCALHOST:8787"}})));
  EXPECT_FALSE(is_same_origin(with_headers({{"host", "localhost:8787"}})));
  EXPECT_FALSE(is_same_origin(with_headers({{"host", "localhost:8787"}, {"origin", "null"}})));
  EXPECT_FALSE(is_same_origin(with_headers({{"origin", "http://"}})));
  EXPECT_FALSE(is_same_origin(with_headers({{"host", "h\x80:1"}, {"origin", "http://h\x80:1"}})));
}

TEST(SessionCookie, IdentityIsTheDigestOfPrefixInstanceAndToken) {
  const std::string instance(64, '1');
  const std::string token(64, 'f');
  const nlohmann::json identity = session_identity(instance, token);
  EXPECT_EQ(identity["sessionId"],
            platform::hex_lower(platform::sha256("Orvo recovery identity v1" + instance + token)));
  EXPECT_EQ(identity["hostInstance"], instance);
  EXPECT_EQ(identity["build"], kBuildLabel);
  EXPECT_TRUE(std::string(kBuildLabel).starts_with("v0.1.5 build "));
  EXPECT_TRUE(std::string(kBuildLabel).ends_with(".dirty"));
  EXPECT_NE(session_identity(instance, std::string(64, 'e'))["sessionId"], identity["sessionId"]);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(platform::hex_lower(platform::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::hex_lower(platform::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  platform::Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish(), platform::sha256("abc"));
}

}  // namespace
}  // namespace orvo::server
