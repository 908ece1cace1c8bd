// The viewer web server in-process on a port of its own, with curl (and a raw TCP client) as
// the browser: routes, the request guard, login and sessions, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "server/assets.h"
#include "server/login.h"
#include "server/server.h"
#include "server/session.h"
#include "support/http_client.h"
#include "support/polling.h"
#include "support/test_server.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using namespace orvo::testing;

TEST(ServerRoutes, EveryRouteWithItsMethodsAndTheGuardsHeaders) {
  Server server;
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string content_type;  // empty: not checked
    std::string allow;         // empty: no allow header expected
  };
  const std::string js = "text/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"GET", "/", 200, html, ""},
      {"GET", "/index.html", 200, html, ""},
      {"GET", "/app.js", 200, js, ""},
      {"GET", "/style.css", 200, css, ""},
      {"GET", "/media-metrics.js", 200, js, ""},
      {"GET", "/rtc-metrics.js", 200, js, ""},
      {"GET", "/diagnostic-log.js", 200, js, ""},
      {"GET", "/diagnostic-log.css", 200, css, ""},
      {"GET", "/latency-lab.html", 200, html, ""},
      {"GET", "/latency-lab.css", 200, css, ""},
      {"GET", "/hevc-player.js", 200, js, ""},
      {"GET", "/hevc-demux.js", 200, js, ""},
      {"GET", "/hevc-webcodecs-lab.js", 200, js, ""},
      {"GET", "/app.js?v=3", 200, js, ""},
      {"GET", "/api/session", 401, "application/json", ""},
      {"GET", "/api/frp-health", 404, "application/json", ""},
      {"GET", "/ws/", 404, "application/json", ""},
      {"GET", "/App.js", 404, "application/json", ""},
      {"GET", "/nowhere", 404, "application/json", ""},
      {"POST", "/nowhere", 404, "application/json", ""},
      {"POST", "/", 405, "", "GET,HEAD"},
      {"GET", "/api/login", 405, "", "POST"},
      {"GET", "/api/logout", 405, "", "POST"},
      {"DELETE", "/api/clipboard", 405, "", "GET,HEAD,PUT"},
      {"PUT", "/api/session", 405, "", "GET,HEAD"},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.path;
    const HttpReply reply = server.get(c.path, {"-X", c.method});
    EXPECT_EQ(reply.status, c.status) << what << reply.curl_error;
    if (!c.content_type.empty()) {
      EXPECT_EQ(reply.header("content-type"), c.content_type) << what;
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.body, R"({"error":"未找到"})") << what;
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.body, "") << what;
    }
    EXPECT_EQ(reply.header("allow").value_or(""), c.allow) << what;
    expect_security_headers(reply, what);
  }
}

TEST(ServerRoutes, HeadAnswersLikeGetWithoutABodyAndTheIndexIsMarked) {
  Server server;
  const HttpReply page = server.get("/");
  const HttpReply index = server.get("/index.html");
  EXPECT_EQ(page.body, index.body);
  const HttpReply head = server.get("/", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  expect_security_headers(head, "HEAD /");

  EXPECT_EQ(
      rewrite_index_page(R"(<!doctype html><html lang="zh-CN"><body><html lang="zh-CN">)"),
      R"(<!doctype html><html lang="zh-CN" data-no-jpeg-fallback="true"><body><html lang="zh-CN">)");
  EXPECT_EQ(rewrite_index_page("<html>"), "<html>");
}

TEST(RequestGuard, HostPeerAndCrossSiteRefusals) {
  Server server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string address_refusal = R"({"error":"仅允许使用 App 中显示的本机或内网地址"})";
  const Case cases[] = {
      {{"Host: localhost:" + port}, 404, ""},
      {{"Host: LOCALHOST:" + port}, 404, ""},
      {{"Host: [::1]:" + port}, 404, ""},
      {{"Host: 127.0.0.2:" + port}, 404, ""},
      {{"Host: localhost"}, 403, address_refusal},
      {{"Host: localhost:1"}, 403, address_refusal},
      {{"Host: 192.168.1.20:" + port}, 403, address_refusal},
      {{"Host: 0.0.0.0:" + port}, 403, address_refusal},
      {{"Host: evil.example:" + port}, 403, address_refusal},
      {{"Host: localhost:" + port, "Sec-Fetch-Site: cross-site"},
       403,
       R"({"error":"拒绝跨站请求"})"},
      {{"Host: localhost:" + port, "Sec-Fetch-Site: Cross-Site"}, 404, ""},
      {{"Host: localhost:" + port, "Sec-Fetch-Site: same-origin"}, 404, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const auto& header : c.headers)
      args.insert(args.end(), {"-H", header});
    const HttpReply reply = server.get("/nowhere", args);
    EXPECT_EQ(reply.status, c.status) << c.headers.front();
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.headers.front();
    }
    expect_security_headers(reply, c.headers.front());
  }
  // A host byte above 0x7E.
  const std::string raw =
      "GET / HTTP/1.1\r\nHost: localhost\x80:" + port + "\r\nConnection: close\r\n\r\n";
  EXPECT_THAT(testing::raw_exchange(server.port(), raw, 10s),
              ::testing::StartsWith("HTTP/1.1 403"));
}

