// PUT and GET /api/clipboard over real HTTP (curl and a raw client) against the server with an
// in-process clipboard: the checks in their order, the body limits, the replies and their types;
// and GET against the X clipboard of a private display, with xclip holding the picture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "clipboard/clipboard_bridge.h"
#include "platform/fake_clipboard.h"
#include "platform/png_codec.h"
#include "platform/x11_clipboard.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/test_server.h"
#include "support/xvfb.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using namespace orvo::testing;
using orvo::testing::TempDir;
using platform::clipboard::Bytes;
using platform::clipboard::FakeClipboard;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clipboard whose every operation throws, as a broken component would.
class ThrowingClipboard final : public platform::clipboard::Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string) override {
    throw std::runtime_error("x");
  }
  std::expected<void, std::string> write_picture(Bytes) override { throw std::runtime_error("x"); }
  std::expected<std::string, platform::clipboard::ReadError> read_text() override {
    throw std::runtime_error("x");
  }
  std::expected<Bytes, platform::clipboard::ReadError> read_picture() override {
    throw std::runtime_error("x");
  }
};

ServerConfig config_with(std::shared_ptr<platform::clipboard::Clipboard> clipboard) {
  ServerConfig config = test_config();
  config.clipboard = std::move(clipboard);
  return config;
}

class ClipboardRoutes : public ::testing::Test {
 protected:
  ClipboardRoutes()
      : clipboard_(std::make_shared<FakeClipboard>()), server_(config_with(clipboard_)) {}

  const std::string& token() {
    if (token_.empty()) token_ = server_.login_token();
    return token_;
  }
  std::vector<std::string> logged_in(std::vector<std::string> args) {
    args.insert(args.end(), {"-H", "Cookie: quillet_session=" + token()});
    return args;
  }
  // A PUT as the page sends it: same origin, logged in, the body from a file.
  HttpReply put(const std::string& content_type, const std::string& body,
                std::vector<std::string> extra = {}) {
    TempDir dir;
    const auto file = dir.path() / "body";
    write_file(file, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    std::vector<std::string> args{"-X", "PUT", "--data-binary", "@" + file.string()};
    if (!content_type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + content_type});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_.url("/api/clipboard"));
    return curl(args);
  }
  HttpReply put_as_page(const std::string& content_type, const std::string& body) {
    return put(content_type, body, logged_in({"-H", "Origin: " + server_.origin()}));
  }

  std::shared_ptr<FakeClipboard> clipboard_;
  Server server_;
  std::string token_;
};

TEST_F(ClipboardRoutes, ATextGoesOntoTheClipboardAndComesBack) {
  const HttpReply put = put_as_page("Text/Plain; charset=UTF-8", "你好, clipboard");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"ok":true})");
  EXPECT_EQ(put.header("content-type"), "application/json");
  EXPECT_EQ(std::get<std::string>(clipboard_->content()), "你好, clipboard");

  const HttpReply got = server_.get("/api/clipboard", logged_in({}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.body, "你好, clipboard");
  EXPECT_EQ(got.header("x-frame-options"), "DENY");

  // HEAD is answered by the GET route: the same headers, no body.
  const HttpReply head = server_.get("/api/clipboard", logged_in({"-I"}));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(got.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(ClipboardRoutes, TheChecksComeInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string content_type;
    int status;
    std::string body;
  };
  const std::string origin = "Origin: " + server_.origin();
  const Case cases[] = {
      {"no origin, logged in", logged_in({}), "text/plain", 403, R"({"error":"来源不匹配"})"},
      {"cross-origin, no session",
       {"-H", "Origin: http://evil.example"},
       "text/plain",
       403,
       R"({"error":"来源不匹配"})"},
      {"no session", {"-H", origin}, "text/plain", 401, R"({"error":"请先登录"})"},
      {"no content type", logged_in({"-H", origin}), "", 415,
       R"({"error":"剪贴板只支持 text/plain 或 image/png"})"},
      {"jpeg", logged_in({"-H", origin}), "image/jpeg", 415,
       R"({"error":"剪贴板只支持 text/plain 或 image/png"})"},
      {"html", logged_in({"-H", origin}), "text/html", 415,
       R"({"error":"剪贴板只支持 text/plain 或 image/png"})"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = put(c.content_type, "text", c.extra);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  EXPECT_EQ(clipboard_->writes_attempted(), 0);
  EXPECT_EQ(server_.get("/api/clipboard").status, 401);
}

TEST_F(ClipboardRoutes, AWrongTypeIsRefusedBeforeAnyBodyByteIsRead) {
  const std::string request =
      "PUT /api/clipboard HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
      "\r\nOrigin: " + server_.origin() + "\r\nCookie: quillet_session=" + token() +
      "\r\nContent-Type: image/gif\r\nContent-Length: 1000000\r\n\r\n";
  // No body follows: the answer must not wait for it.
  const std::string reply = raw_exchange(server_.port(), request, 3s);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 415"));
  EXPECT_THAT(reply, HasSubstr(R"({"error":"剪贴板只支持 text/plain 或 image/png"})"));
}

TEST_F(ClipboardRoutes, BodiesAreLimitedByTheirType) {
  struct Case {
    std::string content_type;
    std::size_t size;
    int status;
    std::string body_start;
  };
  const Case cases[] = {
      {"text/plain", 1'048'577, 413, R"({"error":"剪贴板内容不能超过 1 MiB"})"},
      {"image/png", 4'194'305, 413, R"({"error":"剪贴板内容不能超过 4 MiB"})"},
      // Exactly the limit reaches the write, which finds no PNG in it.
      {"image/png", 4'194'304, 409, R"({"error":"解析剪贴板 PNG 失败：)"},
      {"image/png", 0, 409, R"({"error":"解析剪贴板 PNG 失败：)"},
      {"text/plain; charset=utf-16", 0, 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = put_as_page(c.content_type, std::string(c.size, 'a'));
    EXPECT_EQ(reply.status, c.status) << c.content_type << " " << c.size << reply.curl_error;
    EXPECT_THAT(reply.body, StartsWith(c.body_start)) << c.content_type << " " << c.size;
  }
  EXPECT_EQ(std::get<std::string>(clipboard_->content()), "");
}

TEST_F(ClipboardRoutes, ClipboardFailuresAre409) {
  clipboard_->set_write_failure("no owner window");
  const HttpReply refused = put_as_page("text/plain", "abc");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"写入 Windows 剪贴板失败：no owner window"})");

  clipboard_->set_content(FakeClipboard::OtherFormats{});
  const HttpReply nothing = server_.get("/api/clipboard", logged_in({}));
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(nothing.body, R"({"error":"Windows 剪贴板中没有可读取的文字或图片"})");
}

TEST(ClipboardRoutesBroken, AThrowingJobGives500) {
  Server server(config_with(std::make_shared<ThrowingClipboard>()));
  const std::string token = server.login_token();
  const HttpReply got = server.get("/api/clipboard", with_cookie(token));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, R"({"error":"剪贴板线程异常"})");
}

TEST(ClipboardRoutesDevelopment, EveryRequestPassesTheLoginStep) {
  ScopedEnv dev("QUILLET_DEV_NO_AUTH", "1");
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->set_content(std::string("dev"));
  Server server(config_with(clipboard));
  const HttpReply got = server.get("/api/clipboard");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "dev");
}

