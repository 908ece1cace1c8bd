// curl as the HTTP client of server tests, and a raw TCP client for what curl cannot do
// (headers sent slowly, a body that never comes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::testing {

struct HttpReply {
  int status = 0;                                            // 0: curl got no reply
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string curl_error;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// Runs `curl -sS -i --max-time 30 <args>` and reads the last response it printed.
HttpReply curl(const std::vector<std::string>& args);

// Connects to 127.0.0.1:port, sends `bytes`, keeps the connection open and returns everything
// the server sends until it closes (or `limit` passes).
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds limit);

// Logs in to the server on 127.0.0.1:`port` as the page does and returns the session's token;
// empty when the login failed.
std::string login_token(std::uint16_t port, std::string_view password);

}  // namespace orvo::testing