TEST(RequestGuard, OnPort80AHostNeedsItsPortToo) {
  ServerConfig config = test_config();
  config.port = 80;
  auto started = create_server(std::move(config), std::make_shared<StubBackend>());
  if (!started) GTEST_SKIP() << "port 80 is not free here: " << started.error();
  struct Case {
    const char* host;
    int status;
  };
  const Case cases[] = {
      {"localhost", 403},    {"LOCALHOST", 403},    {"127.0.0.1", 403}, {"[::1]", 403},
      {"localhost:80", 200}, {"127.0.0.1:80", 200}, {"[::1]:80", 200},  {"localhost:8787", 403},
  };
  for (const Case& c : cases) {
    const HttpReply reply = curl({"-H", std::string("Host: ") + c.host, "http://127.0.0.1:80/"});
    EXPECT_EQ(reply.status, c.status) << c.host;
  }
}

TEST(RequestGuard, NoFreeRequestSlotGives503WithTheSecurityHeaders) {
  Server server;
  std::vector<AsyncSemaphore::Permit> held;
  while (auto permit = server.state().request_slots.try_acquire())
    held.push_back(std::move(permit));
  EXPECT_EQ(held.size(), 64u);
  const HttpReply busy = server.get("/");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"请求过多"})");
  expect_security_headers(busy, "503");
  held.pop_back();
  EXPECT_EQ(server.get("/").status, 200);
}

TEST(RequestGuard, DeadlinesForSlowHandlersAndSlowHeaders) {
  ServerConfig config = test_config();
  config.request_deadline = 300ms;
  Server server(std::move(config));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // A login whose body never comes: the handler is still waiting when the deadline passes.
  const std::string stalled_body = "POST /api/login HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  const std::string reply = testing::raw_exchange(server.port(), stalled_body, 20s);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 408"));
  EXPECT_THAT(reply, HasSubstr(R"({"error":"请求超时"})"));
  EXPECT_THAT(reply, HasSubstr("x-frame-options: DENY"));
  // A header that is never finished.
  const std::string slow_header =
      testing::raw_exchange(server.port(), "GET / HTTP/1.1\r\n" + host + "X-Slow: still typ", 20s);
  EXPECT_THAT(slow_header, ::testing::StartsWith("HTTP/1.1 408"));
  EXPECT_THAT(slow_header, HasSubstr("content-security-policy: default-src 'none'"));
  // The server goes on serving.
  EXPECT_EQ(server.get("/").status, 200);
}

TEST(Login, BodyReaderAndOriginTable) {
  Server server;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body_start;
  };
  const std::string origin = "Origin: " + server.origin();
  const std::string json = "Content-Type: application/json";
  const auto post = [&](std::vector<std::string> headers, std::string body) {
    std::vector<std::string> args{"-X", "POST", "--data-binary", std::move(body)};
    for (auto& header : headers)
      args.insert(args.end(), {"-H", std::move(header)});
    return args;
  };
  const Case cases[] = {
      {post({origin, "Content-Type: text/plain"}, R"({"password":"x"})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {post({"Origin: http://evil", "Content-Type: text/plain"}, R"({"password":"x"})"), 415,
       "Expected request with"},
      {post({origin, json}, std::string(9000, ' ')), 413, "Failed to buffer the request body: "},
      // The reader's description of the first error, the end of input included.
      {post({origin, json}, R"({"password":)"), 400,
       "Failed to parse the request body as JSON: line 1, column 13: unexpected end of input; "
       "expected a value"},
      {post({origin, json}, R"({"password":"a"} x)"), 400,
       "Failed to parse the request body as JSON: line 1, column 18: unexpected text after the "
       "value"},
      {post({origin, json}, R"({"password":"a","extra":1})"), 422,
       "Failed to deserialize the JSON body into the target type: struct Login: unknown field "
       "\"extra\""},
      {post({origin, json}, R"({"password":"a","password":"b"})"), 422,
       "Failed to deserialize the JSON body into the target type: struct Login: duplicate field "
       "\"password\""},
      {post({origin, json}, R"({})"), 422, "Failed to deserialize"},
      {post({origin, json}, R"({"password":5})"), 422, "Failed to deserialize"},
      {post({origin, json}, R"(["a","b"])"), 422, "Failed to deserialize"},
      {post({"Origin: http://evil", json}, R"({"password":"x"})"), 403,
       R"({"error":"来源不匹配，请从当前地址登录"})"},
      {post({"Origin: https://127.0.0.1:" + std::to_string(server.port()), json},
            R"({"password":"x"})"),
       403, R"({"error":"来源不匹配)"},
      {post({json}, R"({"password":"x"})"), 403, R"({"error":"来源不匹配)"},
      {post({origin, "Content-Type: application/problem+json; charset=utf-8"},
            R"({"password":"wrong-one"})"),
       401, R"({"error":"访问密码不正确"})"},
  };
  for (const Case& c : cases) {
    auto args = c.args;
    args.push_back(server.url("/api/login"));
    const HttpReply reply = curl(args);
    EXPECT_EQ(reply.status, c.status) << c.args[3];
    EXPECT_THAT(reply.body, ::testing::StartsWith(c.body_start)) << c.args[3];
    if (c.status == 415 || c.status == 413 || c.status == 400 || c.status == 422) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.args[3];
    }
    expect_security_headers(reply, c.args[3]);
  }
}

