#include "server/websocket_upgrade.h"

#include <gtest/gtest.h>

namespace orvo::server {
namespace {

struct Case {
  http::verb method;
  std::vector<std::pair<const char*, const char*>> headers;
  unsigned status;  // 0: a well-formed upgrade
  const char* text;
};

TEST(WebSocketUpgrade, RefusalsInTheirOrder) {
  const std::vector<std::pair<const char*, const char*>> good = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}};
  auto without = [&](const char* name) {
    auto headers = good;
    std::erase_if(headers, [name](const auto& h) { return std::string_view(h.first) == name; });
    return headers;
  };
  auto with = [&](const char* name, const char* value) {
    auto headers = without(name);
    headers.emplace_back(name, value);
    return headers;
  };
  const Case cases[] = {
      {http::verb::get, good, 0, ""},
      {http::verb::get, with("Connection", "keep-alive, UPGRADE"), 0, ""},
      {http::verb::get, with("Upgrade", "WebSocket"), 0, ""},
      // HEAD reaches the route (GET routes answer HEAD) and is refused here, before anything else.
      {http::verb::head, {}, 405, "Request method must be `GET`"},
      {http::verb::post, good, 405, "Request method must be `GET`"},
      {http::verb::get, {}, 400, "Connection header did not include 'upgrade'"},
      {http::verb::get, with("Connection", "keep-alive"), 400,
       "Connection header did not include 'upgrade'"},
      {http::verb::get, without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
      {http::verb::get, with("Upgrade", "websocket, h2c"), 400,
       "`Upgrade` header did not include 'websocket'"},
      {http::verb::get, without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {http::verb::get, with("Sec-WebSocket-Version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {http::verb::get, without("Sec-WebSocket-Version"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      // A request that fails two checks gets the first one's answer.
      {http::verb::get,
       {{"Upgrade", "websocket"}},
       400,
       "Connection header did not include 'upgrade'"},
  };
  for (const Case& c : cases) {
    RequestMessage message{c.method, "/ws", 11};
    for (const auto& [name, value] : c.headers)
      message.insert(name, value);
    const auto refusal = websocket_upgrade_refusal(message);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << refusal->body();
      continue;
    }
    ASSERT_TRUE(refusal) << c.text;
    EXPECT_EQ(refusal->result_int(), c.status) << c.text;
    EXPECT_EQ(refusal->body(), c.text);
    EXPECT_EQ((*refusal)[http::field::content_type], "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace orvo::server
