// Desktop requests written as JSON and sent to whatever handles them (a desktop service, or a
// hub on behalf of one viewer), with the checks tests make of the replies. Test fixtures can
// inherit it to call the checks directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

class DesktopRequests {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Handler = std::function<std::expected<Bytes, std::string>(std::span<const std::uint8_t>)>;

  explicit DesktopRequests(Handler handler) : handler_(std::move(handler)) {}

  std::expected<Bytes, std::string> send(const nlohmann::json& request) const;
  std::expected<Bytes, std::string> send_text(std::string_view text) const;

  // The reply is exactly {"ok":true}.
  void expect_ok(const nlohmann::json& request) const;
  void expect_error(const nlohmann::json& request, const std::string& text) const;

  nlohmann::json status() const;

  // Sends requests of `type` until one is answered with bytes, or the time is up (then empty).
  Bytes first_non_empty(const char* type,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  Handler handler_;
};

}  // namespace orvo::testing