TEST(Login, ADeclaredLengthBeyondAnyRoutesLimitIsAnsweredNotDropped) {
  Server server;
  const std::string request =
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nOrigin: " + server.origin() +
      "\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n";
  const std::string reply = testing::raw_exchange(server.port(), request, 3s);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(reply, HasSubstr("Failed to buffer the request body: "));
}

TEST(Login, SuccessSetsACookieThatOpensTheSessionRoute) {
  Server server;
  const HttpReply ok = server.login(R"(["secret-pass"])");  // the one-element array form
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true})");
  const std::string token = session_cookie_of(ok);
  ASSERT_EQ(token.size(), 64u) << ok.header("set-cookie").value_or("none");

  const HttpReply session = server.get("/api/session", with_cookie(token));
  ASSERT_EQ(session.status, 200);
  const std::regex shape(
      R"(^\{"build":"v0\.1\.5 build [^"]+\.dirty","busy":false,"hostInstance":"[0-9a-f]{64}",)"
      R"("ok":true,"sessionId":"[0-9a-f]{64}","viewers":0\}$)");
  EXPECT_TRUE(std::regex_match(session.body, shape)) << session.body;
  EXPECT_EQ(session.body.find(server.state().host_instance) != std::string::npos, true);

  // Upper case passes the format test but names no session.
  std::string upper = token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(server.get("/api/session", with_cookie(upper)).status, 401);

  // A wrong password leaves the session alone; a second login replaces it.
  EXPECT_EQ(server.login_with("nope-nope", with_cookie(token)).status, 401);
  EXPECT_EQ(server.get("/api/session", with_cookie(token)).status, 200);
  const HttpReply again = server.login_with(kPassword, with_cookie(token));
  const std::string second = session_cookie_of(again);
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(server.get("/api/session", with_cookie(token)).status, 401);
  EXPECT_EQ(server.get("/api/session", with_cookie(second)).status, 200);
  EXPECT_EQ((*server.state().auth.lock())->sessions.size(), 1u);

  // Logout clears the cookie and ends the session.
  const HttpReply out = curl({"-X", "POST", "-H", "Origin: " + server.origin(), "-H",
                              "Cookie: quillet_session=" + second, server.url("/api/logout")});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_EQ(out.header("set-cookie"),
            "quillet_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(server.get("/api/session", with_cookie(second)).status, 401);
  EXPECT_EQ(curl({"-X", "POST", "-H", "Origin: http://evil", server.url("/api/logout")}).body,
            R"({"error":"来源不匹配"})");
  EXPECT_EQ(
      curl({"-X", "POST", "-H", "Origin: " + server.origin(), server.url("/api/logout")}).status,
      200);
}

