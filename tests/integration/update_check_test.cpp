// The manifest check against a local HTTPS update service: TLS verified against a test CA for
// the update host, the request's headers, status codes, the size limit over the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/https_update_server.h"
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
  const auto result = check_for_update(default_manifest_url());
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "0.2.0");
  EXPECT_EQ((*result)->display_version, "Orvo 0.2");
  EXPECT_EQ((*result)->installer_url, "https://updates.orvo-remote.com/files/setup.exe");
  EXPECT_EQ((*result)->bytes, 4096u);

  server_->route(kManifestPath, manifest_response(manifest_text("0.1.5")));
  const auto same = check_for_update(default_manifest_url());
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_FALSE(same->has_value());
}

TEST_F(UpdateCheck, SendsExactlyItsOwnThreeHeadersBesidesHost) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  ASSERT_TRUE(check_for_update(default_manifest_url() + "?probe=1").has_value());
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
  ASSERT_TRUE(check_for_update("https://UPDATES.Orvo-Remote.COM:443" + kManifestPath).has_value());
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
    const auto result = check_for_update(HttpsUpdateServer::url(path));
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
    const auto accepted = check_for_update(default_manifest_url());
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_TRUE(accepted->has_value());

    response.body = fits + "\n";
    server_->route(kManifestPath, response);
    const auto refused = check_for_update(default_manifest_url());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "更新清单过大，已拒绝");
  }
  // Far larger than the limit: refused without reading it all.
  ScriptedResponse huge = manifest_response(text + std::string(8 * 1024 * 1024, ' '));
  server_->route(kManifestPath, huge);
  EXPECT_EQ(check_for_update(default_manifest_url()).error(), "更新清单过大，已拒绝");
}

TEST_F(UpdateCheck, ABodyCutShortIsAReadFailure) {
  ScriptedResponse response = manifest_response(manifest_text());
  response.cut_after = 20;
  server_->route(kManifestPath, response);
  const auto result = check_for_update(default_manifest_url());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("读取更新清单失败: ")) << result.error();
}

TEST_F(UpdateCheck, TheUrlRuleIsCheckedBeforeAnyRequest) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  const auto result = check_for_update("http://updates.orvo-remote.com" + kManifestPath);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "更新地址必须是 updates.orvo-remote.com 的 HTTPS 地址 (443)");
  EXPECT_EQ(check_for_update("").error(), "更新地址无效");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheck, ACertificateFromAnUntrustedCaIsRefused) {
  server_->route(kManifestPath, manifest_response(manifest_text()));
  server_->point_client_here(/*trusted=*/false);
  const auto result = check_for_update(default_manifest_url());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("请求更新服务器失败: ")) << result.error();
  EXPECT_GT(result.error().size(), std::string("请求更新服务器失败: ").size());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheck, ACertificateForAnotherHostNameIsRefused) {
  auto other = HttpsUpdateServer::start(HttpsUpdateServer::Certificate::other_host);
  ASSERT_TRUE(other);
  other->route(kManifestPath, manifest_response(manifest_text()));
  other->point_client_here();
  const auto result = check_for_update(default_manifest_url());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("请求更新服务器失败: ")) << result.error();
  EXPECT_TRUE(other->requests().empty());
}

TEST_F(UpdateCheck, NoServerListeningIsARequestFailure) {
  const std::uint16_t port = server_->port();
  server_.reset();  // the port is closed now
  ::setenv("HOST_STANDIN_UPDATE_CONNECT_TO",
           ("updates.orvo-remote.com:443:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  const auto result = check_for_update(default_manifest_url());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("请求更新服务器失败: ")) << result.error();
}

TEST_F(UpdateCheck, TheBodyIsPulledInPiecesAsTheCallerReads) {
  const std::string body = testing::patterned_bytes(3 * 1024 * 1024 + 17);
  ScriptedResponse response;
  response.body = body;
  response.chunk_size = 65536;
  server_->route("/files/big.bin", response);
  auto fetched = fetch_from_update_server(HttpsUpdateServer::url("/files/big.bin"));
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
