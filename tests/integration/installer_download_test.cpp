// The installer download against a local HTTPS update service (sizes, Content-Length forms,
// digests, cut connections, progress), and install_update run from a copy of a small program
// placed in a release folder.
#include "updater/installer_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "support/https_update_server.h"
#include "updater/update_state.h"

namespace orvo::updater {
namespace {

namespace fs = std::filesystem;
using testing::HttpsUpdateServer;
using testing::ScriptedResponse;

const std::string kInstallerPath = "/files/orvo-setup.exe";

PendingUpdate pending_for(const std::string& body) {
  return PendingUpdate{.version = "0.2.0",
                       .display_version = "Orvo 0.2",
                       .notes = "",
                       .installer_url = HttpsUpdateServer::url(kInstallerPath),
                       .sha256 = testing::sha256_hex(body),
                       .bytes = body.size()};
}

class InstallerDownload : public testing::UpdateServerTest {
 protected:
  // A fresh part file path for each download.
  fs::path part_file() { return dir_.path() / ("installer-" + std::to_string(++count_) + ".part"); }

  std::expected<void, std::string> download(const PendingUpdate& update, const fs::path& part) {
    return download_installer(status_, update, part, transport());
  }

  // Downloads into a fresh part file: `body` lands there, or the download fails with
  // `expected` (when not empty) and leaves no part file.
  void expect_download(const PendingUpdate& update, const std::string& body,
                       const std::string& expected) {
    const fs::path part = part_file();
    const auto result = download(update, part);
    if (expected.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(testing::read_file(part) == body);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), expected);
      EXPECT_FALSE(fs::exists(part)) << "the part file stays after a failure";
    }
  }

  testing::TempDir dir_{"orvo_download"};
  UpdaterStatus status_{Checking{}, "0.1.5", std::nullopt};
  int count_ = 0;
};