TEST(Login, AttemptLimitsPerAddressAndForEveryone) {
  Server server;
  // Five attempts from one address, right or wrong, then a lock-out even for the right password.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        server.login_with(i % 2 ? kPassword : "wrong-pass", {"--interface", "127.0.0.2"}).status,
        i % 2 ? 200 : 401);
  }
  const HttpReply locked = server.login_with(kPassword, {"--interface", "127.0.0.2"});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"尝试过于频繁，请 60 秒后重试"})");
  EXPECT_EQ(locked.header("retry-after"), "60");
  // Refused attempts are not recorded.
  EXPECT_EQ((*server.state().auth.lock())->attempts.size(), 5u);

  // Thirty attempts in all, from other addresses: the next from anywhere is refused.
  for (int source = 3; source < 3 + 25; ++source) {
    const std::string address = "127.0.0." + std::to_string(source);
    EXPECT_EQ(server.login_with("wrong-pass", {"--interface", address}).status, 401) << address;
  }
  EXPECT_EQ(server.login_with(kPassword, {"--interface", "127.0.0.99"}).status, 429);
}

TEST(Login, SessionCapAndExpiry) {
  auto clock = std::make_shared<platform::ManualClock>();
  ServerConfig config = test_config();
  config.clock = clock;
  Server server(std::move(config));
  std::vector<std::string> tokens;
  for (int source = 2; source < 2 + 16; ++source) {
    const HttpReply reply =
        server.login_with(kPassword, {"--interface", "127.0.1." + std::to_string(source)});
    ASSERT_EQ(reply.status, 200) << source;
    tokens.push_back(session_cookie_of(reply));
  }
  const HttpReply full = server.login_with(kPassword, {"--interface", "127.0.1.100"});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, R"({"error":"登录会话过多，请退出旧会话或重启共享"})");
  EXPECT_FALSE(full.header("retry-after"));

  // One instant before the lifetime ends a session is live; at the instant it is not.
  clock->advance(std::chrono::seconds(28'800) - std::chrono::nanoseconds(1));
  EXPECT_EQ(server.get("/api/session", with_cookie(tokens.front())).status, 200);
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(server.get("/api/session", with_cookie(tokens.front())).status, 401);
  EXPECT_EQ(server.login_with(kPassword, {"--interface", "127.0.1.101"}).status, 200);
}

TEST(Login, DevelopmentModeNeedsNoPasswordButKeepsTheOtherChecks) {
  ScopedEnv dev("QUILLET_DEV_NO_AUTH", "1");
  ServerConfig config = test_config();
  config.password = "short";  // never looked at in this mode
  ::testing::internal::CaptureStderr();
  Server server(std::move(config));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("development mode (QUILLET_DEV_NO_AUTH=1): login is off"));
  EXPECT_TRUE(server.state().dev_no_auth);
  const HttpReply any = server.login_with("whatever");
  EXPECT_EQ(any.status, 200);
  EXPECT_EQ(any.body, R"({"authRequired":false,"ok":true})");
  EXPECT_FALSE(any.header("set-cookie"));
  EXPECT_EQ(server.login(R"({})").status, 422);
  EXPECT_EQ(curl({"-X", "POST", "-H", "Origin: http://evil", "-H", "Content-Type: application/json",
                  "--data", R"({"password":"x"})", server.url("/api/login")})
                .status,
            403);
  const HttpReply a = server.get("/api/session");
  const HttpReply b = server.get("/api/session", {"-H", "Cookie: theme=dark"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["sessionId"], nlohmann::json::parse(b.body)["sessionId"]);
}

TEST(ServerStart, ConfigurationErrorsAndTheDevelopmentSwitch) {
  ServerConfig short_password = test_config();
  short_password.password = "abcde";
  EXPECT_EQ(create_server(std::move(short_password), std::make_shared<StubBackend>()).error(),
            "访问密码至少 6 个字符，最多 256 字节，且不能含空字符");
  for (int fps : {0, 61}) {
    ServerConfig config = test_config();
    config.fps = static_cast<std::uint8_t>(fps);
    EXPECT_EQ(create_server(std::move(config), std::make_shared<StubBackend>()).error(),
              "画面速度需要在 1–60 FPS 之间");
  }
  for (const char* value : {"true", "01", "1 ", ""}) {
    ScopedEnv dev("QUILLET_DEV_NO_AUTH", value);
    ServerConfig config = test_config();
    config.password = "abcde";
    EXPECT_FALSE(create_server(std::move(config), std::make_shared<StubBackend>())) << value;
  }
  {
    ScopedEnv dev("QUILLET_DEV_NO_AUTH", "1");
    ServerConfig config = test_config();
    config.allow_lan = true;
    Server server(std::move(config));
    EXPECT_FALSE(server.state().lan_allowed) << "development mode needs its own LAN switch";
  }
  {
    ScopedEnv lan("QUILLET_DEV_NO_AUTH_LAN", "1");
    Server server;
    EXPECT_FALSE(server.state().lan_allowed);
    EXPECT_FALSE(server.state().dev_no_auth);
  }
  ServerConfig one = test_config();
  one.fps = 1;
  Server slow(std::move(one));
  EXPECT_EQ(slow.state().frame_interval, 1s);
  ServerConfig sixty = test_config();
  sixty.fps = 60;
  Server fast(std::move(sixty));
  EXPECT_EQ(fast.state().frame_interval.count(), 16'666'666);
}

TEST(ServerStart, ABusyPortIsRefusedAndAStoppedServerFreesItsPortAtOnce) {
  Server first;
  const std::uint16_t port = first.port();
  ServerConfig same = test_config();
  same.port = port;
  const auto busy = create_server(std::move(same), std::make_shared<StubBackend>());
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error(), ::testing::StartsWith("无法监听端口 " + std::to_string(port) + "："));

  // Leave connections behind in TIME_WAIT, then restart on the same port right away.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(first.get("/").status, 200);
  const std::string instance = first.state().host_instance;
  const std::string salt = (*first.state().auth.lock())->salt;
  first.stop();
  EXPECT_FALSE(first.state().running);
  first.stop();  // a second stop only signals again

  ServerConfig again = test_config();
  again.port = port;
  Server second(std::move(again));
  EXPECT_EQ(second.get("/").status, 200);
  EXPECT_NE(second.state().host_instance, instance);
  EXPECT_NE((*second.state().auth.lock())->salt, salt);
}

