// Viewer sessions over real WebSockets: the upgrade route with its refusals and viewer slots,
// the greeting, "ping" and "release", the session's limits and end texts, and a server that
// stops with viewers connected. The desktop is a recording stand-in; one session runs against
// the real pipeline on Xvfb.
#include "server/viewer_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "desktop/desktop_service.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "platform/x11_input.h"
#include "server/http_request.h"
#include "server/session.h"
#include "server/viewer_socket.h"
#include "support/desktop_on_display.h"
#include "support/http_client.h"
#include "support/polling.h"
#include "support/recording_backend.h"
#include "support/required_tools.h"
#include "support/test_server.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using namespace orvo::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Client = WebSocketClient;

constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Waits until `condition` holds, at most `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class ViewerServer : public ::testing::Test {
 protected:
  explicit ViewerServer(ServerConfig config = test_config())
      : backend_(std::make_shared<RecordingBackend>()), server_(std::move(config), backend_) {}

  Client::Headers browser_headers(const std::string& token) const {
    return {{"Origin", server_.origin()}, {"Cookie", session_cookie(token)}};
  }

  // A logged-in viewer past its greeting.
  std::unique_ptr<Client> viewer(const std::string& token) {
    auto client = Client::open(server_.port(), browser_headers(token));
    if (!client) throw std::runtime_error(client.error());
    (*client)->read_type("hello");
    return std::move(*client);
  }
  // One login for the test: the server limits logins per address.
  std::unique_ptr<Client> viewer() {
    if (token_.empty()) token_ = server_.login_token();
    return viewer(token_);
  }

  // Raw upgrade request text with these extra header lines.
  // A refused one asks for the connection to close, so that the reply is read whole at once.
  std::string upgrade_request(const std::string& extra, const std::string& method = "GET",
                              const std::string& connection = "Upgrade") const {
    return method + " /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
           "\r\nConnection: " + connection +
           "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kKey +
           "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
  }

  // A viewer with a small receive buffer that asks for four 4-MiB pictures and reads none.
  std::unique_ptr<Client> viewer_that_stops_reading() {
    backend_->frame = desktop::Bytes(4 << 20, 0xAB);
    if (token_.empty()) token_ = server_.login_token();
    auto client = Client::open(server_.port(), browser_headers(token_), 16384);
    if (!client) throw std::runtime_error(client.error());
    (*client)->read_type("hello");
    for (int i = 0; i < 4; ++i)
      (*client)->send_text(R"({"type":"frame"})");
    return std::move(*client);
  }

  bool slots_all_free() {
    return server_.handle().state()->viewer_slots.available() == kViewerSlots;
  }
  std::size_t registered() { return server_.handle().state()->hub->viewer_count(); }

  std::shared_ptr<RecordingBackend> backend_;
  Server server_;
  std::string token_;
};

// The server's error message and then a close frame without a status code.
void expect_end_with(Client& client, const std::string& text) {
  const nlohmann::json error = client.read_type("error");
  EXPECT_EQ(error, nlohmann::json({{"type", "error"}, {"message", text}}));
  const auto after = client.read();
  ASSERT_FALSE(after) << after->data;
  EXPECT_EQ(after.error().end, Client::ReadEnd::closed) << after.error().reason;
  EXPECT_EQ(after.error().close_code, 0) << "a close frame without a status code";
}

// A close frame (or the end of the connection) with no error message before it.
void expect_quiet_end(Client& client) {
  while (true) {
    const auto message = client.read(10s);
    if (!message) {
      EXPECT_NE(message.error().end, Client::ReadEnd::timeout);
      return;
    }
    if (message->text) {
      EXPECT_NE(nlohmann::json::parse(message->data).value("type", ""), "error") << message->data;
    }
  }
}

TEST_F(ViewerServer, UpgradeRefusalsComeInTheirOrderBeforeOriginAndLogin) {
  const std::string origin = "Origin: " + server_.origin() + "\r\n";
  const std::string port = std::to_string(server_.port());
  const auto plain_request = [&](const std::string& lines) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + lines + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string key = std::string("Sec-WebSocket-Key: ") + kKey + "\r\n";
  const auto refused = [&](const std::string& extra, const std::string& method = "GET") {
    return upgrade_request(extra, method, "Upgrade, close");
  };
  const Case cases[] = {
      {"HEAD reaches the route", refused(origin, "HEAD"), "HTTP/1.1 405", ""},
      {"plain GET, cross-origin",
       plain_request("Connection: close\r\nOrigin: http://evil.example\r\n"), "HTTP/1.1 400",
       "Connection header did not include 'upgrade'"},
      {"no upgrade token", plain_request("Connection: close, Upgrade\r\nUpgrade: h2c\r\n" + origin),
       "HTTP/1.1 400", "`Upgrade` header did not include 'websocket'"},
      {"no key", plain_request("Connection: upgrade,close\r\nUpgrade: WebSocket\r\n" + origin),
       "HTTP/1.1 400", "`Sec-WebSocket-Key` header missing"},
      {"version 8",
       plain_request("Connection: upgrade, close\r\nUpgrade: websocket\r\n" + key +
                     "Sec-WebSocket-Version: 8\r\n" + origin),
       "HTTP/1.1 400", "`Sec-WebSocket-Version` header did not include '13'"},
      {"no origin", refused(""), "HTTP/1.1 403", R"({"error":"WebSocket 来源不匹配"})"},
      {"another port's origin", refused("Origin: http://127.0.0.1:1\r\n"), "HTTP/1.1 403",
       R"({"error":"WebSocket 来源不匹配"})"},
      {"no cookie", refused(origin), "HTTP/1.1 401", R"({"error":"请先登录"})"},
      {"a cookie of no session",
       refused(origin + "Cookie: quillet_session=" + std::string(64, 'a') + "\r\n"), "HTTP/1.1 401",
       R"({"error":"请先登录"})"},
  };
  for (const Case& c : cases) {
    const std::string reply = raw_exchange(server_.port(), c.request, 5s);
    EXPECT_THAT(reply, StartsWith(c.status_line)) << c.name;
    const auto body_start = reply.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos) << c.name;
    EXPECT_EQ(reply.substr(body_start + 4, c.body.size() + 1), c.body) << c.name;
    if (c.body.starts_with("{")) {
      EXPECT_THAT(ascii_lower(reply), HasSubstr("content-type: application/json")) << c.name;
    } else {
      EXPECT_THAT(ascii_lower(reply), HasSubstr("content-type: text/plain; charset=utf-8"))
          << c.name;
    }
    EXPECT_THAT(reply, HasSubstr("x-frame-options: DENY")) << c.name;
  }
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(slots_all_free());
}

TEST_F(ViewerServer, TheSwitchingReplyCarriesTheAcceptKeyAndTheSecurityHeaders) {
  const std::string token = server_.login_token();
  const std::string reply =
      raw_exchange(server_.port(),
                   upgrade_request("Origin: " + server_.origin() +
                                   "\r\nCookie: " + session_cookie(token) + "\r\n"),
                   2s);
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  EXPECT_THAT(head, StartsWith("HTTP/1.1 101"));
  // The accept key of RFC 6455's own example key.
  EXPECT_THAT(head, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  for (const char* header :
       {"Upgrade: websocket", "cache-control: no-store", "x-content-type-options: nosniff",
        "x-frame-options: DENY", "referrer-policy: no-referrer",
        "permissions-policy: camera=(), microphone=(), geolocation=()",
        "content-security-policy: default-src 'none'"}) {
    EXPECT_THAT(head, HasSubstr(header));
  }
}

TEST_F(ViewerServer, ASeventeenthViewerIsRefusedUntilASlotComesBack) {
  const std::string token = server_.login_token();
  std::vector<std::unique_ptr<Client>> viewers;
  for (std::size_t i = 0; i < kViewerSlots; ++i)
    viewers.push_back(viewer(token));
  EXPECT_EQ(registered(), kViewerSlots);

  const std::string refused =
      raw_exchange(server_.port(),
                   upgrade_request("Origin: " + server_.origin() +
                                       "\r\nCookie: " + session_cookie(token) + "\r\n",
                                   "GET", "Upgrade, close"),
                   5s);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 409"));
  EXPECT_THAT(refused, HasSubstr(R"({"error":"观看人数已达上限，请稍后重试"})"));
  const HttpReply session = server_.get("/api/session", with_cookie(token));
  EXPECT_THAT(session.body, HasSubstr(R"("busy":true)"));

  viewers.front()->close();
  viewers.erase(viewers.begin());
  ASSERT_TRUE(eventually([&] { return server_.handle().state()->viewer_slots.available() == 1; }));
  viewers.push_back(viewer(token));
  EXPECT_EQ(registered(), kViewerSlots);
}

TEST_F(ViewerServer, ABrowserGoneRightAfterItsUpgradeLeavesNoViewerAndNoSlot) {
  const std::string token = server_.login_token();
  const std::string request = upgrade_request("Origin: " + server_.origin() +
                                              "\r\nCookie: " + session_cookie(token) + "\r\n");
  for (int i = 0; i < 20; ++i)
    raw_exchange(server_.port(), request, 1ms);
  EXPECT_TRUE(eventually([&] { return slots_all_free() && registered() == 0; }));
}

TEST(ViewerServerDevelopment, AnUpgradeWithoutACookieIsAcceptedInDevelopmentMode) {
  ScopedEnv dev("QUILLET_DEV_NO_AUTH", "1");
  Server server(test_config(), std::make_shared<RecordingBackend>());
  auto client = Client::open(server.port(), {{"Origin", server.origin()}});
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->read_type("hello")["type"], "hello");
}

TEST_F(ViewerServer, TheHelloCarriesStatusFormatsCapabilitiesAndIdentityInKeyOrder) {
  const std::string token = server_.login_token();
  auto client = Client::open(server_.port(), browser_headers(token));
  ASSERT_TRUE(client) << client.error();
  const auto hello = (*client)->read();
  ASSERT_TRUE(hello);
  ASSERT_TRUE(hello->text);
  const std::string identity = R"({"build":")" + std::string(kBuildLabel) +
                               R"(","hostInstance":")" + server_.handle().state()->host_instance +
                               R"(","sessionId":")";
  EXPECT_THAT(hello->data,
              StartsWith(R"({"capabilities":{"controlProtocol":2,"generationEpoch":true,)"
                         R"("maxViewers":16,"multiViewer":true,"videoPrefetch":3},)"
                         R"("formats":["jpeg","hevc-fmp4"],"identity":)" +
                         identity));
  EXPECT_THAT(hello->data, HasSubstr(R"(,"status":{"capture":true,"control":false,)"));
  EXPECT_THAT(hello->data, ::testing::EndsWith(R"(},"type":"hello"})"));
  // The same identity as the session route's.
  const auto session = nlohmann::json::parse(server_.get("/api/session", with_cookie(token)).body);
  EXPECT_EQ(nlohmann::json::parse(hello->data)["identity"]["sessionId"], session["sessionId"]);
  const auto requests = backend_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], R"({"type":"begin"})");
  EXPECT_EQ(requests[1], R"({"type":"status"})");
}

TEST_F(ViewerServer, PingIsAnsweredWithTheStatusAndBothClocks) {
  auto client = viewer();
  ASSERT_TRUE(client->send_text(R"({"type":"ping","clientTime":9007199254740991})"));
  const auto before = std::chrono::system_clock::now();
  const nlohmann::json reply = client->read_type("status");
  EXPECT_EQ(reply["clientTime"], 9007199254740991ULL);
  const auto server_ms = reply["serverTime"].get<std::uint64_t>();
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(server_ms), static_cast<double>(now_ms), 5000.0);
  EXPECT_EQ(reply["status"]["videoGeneration"], 0);
  EXPECT_EQ(reply["status"]["mediaDelivery"], nlohmann::json({{"backendMs", 0.0},
                                                              {"emptyPolls", 0},
                                                              {"lastSendMs", 0.0},
                                                              {"packetsDelivered", 0},
                                                              {"requestGapMs", 0.0}}));
  EXPECT_EQ(reply["status"]["ready"], true);

  ASSERT_TRUE(client->send_text(R"(["ping"])"));
  EXPECT_TRUE(client->read_type("status")["clientTime"].is_null());
}

TEST_F(ViewerServer, ReleaseFromAViewerWithoutControlChangesNothing) {
  auto client = viewer();
  backend_->forget();
  ASSERT_TRUE(client->send_text(R"({"type":"release"})"));
  ASSERT_TRUE(client->send_text(R"({"type":"ping"})"));
  client->read_type("status");
  // The hub keeps a release of a viewer that does not control to itself.
  EXPECT_EQ(backend_->count("release"), 0u);
}

TEST_F(ViewerServer, AClientCloseEndsTheSessionQuietlyAndTheLastViewerEndsTheDesktopSession) {
  auto client = viewer();
  EXPECT_TRUE(client->close());
  EXPECT_TRUE(eventually([&] { return slots_all_free() && registered() == 0; }));
  EXPECT_TRUE(eventually([&] { return backend_->count("end") == 1; }));
}

TEST_F(ViewerServer, BadInputEndsTheSessionWithItsText) {
  struct Case {
    std::string name;
    std::function<void(Client&)> send;
    std::string text;
  };
  const std::string text_of_8192 = [] {
    const std::string prefix = R"({"type":"text","text":")";
    return prefix + std::string(8192 - prefix.size() - 2, 'a') + R"("})";
  }();
  const Case cases[] = {
      {"binary", [](Client& c) { c.send_binary("\x01\x02"); }, "客户端只能发送 JSON 控制消息"},
      {"not JSON", [](Client& c) { c.send_text("{"); }, "控制消息无效"},
      {"unknown type", [](Client& c) { c.send_text(R"({"type":"Frame"})"); }, "控制消息无效"},
      {"value after the object", [](Client& c) { c.send_text(R"({"type":"frame"} x)"); },
       "控制消息无效"},
      {"pointer off the screen",
       [](Client& c) { c.send_text(R"({"type":"pointer","x":1.5,"y":0.5})"); },
       "坐标必须在 0 到 1 之间"},
      // Read whole (8192 bytes is within the limit), then refused by the text rule.
      {"8192 bytes", [&](Client& c) { c.send_text(text_of_8192); },
       "文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符"},
      {"481 messages in a second",
       [](Client& c) {
         for (int i = 0; i < 481; ++i)
           c.send_ping();
       },
       "输入请求过快，已断开连接"},
      {"241 input messages",
       [](Client& c) {
         for (int i = 0; i < 241; ++i)
           c.send_text(R"({"type":"pointer","x":0.5,"y":0.5})");
       },
       "输入请求过快，已断开连接"},
      {"241 media messages",
       [](Client& c) {
         for (int i = 0; i < 241; ++i)
           c.send_text(R"({"type":"video_ready","generation":1})");
       },
       "媒体/会话请求过快，已断开连接"},
      {"a fifth format switch",
       [](Client& c) {
         for (int i = 0; i < 5; ++i)
           c.send_text(R"({"type":"stream","format":"jpeg"})");
       },
       "画面格式切换过快，请重新连接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = viewer();
    c.send(*client);
    expect_end_with(*client, c.text);
  }
  EXPECT_TRUE(eventually([&] { return slots_all_free() && registered() == 0; }));
}

TEST_F(ViewerServer, FourFormatSwitchesPassAndTheMixedTrafficOfAFullWindowToo) {
  auto client = viewer();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client->send_text(R"({"type":"stream","format":"jpeg"})"));
    EXPECT_EQ(client->read_type("stream"),
              nlohmann::json({{"type", "stream"}, {"format", "jpeg"}}));
  }
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 240; ++i) {
    client->send_text(R"({"type":"pointer","x":0.5,"y":0.5})");
    client->send_text(R"({"type":"video_ready","generation":1})");
  }
  // Not controlling: every pointer is answered, and the session goes on.
  for (int i = 0; i < 240; ++i)
    EXPECT_EQ(client->read_type("input_error")["message"], "请先启用控制");
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(client->send_text(R"({"type":"ping"})"));
  client->read_type("status");
}

TEST_F(ViewerServer, AnOversizedMessageIsAProtocolErrorThatEndsTheSessionWithoutAMessage) {
  auto client = viewer();
  client->send_text(std::string(8193, ' '));
  expect_quiet_end(*client);
  EXPECT_TRUE(eventually([&] { return slots_all_free() && registered() == 0; }));
}

TEST_F(ViewerServer, ALogoutEndsTheSessionAtTheNextTickOrMessage) {
  const std::string token = server_.login_token();
  auto client = viewer(token);
  const HttpReply out = curl({"-X", "POST", "-H", "Origin: " + server_.origin(), "-H",
                              "Cookie: " + session_cookie(token), server_.url("/api/logout")});
  ASSERT_EQ(out.status, 200);
  client->send_text(R"({"type":"ping"})");
  const nlohmann::json error = client->read_type("error");
  EXPECT_THAT(error["message"].get<std::string>(),
              ::testing::AnyOf("会话已失效", "会话已退出或过期，请重新登录"));
}

// In real time: a silent viewer is never cut early, however slow the machine.
TEST_F(ViewerServer, PingFramesKeepASilentViewerAliveUntilFifteenSecondsOfSilence) {
  auto client = viewer();
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(client->send_ping());
  std::this_thread::sleep_for(8s);
  // 16 s after the hello, 8 s after the last frame: still alive. The host's silence starts
  // when this ping arrives, so timing from just before the send never undercounts it.
  const auto last_message = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(client->read_json(20s)["type"], "status");
  const nlohmann::json error = client->read_type("error", 60s);
  EXPECT_EQ(error["message"], "连接超时，已释放鼠标键盘");
  EXPECT_GT(std::chrono::steady_clock::now() - last_message, 15s);
}

TEST_F(ViewerServer, AViewerThatStopsReadingFreesItsSlot) {
  const auto client = viewer_that_stops_reading();
  EXPECT_TRUE(eventually([&] { return slots_all_free(); }, 60s));
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ViewerServer, StoppingTheServerClosesEveryViewerAndDrainsTheSlots) {
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 3; ++i)
    viewers.push_back(viewer());
  server_.stop();
  for (auto& client : viewers)
    expect_quiet_end(*client);
  EXPECT_TRUE(slots_all_free());
}

// The same server on a clock that moves only when the test moves it. The session's silence
// limit, the deadlines of its sends and the stop's grace time are all read on that clock, so
// these tests say how much server time a limit takes, whatever real time the machine needs.
class ViewerServerOnAMovedClock : public ViewerServer {
 protected:
  ViewerServerOnAMovedClock()
      : ViewerServerOnAMovedClock(std::make_shared<platform::ManualClock>()) {}
  explicit ViewerServerOnAMovedClock(std::shared_ptr<platform::ManualClock> clock)
      : ViewerServer(config_on(clock)), clock_(std::move(clock)) {}

  static ServerConfig config_on(std::shared_ptr<const platform::Clock> clock) {
    ServerConfig config = test_config();
    config.clock = std::move(clock);
    return config;
  }

  std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(ViewerServerOnAMovedClock, TheSilenceLimitIsFifteenSecondsOfTheServersTime) {
  auto client = viewer();
  // The answer shows the session took this last message at the clock's present instant.
  ASSERT_TRUE(client->send_text(R"({"type":"ping"})"));
  client->read_type("status");
  // The ticks up to the limit itself, caught up as the clock jumped, leave the session alone.
  // The pause only gives them the chance to run before the next message.
  clock_->advance(kClientSilenceLimit);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(client->read_json(20s)["type"], "status");
  // Past the limit the next tick ends it, with no real time spent waiting for it.
  clock_->advance(kClientSilenceLimit + 1ns);
  expect_end_with(*client, "连接超时，已释放鼠标键盘");
  EXPECT_TRUE(eventually([&] { return slots_all_free() && registered() == 0; }, 20s));
}

TEST_F(ViewerServerOnAMovedClock, AViewerThatStopsReadingFreesItsSlotOnceTheSendDeadlinePasses) {
  const auto client = viewer_that_stops_reading();
  // However long the send is stuck in real time, only the server's time frees the slot: a
  // send gives up after 3 s and the close frame after 1 s more.
  EXPECT_FALSE(eventually([&] { return slots_all_free(); }, 5s));
  const auto took = advance_until(
      *clock_, [&] { return slots_all_free(); }, 250ms, 60s);
  ASSERT_TRUE(took) << "the slot stayed taken";
  EXPECT_GE(*took, kSendTimeout);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ViewerServerOnAMovedClock, AStopWithIdleViewersEndsWithoutWaitingOutTheGraceTime) {
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 3; ++i)
    viewers.push_back(viewer());
  // The browsers read on, so each answers its close frame.
  std::vector<std::thread> readers;
  for (auto& client : viewers)
    readers.emplace_back([&client] { expect_quiet_end(*client); });
  // The clock stands still: a stop that waited for its grace or drain time would never end.
  auto stopping = std::async(std::launch::async, [this] { server_.stop(); });
  const bool ended = stopping.wait_for(60s) == std::future_status::ready;
  if (!ended) clock_->advance(1h);  // let it end before the test does
  EXPECT_TRUE(ended) << "the stop waited on the clock";
  stopping.get();
  for (auto& reader : readers)
    reader.join();
  EXPECT_TRUE(slots_all_free());
}

// The real pipeline: the screen of an Xvfb display, the x265-backed encoder and XTest.
TEST(ViewerOnXvfb, AWholeSessionAgainstTheDesktopService) {
  auto display = XvfbServer::start({.width = 640, .height = 480});
  if (!display) ORVO_TOOL_MISSING("no X server: " << display.error());
  auto service =
      desktop_service_on(display->display(), {.jpeg_width = 640, .jpeg_quality = 80, .fps = 30});
  Server server(test_config(), service);
  const std::string token = server.login_token();
  auto client =
      Client::open(server.port(), {{"Origin", server.origin()}, {"Cookie", session_cookie(token)}});
  ASSERT_TRUE(client) << client.error();
  const nlohmann::json hello = (*client)->read_type("hello");
  EXPECT_EQ(hello["formats"], nlohmann::json({"jpeg", "hevc-fmp4"}));
  EXPECT_EQ(hello["capabilities"], nlohmann::json({{"controlProtocol", 2},
                                                   {"generationEpoch", true},
                                                   {"maxViewers", 16},
                                                   {"multiViewer", true},
                                                   {"videoPrefetch", 3}}));
  EXPECT_TRUE(hello["status"].is_object());

  ASSERT_TRUE((*client)->send_text(R"({"type":"ping","clientTime":42})"));
  const nlohmann::json status = (*client)->read_type("status");
  EXPECT_EQ(status["clientTime"], 42);
  EXPECT_EQ(status["status"]["videoGeneration"], 0);
  ASSERT_TRUE((*client)->send_text(R"({"type":"release"})"));
  ASSERT_TRUE((*client)->send_text(R"({"type":"pointer","x":0.5,"y":0.5})"));
  EXPECT_EQ((*client)->read_type("input_error"),
            nlohmann::json({{"type", "input_error"}, {"message", "请先启用控制"}}));
  ASSERT_TRUE((*client)->send_text(R"({"type":"pointer","x":2,"y":0.5})"));
  expect_end_with(**client, "坐标必须在 0 到 1 之间");
}

}  // namespace
}  // namespace orvo::server
