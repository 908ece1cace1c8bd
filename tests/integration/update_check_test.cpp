// The manifest check against a local HTTPS update service: TLS verified against a test CA for
// the update host, the request's headers, status codes, the size limit over the wire.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/https_update_server.h"
#include "text/utf8.h"
#include "updater/manifest_check.h"
#include "updater/update_fetch.h"

namespace orvo::updater {
namespace {

using testing::HttpsUpdateServer;
using testing::ScriptedResponse;

const std::string kManifestPath = "/updates/windows-x64/gpu-nv12-v1-fmp4-no-jpeg.json";

std::string manifest_text(const std::string& version = "0.2.0") {
  return nlohmann::ordered_json{
      {"schemaVersion", 1},
      {"product", "Orvo"},
      {"platform", "windows-x64"},
      {"channel", "experimental"},
      {"variant", "gpu-nv12-v1-fmp4-no-jpeg"},
      {"version", version},
      {"displayVersion", "Orvo 0.2"},
      {"notes", "新功能"},
      {"installer",
       {{"url", "https://updates.orvo-remote.com/files/setup.exe"},
        {"sha256", std::string(64, 'b')},
        {"bytes", 4096}}},
  }
      .dump();
}

ScriptedResponse manifest_response(std::string body) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

class UpdateCheck : public testing::UpdateServerTest {
 protected:
};

TEST_F(UpdateCheck, FindsTheNewerVersionOverVerifiedTls) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  const auto result = check_for_update(default_manifest_url(), transport());
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "0.2.0");
  EXPECT_EQ((*result)->display_version, "Orvo 0.2");
  EXPECT_EQ((*result)->installer_url, "https://updates.orvo-remote.com/files/setup.exe");
  EXPECT_EQ((*result)->bytes, 4096u);

  server_->route(kManifestPath, manifest_response(manifest_text("0.1.5")));
  const auto same = check_for_update(default_manifest_url(), transport());
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_FALSE(same->has_value());
}

TEST_F(UpdateCheck, SendsExactlyItsOwnThreeHeadersBesidesHost) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  ASSERT_TRUE(check_for_update(default_manifest_url() + "?probe=1", transport()).has_value());
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kManifestPath + "?probe=1");
  const std::multiset<std::pair<std::string, std::string>> seen(requests[0].headers.begin(),
                                                                requests[0].headers.end());
  const std::multiset<std::pair<std::string, std::string>> expected = {
      {"Host", "updates.orvo-remote.com"},
      {"User-Agent", "Orvo-Windows-Updater/1"},
      {"Cache-Control", "no-cache"},
      {"Accept-Encoding", "identity"},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(UpdateCheck, TheHostIsSentLowerCased) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  ASSERT_TRUE(check_for_update("https://UPDATES.Orvo-Remote.COM:443" + kManifestPath, transport())
                  .has_value());
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.front(),
            (std::pair<std::string, std::string>{"Host", "updates.orvo-remote.com"}));
}

TEST_F(UpdateCheck, StatusCodesOtherThan200AreRefusedAndRedirectsNotFollowed) {
  struct Case {
    int status;
    const char* reason;
    std::string expected;
  };
  const Case cases[] = {
      {301, "Moved Permanently", "更新服务器返回 HTTP 301 (不允许重定向)"},
      {302, "Found", "更新服务器返回 HTTP 302 (不允许重定向)"},
      {204, "No Content", "更新服务器返回 HTTP 204 (不允许重定向)"},
      {404, "Not Found", "请求更新服务器失败: HTTP 404"},
      {500, "Internal Server Error", "请求更新服务器失败: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/status/" + std::to_string(c.status);
    ScriptedResponse response = manifest_response(manifest_text());
    response.status = c.status;
    response.reason = c.reason;
    response.headers.emplace_back("Location", HttpsUpdateServer::url(kManifestPath));
    server_->route(path, response);
    server_->route(kManifestPath, manifest_response(manifest_text()));
    const std::size_t before = server_->requests().size();
    const auto result = check_for_update(HttpsUpdateServer::url(path), transport());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1) << "a redirect was followed";
    EXPECT_EQ(requests.back().target, path);
  }
}