TEST_F(InstallerDownload, ContentLengthForms) {
  const std::string body = testing::patterned_bytes(100'000);
  const std::string n = std::to_string(body.size());
  const std::string kInvalid = "服务器安装包大小无效";
  const std::string kMismatch = "服务器安装包大小与清单不一致";
  struct Case {
    std::string name;
    ScriptedResponse::Length length;
    std::vector<std::string> raw;  // Content-Length fields written as they are
    std::string expected;          // "" = downloaded
  };
  const Case cases[] = {
      {"exact", ScriptedResponse::Length::automatic, {}, ""},
      {"leading plus", ScriptedResponse::Length::raw, {"+" + n}, ""},
      {"space around", ScriptedResponse::Length::raw, {"  " + n + " "}, ""},
      {"empty (refused by curl)", ScriptedResponse::Length::raw, {""}, kInvalid},
      {"minus one (refused by curl)", ScriptedResponse::Length::raw, {"-1"}, kInvalid},
      {"minus size (refused by curl)", ScriptedResponse::Length::raw, {"-" + n}, kInvalid},
      {"letters only (refused by curl)", ScriptedResponse::Length::raw, {"abc"}, kInvalid},
      {"letter among the digits", ScriptedResponse::Length::raw, {"12a"}, kInvalid},
      {"size then letter", ScriptedResponse::Length::raw, {n + "x"}, kInvalid},
      {"two plus signs", ScriptedResponse::Length::raw, {"++" + n}, kInvalid},
      {"above 2^64-1", ScriptedResponse::Length::raw, {"18446744073709551616"}, kInvalid},
      {"far above 2^64-1", ScriptedResponse::Length::raw, {"99999999999999999999999"}, kInvalid},
      {"two fields", ScriptedResponse::Length::raw, {n, n}, kInvalid},
      {"2^64-1", ScriptedResponse::Length::raw, {"18446744073709551615"}, kMismatch},
      {"one more", ScriptedResponse::Length::raw, {std::to_string(body.size() + 1)}, kMismatch},
      {"one less", ScriptedResponse::Length::raw, {std::to_string(body.size() - 1)}, kMismatch},
      {"zero", ScriptedResponse::Length::raw, {"0"}, kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse response;
    response.body = body;
    response.length = c.raw.empty() ? c.length : ScriptedResponse::Length::none;
    for (const std::string& value : c.raw)
      response.headers.emplace_back("Content-Length", value);
    server_->route(kInstallerPath, response);
    expect_download(pending_for(body), body, c.expected);
  }
}

TEST_F(InstallerDownload, BodySizeAndDigestChecks) {
  const std::string body = testing::patterned_bytes(200'000, 7);
  const PendingUpdate update = pending_for(body);
  PendingUpdate capital = update;
  std::ranges::transform(capital.sha256, capital.sha256.begin(),
                         [](char c) { return static_cast<char>(std::toupper(c)); });
  PendingUpdate wrong_digest = update;
  wrong_digest.sha256[10] = wrong_digest.sha256[10] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string served;
    bool chunked;
    PendingUpdate update;
    std::string expected;  // "" = downloaded
  };
  const Case cases[] = {
      {"chunked without Content-Length", body, true, update, ""},
      {"digest in capitals", body, false, capital, ""},
      {"one byte over", body + "!", true, update, "安装包超出清单大小，已中止下载"},
      {"one byte short", body.substr(1), true, update, "安装包下载不完整，大小校验失败"},
      {"wrong digest", body, false, wrong_digest, "安装包 SHA-256 校验失败，已拒绝安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse response;
    response.body = c.served;
    response.chunked = c.chunked;
    response.chunk_size = 30'000;
    server_->route(kInstallerPath, response);
    expect_download(c.update, body, c.expected);
  }
}

TEST_F(InstallerDownload, AConnectionCutMidBodyIsANetworkInterruption) {
  const std::string body = testing::patterned_bytes(300'000, 3);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    ScriptedResponse response;
    response.body = body;
    response.chunked = chunked;
    response.cut_after = 150'000;
    server_->route(kInstallerPath, response);
    const fs::path part = part_file();
    const auto result = download(pending_for(body), part);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("下载安装包时网络中断: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("下载安装包时网络中断: ").size());
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(InstallerDownload, RequestFailuresAndTheUrlRuleUseTheCheckTexts) {
  const std::string body = "installer";
  ScriptedResponse missing;
  missing.status = 404;
  missing.reason = "Not Found";
  server_->route(kInstallerPath, missing);
  EXPECT_EQ(download(pending_for(body), part_file()).error(), "请求更新服务器失败: HTTP 404");

  PendingUpdate elsewhere = pending_for(body);
  elsewhere.installer_url = "https://updates.orvo-remote.com:8443/files/orvo-setup.exe";
  EXPECT_EQ(download(elsewhere, part_file()).error(),
            "更新地址必须是 updates.orvo-remote.com 的 HTTPS 地址 (443)");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(InstallerDownload, AnExistingPartFileIsNeitherOverwrittenNorRemoved) {
  const std::string body = "installer bytes";
  ScriptedResponse response;
  response.body = body;
  server_->route(kInstallerPath, response);
  const fs::path part = part_file();
  const std::string earlier = "someone else's file";
  testing::write_file(
      part, std::span(reinterpret_cast<const std::uint8_t*>(earlier.data()), earlier.size()));
  const auto result = download(pending_for(body), part);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("创建临时安装包失败: ")) << result.error();
  EXPECT_EQ(testing::read_file(part), earlier);
}

// The read time-out is a limit on the server's silence: a server that keeps sending, however
// slowly, is never cut, and one that falls silent is cut once the limit has passed (here 3 s
// instead of 30 s), whether before the head or inside the body. The slow server's 1.2 s between
// bytes leaves a busy machine 1.8 s to spare; the silent ones stay silent for 8 s, so a cut before
// then is the limit's, however late a busy machine makes it.
TEST_F(InstallerDownload, ASilentServerIsCutAtTheStallLimitAndASlowOneIsNot) {
  using namespace std::chrono_literals;
  const auto limit = 3s;
  const std::string stalled = "连续 3 秒没有收到服务器的数据";
  const std::string body = testing::patterned_bytes(200'000, 13);
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string expected;  // "" = downloaded
  };
  ScriptedResponse trickle;  // one byte every 1.2 s: under one byte a second, for 7.2 s
  trickle.body = body.substr(0, 6);
  trickle.chunk_size = 1;
  trickle.chunk_delay_ms = 1200;
  ScriptedResponse silent_after_data;
  silent_after_data.body = body;
  silent_after_data.stall_after = 150'000;
  silent_after_data.stall_ms = 8000;
  ScriptedResponse silent_head;
  silent_head.body = body;
  silent_head.head_delay_ms = 8000;
  const Case cases[] = {
      {"a byte every 1.2 s", trickle, ""},
      {"silent after 150,000 bytes", silent_after_data, "下载安装包时网络中断: " + stalled},
      {"silent before the head", silent_head, "请求更新服务器失败: " + stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route(kInstallerPath, c.response);
    UpdateTransport quick = transport();
    quick.stall_limit = limit;
    const std::string& served = c.response.body;
    const fs::path part = part_file();
    const auto started = std::chrono::steady_clock::now();
    const auto result = download_installer(status_, pending_for(served), part, quick);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.expected.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(testing::read_file(part) == served);
      EXPECT_GT(took, limit) << "the slow server should have sent for longer than the limit";
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);
      EXPECT_FALSE(fs::exists(part));
      // The silence begins right at the start; the cut comes once the limit has passed.
      EXPECT_GE(took, limit);
      EXPECT_LT(took, 8s);
    }
  }
}

TEST_F(InstallerDownload, ProgressGrowsToTheTotal) {
  // About a second and a half of sending, so several 150 ms publications fall inside it.
  const std::string body = testing::patterned_bytes(2 * 1024 * 1024, 11);
  ScriptedResponse response;
  response.body = body;
  response.chunk_size = 32 * 1024;
  response.chunk_delay_ms = 25;
  server_->route(kInstallerPath, response);
  const PendingUpdate update = pending_for(body);
  status_.set_state(Downloading{update.bytes, update.display_version, 0}, false);

  std::atomic<bool> finished = false;
  std::vector<UpdateSnapshot> seen;
  std::thread watcher([&] {
    while (!finished.load()) {
      seen.push_back(status_.snapshot());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    seen.push_back(status_.snapshot());
  });
  const auto result = download(update, part_file());
  finished = true;
  watcher.join();
  ASSERT_TRUE(result.has_value()) << result.error();

  std::vector<std::uint64_t> published;
  for (const UpdateSnapshot& snapshot : seen) {
    EXPECT_FALSE(snapshot.restart_pending);
    const auto* state = std::get_if<Downloading>(&snapshot.state);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->total_bytes, update.bytes);
    EXPECT_EQ(state->display_version, "Orvo 0.2");
    if (published.empty() || published.back() != state->downloaded_bytes)
      published.push_back(state->downloaded_bytes);
  }
  ASSERT_GE(published.size(), 3u) << "expected 0, at least one step between, and the total";
  EXPECT_EQ(published.front(), 0u);
  EXPECT_EQ(published.back(), body.size());
  EXPECT_TRUE(std::ranges::is_sorted(published)) << "progress went backwards";
}

// install_update from a copy of the probe program placed in a release folder.
class InstallUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpsUpdateServer::start();
    ASSERT_TRUE(server_);
    body_ = testing::patterned_bytes(150'000, 5);
    ScriptedResponse response;
    response.body = body_;
    server_->route(kInstallerPath, response);
    // Readable for an unprivileged user too (see the write-probe case).
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }

  // A release folder with the probe as `exe_name` and the given companion files.
  fs::path make_release(const std::string& exe_name, bool with_node = true,
                        bool with_launcher = true) {
    const fs::path app = dir_.path() / "app";
    fs::create_directories(app / "runtime");
    fs::create_directories(app / "host-agent");
    fs::copy_file(ORVO_UPDATE_INSTALL_PROBE, app / exe_name);
    const std::string placeholder = "placeholder";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(placeholder.data()),
                          placeholder.size());
    if (with_node) testing::write_file(app / "runtime" / "node.exe", bytes);
    if (with_launcher) testing::write_file(app / "host-agent" / "launch.js", bytes);
    return app / exe_name;
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {
        {"LOCALAPPDATA", (dir_.path() / "local").string()},
        // No PowerShell there: the hand-off fails after the download and after the script and
        // plan are written, which is all these tests need.
        {"SystemRoot", (dir_.path() / "no-windows").string()},
    };
  }

  // Runs the probe copied to `exe`, sending its requests to the test server unless `reach`
  // is false (then they go where the program's own go).
  testing::ProgramResult run(
      const fs::path& exe, const std::vector<std::string>& prefix = {}, bool reach = true,
      const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    const PendingUpdate update = pending_for(body_);
    std::vector<std::string> argv = prefix;
    argv.push_back(exe.string());
    if (reach) {
      const auto options = server_->transport_arguments();
      argv.insert(argv.end(), options.begin(), options.end());
    }
    argv.insert(argv.end(), {update.version, update.display_version, update.installer_url,
                             update.sha256, std::to_string(update.bytes)});
    auto env = environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testing::run_program(argv, env);
  }

  static std::string failure_of(const testing::ProgramResult& result) {
    const std::string marker = "FAILED: ";
    const auto at = result.out.find(marker);
    if (at == std::string::npos) return "(no failure) " + result.out + result.err;
    std::string text = result.out.substr(at + marker.size());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  fs::path updates() const { return dir_.path() / "local" / "Orvo" / "updates"; }

  std::vector<fs::path> cache_folders() const {
    std::vector<fs::path> out;
    if (!fs::exists(updates())) return out;
    for (const auto& entry : fs::directory_iterator(updates()))
      if (entry.is_directory()) out.push_back(entry.path());
    std::ranges::sort(out);
    return out;
  }

  std::unique_ptr<HttpsUpdateServer> server_;
  testing::TempDir dir_{"orvo_install"};
  std::string body_;
};

const std::string kIncomplete = "当前不是完整的 Orvo 发布目录，请先安装支持在线更新的完整安装包";

TEST_F(InstallUpdate, AnotherExecutableNameIsRefused) {
  for (const char* name : {"orvo.exe", "Orvo", "Orvo.exe.bak"}) {
    SCOPED_TRACE(name);
    const fs::path exe = make_release(name);
    EXPECT_EQ(failure_of(run(exe)), kIncomplete);
    fs::remove_all(exe.parent_path());
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(InstallUpdate, AFolderWithoutTheRuntimeOrTheLauncherIsRefused) {
  struct Case {
    const char* name;
    bool node;
    bool launcher;
    bool node_as_folder;
  };
  const Case cases[] = {{"no runtime/node.exe", false, true, false},
                        {"no host-agent/launch.js", true, false, false},
                        {"runtime/node.exe is a folder", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = make_release("Orvo.exe", c.node, c.launcher);
    if (c.node_as_folder) fs::create_directories(exe.parent_path() / "runtime" / "node.exe");
    EXPECT_EQ(failure_of(run(exe)), kIncomplete);
    fs::remove_all(exe.parent_path());
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(InstallUpdate, AnUnwritableInstallFolderFailsAtTheWriteProbeBeforeAnyRequest) {
  const fs::path exe = make_release("Orvo.exe");
  const fs::path app = exe.parent_path();
  fs::permissions(app, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    // Root writes through 0555; run the program as an unprivileged user instead.
    if (testing::run_program({"setpriv", "--version"}).status != 0) {
      fs::permissions(app, fs::perms::owner_all);
      GTEST_SKIP() << "running as root without setpriv: a read-only folder cannot stop writes";
    }
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // Without arguments the probe only prints its usage (exit 2), if that user may run it here.
    std::vector<std::string> usage = prefix;
    usage.push_back(exe.string());
    if (testing::run_program(usage).status != 2) {
      fs::permissions(app, fs::perms::owner_all);
      GTEST_SKIP() << "running as root, and an unprivileged user cannot run " << exe;
    }
  }
  const auto result = run(exe, prefix);
  fs::permissions(app, fs::perms::owner_all);
  EXPECT_EQ(failure_of(result), "当前安装目录不可写，请手动运行安装包或换用当前用户的安装目录");
  EXPECT_TRUE(server_->requests().empty());
  for (const auto& entry : fs::directory_iterator(app))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-write-probe-"));
}

TEST_F(InstallUpdate, EachAttemptDownloadsIntoAFreshCacheFolderAndReachesTheHandOff) {
  const fs::path exe = make_release("Orvo.exe");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto result = run(exe);
    // The hand-off fails here (no PowerShell), after the installer is in place.
    EXPECT_NE(result.status, 0);
    const std::string failure = failure_of(result);
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(failure.starts_with("(no failure)")) << failure;
    EXPECT_NE(result.out.find("DOWNLOADED " + std::to_string(body_.size())), std::string::npos)
        << result.out;
    EXPECT_EQ(cache_folders().size(), static_cast<std::size_t>(attempt));
  }
  const auto folders = cache_folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    const std::string name = folder.filename().string();
    ASSERT_EQ(name.size(), std::string("0.2.0-").size() + 16);
    EXPECT_TRUE(name.starts_with("0.2.0-"));
    EXPECT_TRUE(std::ranges::all_of(
        name.substr(6), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_TRUE(testing::read_file(folder / "installer.exe") == body_);
    EXPECT_FALSE(fs::exists(folder / "installer.exe.part"));
  }
  EXPECT_EQ(server_->requests().size(), 2u);
  for (const auto& entry : fs::directory_iterator(exe.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-write-probe-"));
}

// The shipped updater takes no test seam from its environment: variables that name this
// server and its CA leave the program's requests going to the update host itself.
TEST_F(InstallUpdate, TheEnvironmentDoesNotSendTheProgramsRequestsElsewhere) {
  const UpdateTransport here = server_->transport();
  const std::string connect_to =
      "updates.orvo-remote.com:443:127.0.0.1:" + std::to_string(here.connect_to->port);
  const auto result = run(make_release("Orvo.exe"), {}, /*reach=*/false,
                          {{"HOST_STANDIN_UPDATE_CONNECT_TO", connect_to},
                           {"HOST_STANDIN_UPDATE_CA_FILE", here.ca_file->string()},
                           {"CURL_CA_BUNDLE", here.ca_file->string()},
                           {"SSL_CERT_FILE", here.ca_file->string()}});
  EXPECT_TRUE(failure_of(result).starts_with("请求更新服务器失败: ")) << failure_of(result);
  EXPECT_TRUE(server_->requests().empty());
  const auto folders = cache_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_empty(folders[0]));
}

// Another local user must not be able to swap the installer, the script or the plan before
// PowerShell runs them: under umask 000 every folder and file the updater makes is still the
// owner's alone.
TEST_F(InstallUpdate, UnderUmask000EverythingItCreatesIsTheOwnersAlone) {
  const fs::path exe = make_release("Orvo.exe");
  const auto result = run(exe, {"sh", "-c", "umask 000 && exec \"$@\"", "sh"});
  // No PowerShell here: the hand-off fails after the script and the plan are written.
  EXPECT_TRUE(failure_of(result).starts_with("无法启动升级助手: ")) << failure_of(result);
  const auto folders = cache_folders();
  ASSERT_EQ(folders.size(), 1u);
  for (const char* name : {"installer.exe", "apply-update.ps1", "plan.json"})
    EXPECT_TRUE(fs::is_regular_file(folders[0] / name)) << name;
  std::vector<fs::path> created = {dir_.path() / "local"};
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "local"))
    created.push_back(entry.path());
  EXPECT_GE(created.size(), 7u);  // local, Orvo, updates, the cache folder and its three files
  for (const fs::path& path : created) {
    SCOPED_TRACE(path.string());
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << (info.st_mode & 07777);
    EXPECT_EQ(info.st_mode & 0700, S_ISDIR(info.st_mode) ? 0700u : 0600u)
        << std::oct << (info.st_mode & 07777);
  }
  // A control run of the same shell line shows the umask reached the program.
  EXPECT_EQ(
      testing::run_program({"sh", "-c", "umask 000 && exec \"$@\"", "sh", "sh", "-c", "umask"}).out,
      "0000\n");
}

TEST_F(InstallUpdate, AFailedDownloadLeavesTheCacheFolderWithoutAnInstaller) {
  ScriptedResponse response;
  response.body = body_ + "x";
  response.length = ScriptedResponse::Length::none;
  response.chunked = true;
  server_->route(kInstallerPath, response);
  const auto result = run(make_release("Orvo.exe"));
  EXPECT_EQ(failure_of(result), "安装包超出清单大小，已中止下载");
  const auto folders = cache_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_empty(folders[0]));
}

}  // namespace
}  // namespace orvo::updater