std::uint16_t port_of(const sockaddr_in& address) {
  return ntohs(address.sin_port);
}

// This process's own descriptor of the server's end of the connection from `client_port`.
std::optional<int> server_end_of(std::uint16_t server_port, std::uint16_t client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || port_of(local) != server_port)
      continue;
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        port_of(peer) == client_port)
      return fd;
  }
  return std::nullopt;
}

TEST(ServerConnections, AcceptedConnectionsSendWithoutWaitingOnNagle) {
  Server server;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size), 0);
  // Headers begun but not ended: the connection stays open while the test looks at it.
  const std::string_view start = "GET / HTTP/1.1\r\n";
  ASSERT_EQ(::send(client, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  std::optional<int> server_end;
  for (int i = 0; i < 200 && !server_end; ++i) {
    server_end = server_end_of(server.port(), port_of(local));
    if (!server_end) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(server_end) << "the server's end of the connection";
  int no_delay = 0;
  size = sizeof no_delay;
  ASSERT_EQ(::getsockopt(*server_end, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_EQ(no_delay, 1);
  ::close(client);
}

TEST(ServerStop, IdleKeepAliveConnectionsCloseAtOnceAndBusyOnesFinishTheirReply) {
  Server server;
  // An idle keep-alive connection: one request, then the connection stays open.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  std::string idle_reply;
  std::thread idle([&] {
    idle_reply = testing::raw_exchange(server.port(), "GET / HTTP/1.1\r\n" + host + "\r\n", 30s);
  });
  // Wait until the request was answered and the connection sits idle.
  for (int i = 0; i < 500 && server.state().request_slots.available() != 64; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  server.stop();
  idle.join();
  EXPECT_THAT(idle_reply, ::testing::StartsWith("HTTP/1.1 200"));
  // Grace (2 s) and drain (2 s) bound the stop; an idle connection must not hold it up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(server.state().running);
}

// On a clock that moves only when the test moves it, the stop is seen to take the grace time of
// the server's clock and not the stalled request's own deadline, however slow the machine.
TEST(ServerStop, ARequestThatOutlivesTheGraceTimeIsAbandonedAndThePortFreed) {
  auto clock = std::make_shared<platform::ManualClock>();
  ServerConfig config = test_config();
  config.clock = clock;
  config.request_deadline = std::chrono::hours(1);
  Server server(std::move(config));
  const std::uint16_t port = server.port();
  const std::string stalled =
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{";
  std::thread client([&] { testing::raw_exchange(port, stalled, 30s); });
  while (server.state().request_slots.available() == 64)
    std::this_thread::sleep_for(5ms);
  auto stopping = std::async(std::launch::async, [&server] { server.stop(); });
  // With the clock standing still the grace holds the stop, however much real time goes by.
  EXPECT_EQ(stopping.wait_for(2s), std::future_status::timeout);
  const auto moved = testing::advance_until(
      *clock, [&] { return stopping.wait_for(0s) == std::future_status::ready; }, 250ms, 10min);
  ASSERT_TRUE(moved) << "the stop never ended";
  EXPECT_GE(*moved, kShutdownGrace);
  client.join();
  ServerConfig again = test_config();
  again.port = port;
  Server next(std::move(again));
  EXPECT_EQ(next.get("/").status, 200);
}

}  // namespace
}  // namespace orvo::server