TEST_F(UpdateCheck, TheSizeLimitHoldsOverTheWireWithAndWithoutContentLength) {
  const std::string text = manifest_text();
  const std::string fits = text + std::string(kMaxManifestBytes - text.size(), '\n');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    ScriptedResponse response = manifest_response(fits);
    response.chunked = chunked;
    server_->route(kManifestPath, response);
    const auto accepted = check_for_update(default_manifest_url(), transport());
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_TRUE(accepted->has_value());

    response.body = fits + "\n";
    server_->route(kManifestPath, response);
    const auto refused = check_for_update(default_manifest_url(), transport());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "更新清单过大，已拒绝");
  }
  // Far larger than the limit: refused without reading it all.
  ScriptedResponse huge = manifest_response(text + std::string(8 * 1024 * 1024, ' '));
  server_->route(kManifestPath, huge);
  EXPECT_EQ(check_for_update(default_manifest_url(), transport()).error(), "更新清单过大，已拒绝");
}

TEST_F(UpdateCheck, ABodyCutShortIsAReadFailure) {
  ScriptedResponse response = manifest_response(manifest_text());
  response.cut_after = 20;
  server_->route(kManifestPath, response);
  const auto result = check_for_update(default_manifest_url(), transport());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("读取更新清单失败: ")) << result.error();
}

TEST_F(UpdateCheck, TheUrlRuleIsCheckedBeforeAnyRequest) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  const auto result =
      check_for_update("http://updates.orvo-remote.com" + kManifestPath, transport());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "更新地址必须是 updates.orvo-remote.com 的 HTTPS 地址 (443)");
  EXPECT_EQ(check_for_update("", transport()).error(), "更新地址无效");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheck, ACertificateFromAnUntrustedCaIsRefused) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  const auto result =
      check_for_update(default_manifest_url(), server_->transport(/*trusted=*/false));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("请求更新服务器失败: ")) << result.error();
  EXPECT_GT(result.error().size(), std::string("请求更新服务器失败: ").size());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheck, ACertificateForAnotherHostNameIsRefused) {
  auto other = HttpsUpdateServer::start(HttpsUpdateServer::Certificate::other_host);
  ASSERT_TRUE(other);
  other->route(kManifestPath, manifest_response(manifest_text()));
  const auto result = check_for_update(default_manifest_url(), other->transport());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("请求更新服务器失败: ")) << result.error();
  EXPECT_TRUE(other->requests().empty());
}

// The client's descriptions may quote bytes that are not UTF-8 (here the path of a trust
// store named in bytes of another encoding); the failure text is still valid UTF-8.
TEST_F(UpdateCheck, AClientDescriptionQuotingBadBytesIsRepaired) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  UpdateTransport odd = transport();
  odd.ca_file = odd.ca_file->parent_path() / "missing-\xEF-\xFF\xC3.pem";
  const auto result = check_for_update(default_manifest_url(), odd);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("请求更新服务器失败: ")) << result.error();
  EXPECT_TRUE(text::is_valid_utf8(result.error())) << result.error();
  // The quoted name, repaired: one U+FFFD for each bad part.
  EXPECT_NE(result.error().find("missing-\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD.pem"),
            std::string::npos)
      << result.error();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheck, NoServerListeningIsARequestFailure) {
  const UpdateTransport closed = transport();
  server_.reset();  // the port is closed now
  const auto result = check_for_update(default_manifest_url(), closed);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("请求更新服务器失败: ")) << result.error();
}