// Another program (xclip) holds a PNG on the CLIPBOARD selection of a private X display, and a
// viewer fetches it over HTTP: the read's own size tests decide, not the upload's limits.
class ClipboardRoutesOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_program("xclip")) ORVO_TOOL_MISSING("xclip is not installed");
    auto display = XvfbServer::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::make_unique<XvfbServer>(std::move(*display));
    server_ = std::make_unique<Server>(
        config_with(platform::clipboard::make_x11_clipboard({.display = display_->display()})));
    token_ = server_->login_token();
  }

  // Returns once xclip offers the file, so that the read cannot find the clipboard empty.
  std::unique_ptr<ChildProcess> xclip_holding_png(const Bytes& png) {
    const auto path = dir_.path() / ("picture" + std::to_string(++files_) + ".png");
    write_file(path, png);
    auto xclip = ChildProcess::start(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path.string()},
        {{"DISPLAY", display_->display()}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto targets = run_command({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"},
                                       display_->display());
      if (targets.status == 0 && targets.out.find("image/png") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return xclip;
  }

  HttpReply get_clipboard() { return server_->get("/api/clipboard", with_cookie(token_)); }

  std::unique_ptr<XvfbServer> display_;
  std::unique_ptr<Server> server_;
  std::string token_;
  TempDir dir_{"orvo_clipboard_routes"};
  int files_ = 0;
};

constexpr std::array<std::uint8_t, 4> kFlatColour = {0x20, 0x80, 0xC0, 0xFF};

// A flat colour compresses to a small file at any size.
Bytes flat_png(std::uint32_t width, std::uint32_t height) {
  Bytes rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    std::copy(kFlatColour.begin(), kFlatColour.end(), rgba.begin() + i);
  auto file = platform::png::encode_rgba8(width, height, rgba);
  EXPECT_TRUE(file.has_value()) << file.error();
  return file.value_or(Bytes{});
}

TEST_F(ClipboardRoutesOnXvfb, APictureIsJudgedByTheReadsOwnSizeTests) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    int status;
    std::string body;  // for a refusal
  };
  const std::string too_many = R"({"error":"剪贴板图片像素数超过 1600 万"})";
  const Case cases[] = {
      {16384, 1, 200, ""},         {16385, 1, 200, ""},         {1, 16385, 200, ""},
      {4096, 4096, 200, ""},       {4097, 4096, 409, too_many}, {4096, 4097, 409, too_many},
      {4097, 4097, 409, too_many},
  };
  // A failed case ends only its own check, so that the table reports every case.
  const auto check = [this](const Case& c) {
    const Bytes png = flat_png(c.width, c.height);
    ASSERT_LT(png.size(), 1'000'000u);
    const auto xclip = xclip_holding_png(png);
    const HttpReply reply = get_clipboard();
    ASSERT_EQ(reply.status, c.status) << reply.body << reply.curl_error;
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.header("content-type"), "application/json");
      return;
    }
    EXPECT_EQ(reply.header("content-type"), "image/png");
    const Bytes body(reply.body.begin(), reply.body.end());
    auto decoder = platform::png::PngDecoder::open(body, {});
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    EXPECT_EQ(decoder->header().width, c.width);
    EXPECT_EQ(decoder->header().height, c.height);
    const auto rgba = decoder->decode_rgba8();
    ASSERT_TRUE(rgba.has_value()) << rgba.error();
    bool flat = rgba->size() == std::size_t{c.width} * c.height * 4;
    for (std::size_t i = 0; flat && i < rgba->size(); i += 4)
      flat = std::equal(kFlatColour.begin(), kFlatColour.end(), rgba->begin() + i);
    EXPECT_TRUE(flat) << "the pixels differ from what xclip offered";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    check(c);
  }
}

}  // namespace
}  // namespace orvo::server
