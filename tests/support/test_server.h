// The viewer web server in-process on a port of its own for tests, with the login and header
// checks its HTTP and WebSocket tests share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/server.h"
#include "support/http_client.h"

namespace orvo::testing {

using server::create_server;
using server::ServerConfig;
using server::ServerHandle;
using server::ServerState;

inline constexpr const char* kPassword = "secret-pass";

class StubBackend final : public desktop::DesktopBackend {
 public:
  std::expected<desktop::Bytes, std::string> handle_request(
      std::span<const std::uint8_t>) override {
    const std::string ok = R"({"ok":true})";
    return desktop::Bytes(ok.begin(), ok.end());
  }
  std::vector<std::string> stream_formats() override { return {"jpeg"}; }
};

inline ServerConfig test_config() {
  ServerConfig config;
  config.password = kPassword;
  config.port = 0;
  return config;
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class Server {
 public:
  explicit Server(
      ServerConfig config = test_config(),
      std::shared_ptr<desktop::DesktopBackend> backend = std::make_shared<StubBackend>()) {
    auto started = create_server(std::move(config), std::move(backend));
    if (!started) throw std::runtime_error(started.error());
    handle_.emplace(std::move(*started));
  }
  ServerHandle& handle() { return *handle_; }
  ServerState& state() { return *handle_->state(); }
  std::uint16_t port() const { return handle_->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  void stop() { handle_->stop(); }

  HttpReply get(std::string_view path, std::vector<std::string> extra = {}) const {
    extra.push_back(url(path));
    return curl(extra);
  }
  // A login as the page sends it, optionally from another loopback source address.
  HttpReply login(std::string_view body, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-X",
                                  "POST",
                                  "-H",
                                  "Origin: " + origin(),
                                  "-H",
                                  "Content-Type: application/json",
                                  "--data-binary",
                                  std::string(body)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url("/api/login"));
    return curl(args);
  }
  HttpReply login_with(std::string_view password, std::vector<std::string> extra = {}) const {
    return login(R"({"password":")" + std::string(password) + R"("})", std::move(extra));
  }
  // A fresh login session's token; throws when the login fails.
  std::string login_token() const;

 private:
  std::optional<ServerHandle> handle_;
};

inline std::string session_cookie_of(const HttpReply& reply) {
  const auto cookie = reply.header("set-cookie").value_or("");
  const std::regex token(
      "^quillet_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; "
      "Max-Age=28800$");
  std::smatch match;
  if (!std::regex_match(cookie, match, token)) return {};
  return match[1];
}

inline std::vector<std::string> with_cookie(const std::string& token) {
  return {"-H", "Cookie: quillet_session=" + token};
}

inline void expect_security_headers(const HttpReply& reply, const std::string& what) {
  EXPECT_EQ(reply.header("cache-control"), "no-store") << what;
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(reply.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(reply.header("permissions-policy"), "camera=(), microphone=(), geolocation=()") << what;
  const auto policy = reply.header("content-security-policy");
  ASSERT_TRUE(policy) << what;
  EXPECT_EQ(policy->size(), 199u) << what;
  EXPECT_THAT(*policy, ::testing::StartsWith("default-src 'none'; script-src 'self';")) << what;
  EXPECT_EQ(reply.header_count("cache-control"), 1u) << what;
}

inline std::string Server::login_token() const {
  std::string token = testing::login_token(port(), kPassword);
  if (token.empty()) throw std::runtime_error("login failed");
  return token;
}

}  // namespace orvo::testing