// The programs' requests go to the update host with the system's roots whatever the
// environment says: variables naming this server and its CA change nothing.
TEST_F(UpdateCheck, TheEnvironmentCannotRedirectTheUpdater) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  const UpdateTransport here = transport();
  const std::string connect_to =
      "updates.orvo-remote.com:443:127.0.0.1:" + std::to_string(here.connect_to->port);
  const std::pair<const char*, std::string> variables[] = {
      {"HOST_STANDIN_UPDATE_CONNECT_TO", connect_to},
      {"HOST_STANDIN_UPDATE_CA_FILE", here.ca_file->string()},
      {"CURL_CA_BUNDLE", here.ca_file->string()},
      {"SSL_CERT_FILE", here.ca_file->string()},
  };
  for (const auto& [name, value] : variables)
    ::setenv(name, value.c_str(), 1);
  const auto result = check_for_update(default_manifest_url());
  for (const auto& [name, value] : variables)
    ::unsetenv(name);
  EXPECT_FALSE(result.has_value() && result->has_value()) << "the local manifest was read";
  EXPECT_TRUE(server_->requests().empty());
  // The same server through the injected transport is reached.
  EXPECT_TRUE(check_for_update(default_manifest_url(), here).value_or(std::nullopt).has_value());
}

// A body cut inside a character: the reader's description quotes the lone byte, and the text
// must still be shown and sent as JSON.
TEST_F(UpdateCheck, AManifestEndingInHalfACharacterGivesAValidText) {
  for (const std::string& body : {std::string(" \xEF"), manifest_text() + " \xEF",
                                  manifest_text().substr(0, 20) + "\xE6\x9B"}) {
    SCOPED_TRACE(body.substr(0, 30));
    server_->route(kManifestPath, manifest_response(body));
    const auto result = check_for_update(default_manifest_url(), transport());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("更新清单格式无效: ")) << result.error();
    EXPECT_TRUE(text::is_valid_utf8(result.error())) << result.error();
    EXPECT_NE(result.error().find("\xEF\xBF\xBD"), std::string::npos) << result.error();
    const nlohmann::json reply = {{"error", result.error()}};
    EXPECT_NO_THROW((void)reply.dump());
  }
}

TEST_F(UpdateCheck, ANulInTheQueryIsSentPercentEncoded) {
  using namespace std::string_literals;
  server_->route(kManifestPath, manifest_response(manifest_text()));
  const auto result = check_for_update(default_manifest_url() + "?a\0b"s, transport());
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kManifestPath + "?a%00b");
}

// The read time-out measures the server's silence, not the caller's: a caller that keeps the
// response longer than the stall limit between two reads gets the rest of the body.
TEST_F(UpdateCheck, TheCallerMayTakeLongerThanTheStallLimitBetweenReads) {
  const std::string body = testing::patterned_bytes(400 * 1024, 9);
  ScriptedResponse response;
  response.body = body;
  server_->route("/files/slow-reader.bin", response);
  UpdateTransport quick = transport();
  quick.stall_limit = std::chrono::milliseconds(500);
  auto fetched = fetch_from_update_server(HttpsUpdateServer::url("/files/slow-reader.bin"), quick);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  std::string received;
  std::vector<std::uint8_t> buffer(100 * 1024);
  for (int pause = 0;; ++pause) {
    if (pause < 3) std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const auto n = fetched->read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    received.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_TRUE(received == body);
}

TEST_F(UpdateCheck, TheBodyIsPulledInPiecesAsTheCallerReads) {
  const std::string body = testing::patterned_bytes(3 * 1024 * 1024 + 17);
  ScriptedResponse response;
  response.body = body;
  response.chunk_size = 65536;
  server_->route("/files/big.bin", response);
  auto fetched = fetch_from_update_server(HttpsUpdateServer::url("/files/big.bin"), transport());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->status(), 200);
  ASSERT_EQ(fetched->header_values("content-length").size(), 1u);
  EXPECT_EQ(fetched->header_values("CONTENT-LENGTH").front(), std::to_string(body.size()));
  std::string received;
  std::vector<std::uint8_t> buffer(1000);
  while (true) {
    const auto n = fetched->read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    ASSERT_LE(*n, buffer.size());
    received.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
  EXPECT_EQ(fetched->read(buffer).value_or(99), 0u);
}

}  // namespace
}  // namespace orvo::updater
