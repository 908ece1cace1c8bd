#include "support/desktop_requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "json/json_writer.h"

namespace orvo::testing {

std::expected<DesktopRequests::Bytes, std::string> DesktopRequests::send(
    const nlohmann::json& request) const {
  return handler_(json::write_bytes(request));
}

std::expected<DesktopRequests::Bytes, std::string> DesktopRequests::send_text(
    std::string_view text) const {
  return handler_(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void DesktopRequests::expect_ok(const nlohmann::json& request) const {
  const auto reply = send(request);
  ASSERT_TRUE(reply) << json::write(request) << ": " << reply.error();
  EXPECT_EQ(std::string(reply->begin(), reply->end()), R"({"ok":true})") << json::write(request);
}

void DesktopRequests::expect_error(const nlohmann::json& request, const std::string& text) const {
  const auto reply = send(request);
  ASSERT_FALSE(reply) << json::write(request);
  EXPECT_EQ(reply.error(), text) << json::write(request);
}

nlohmann::json DesktopRequests::status() const {
  const auto reply = send({{"type", "status"}});
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return nullptr;
  return nlohmann::json::parse(reply->begin(), reply->end());
}

DesktopRequests::Bytes DesktopRequests::first_non_empty(const char* type,
                                                        std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = send({{"type", type}});
    if (reply && !reply->empty()) return std::move(*reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace orvo::testing
