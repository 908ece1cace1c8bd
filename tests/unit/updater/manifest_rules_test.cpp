// The manifest rules on the manifest's bytes, the update URL rule and the text helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "text/utf8.h"
#include "updater/manifest_check.h"
#include "updater/update_fetch.h"

namespace orvo::updater {
namespace {

using Json = nlohmann::ordered_json;

const std::string kDigest(64, 'a');
const std::string kWrongUrl = "更新地址必须是 updates.orvo-remote.com 的 HTTPS 地址 (443)";
const std::string kBadVersion = "更新清单版本号无效";
const std::string kMismatch = "更新清单的格式版本、产品、平台、渠道或构建分支不匹配";
const std::string kBadSize = "更新清单中的安装包大小无效 (必须在 1 字节至 2 GiB 之间)";
const std::string kFormat = "更新清单格式无效: ";

Json good_manifest(const std::string& version = "0.1.6") {
  return Json{
      {"schemaVersion", 1},
      {"product", "Orvo"},
      {"platform", "windows-x64"},
      {"channel", "experimental"},
      {"variant", "gpu-nv12-v1-fmp4-no-jpeg"},
      {"version", version},
      {"displayVersion", "Orvo " + version},
      {"notes", "修复若干问题"},
      {"installer",
       {{"url", "https://updates.orvo-remote.com/files/orvo-setup.exe"},
        {"sha256", kDigest},
        {"bytes", 1234}}},
  };
}

std::string text_of(const Json& manifest) {
  return manifest.dump();
}

// What a check made of the bytes: "none", "newer <version>", or the failure text.
std::string outcome(std::string_view body) {
  const auto result = read_update_manifest(body);
  if (!result) return result.error();
  if (!*result) return "none";
  return "newer " + (*result)->version;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(ManifestRules, AGoodManifestGivesThePendingUpdateItDescribes) {
  const auto result = read_update_manifest(text_of(good_manifest()));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result,
            (PendingUpdate{.version = "0.1.6",
                           .display_version = "Orvo 0.1.6",
                           .notes = "修复若干问题",
                           .installer_url = "https://updates.orvo-remote.com/files/orvo-setup.exe",
                           .sha256 = kDigest,
                           .bytes = 1234}));
}

TEST(ManifestRules, VersionsAreComparedNumberByNumber) {
  struct Case {
    const char* version;
    const char* expected;
  };
  const Case cases[] = {
      {"0.1.5", "none"},
      {"0.1.5.0", "none"},
      {"0.1.05", "none"},
      {"00.001.0005", "none"},
      {"0.1.4", "none"},
      {"0.0.65535.65535", "none"},
      {"0.1.6", "newer 0.1.6"},
      {"0.2", "newer 0.2"},
      {"1", "newer 1"},
      {"0.1.5.1", "newer 0.1.5.1"},
      {"65535.65535.65535.65535", "newer 65535.65535.65535.65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(outcome(text_of(good_manifest(c.version))), c.expected);
  }
}

TEST(ManifestRules, AVersionThatIsNotOneToFourSmallNumbersIsRefused) {
  const char* versions[] = {"0.1.5.0.0",  "0..5",      "0.1.",   ".1",  "",       "v0.1.6",
                            "0.1.6-beta", "0.1.65536", "+1",     "-1",  " 0.1.6", "0.1.6 ",
                            "0.1.6\n",    "1e3",       "０.1.6", "0x10"};
  for (const char* version : versions) {
    SCOPED_TRACE(version);
    EXPECT_EQ(outcome(text_of(good_manifest(version))), kBadVersion);
  }
}

TEST(ManifestRules, ParseUpdateVersionFillsFourNumbers) {
  using Version = std::array<std::uint16_t, 4>;
  EXPECT_EQ(parse_update_version("1.2"), (Version{1, 2, 0, 0}));
  EXPECT_EQ(parse_update_version("1.2.0.0"), (Version{1, 2, 0, 0}));
  EXPECT_EQ(parse_update_version("0.1.05"), (Version{0, 1, 5, 0}));
  EXPECT_EQ(parse_update_version("65535.0.0.000065535"), (Version{65535, 0, 0, 65535}));
  EXPECT_EQ(parse_update_version("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_update_version("1.2.3.4.5"), std::nullopt);
  EXPECT_TRUE(parse_update_version(kCurrentVersion).has_value());
}

TEST(ManifestRules, TheIdentityFieldsMustMatchExactly) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"schemaVersion", 2},        {"schemaVersion", 0},  {"product", "orvo"},
      {"product", "ORVO"},         {"product", "Orvo "},  {"platform", "windows-x86"},
      {"platform", "Windows-x64"}, {"channel", "stable"}, {"variant", "gpu-nv12-v1-fmp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    Json manifest = good_manifest();
    manifest[c.key] = c.value;
    EXPECT_EQ(outcome(text_of(manifest)), kMismatch);
  }
}

TEST(ManifestRules, UnknownMembersAreIgnoredAtBothLevels) {
  Json manifest = good_manifest();
  manifest["releaseDate"] = "2025-01-01";
  manifest["mirrors"] = Json::array({{{"url", "x"}}});
  manifest["installer"]["signature"] = {{"kind", "authenticode"}};
  EXPECT_EQ(outcome(text_of(manifest)), "newer 0.1.6");
}

TEST(ManifestRules, DocumentsThatAreNotAValidManifestAreRefusedWithTheReadersDescription) {
  const std::string good = text_of(good_manifest());
  const auto without = [](const char* key) {
    Json manifest = good_manifest();
    manifest.erase(key);
    return text_of(manifest);
  };
  const auto with = [](const std::string& pointer, Json value) {
    Json manifest = good_manifest();
    manifest[Json::json_pointer(pointer)] = std::move(value);
    return text_of(manifest);
  };
  struct Case {
    std::string name;
    std::string body;
    std::string detail;  // part of the reader's description
  };
  const std::string tail = good.substr(1);
  const Case cases[] = {
      {"version twice", R"({"version":"0.1.6",)" + tail, "duplicate member \"version\""},
      {"bytes twice", replaced(good, R"("bytes":1234)", R"("bytes":1234,"bytes":1)"),
       "duplicate member \"bytes\""},
      {"duplicate inside an ignored member", R"({"extra":{"a":1,"a":2},)" + tail,
       "duplicate member \"a\""},
      {"trailing text", good + " x", "invalid JSON"},
      {"second object", good + "{}", "invalid JSON"},
      {"not UTF-8", replaced(good, "修复", "\xff"), "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"array", "[" + good + "]", "expected an object"},
      {"schemaVersion as text", with("/schemaVersion", "1"), "schemaVersion"},
      {"schemaVersion with fraction", with("/schemaVersion", 1.0), "schemaVersion"},
      {"schemaVersion negative", with("/schemaVersion", -1), "schemaVersion"},
      {"schemaVersion above 32 bits", with("/schemaVersion", 4294967297ULL), "schemaVersion"},
      {"version as number", with("/version", 6), "version"},
      {"product null", with("/product", nullptr), "product"},
      {"displayVersion as number", with("/displayVersion", 5), "displayVersion"},
      {"notes as array", with("/notes", Json::array()), "notes"},
      {"installer as text", with("/installer", "x"), "installer"},
      {"installer as array", with("/installer", Json::array({"u", kDigest, 1})), "installer"},
      {"bytes as text", with("/installer/bytes", "5"), "bytes"},
      {"bytes with fraction", with("/installer/bytes", 5.0), "bytes"},
      {"bytes negative", with("/installer/bytes", -1), "bytes"},
      {"url as number", with("/installer/url", 1), "url"},
      {"no version", without("version"), "missing field \"version\""},
      {"no installer", without("installer"), "missing field \"installer\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = outcome(c.body);
    EXPECT_TRUE(result.starts_with(kFormat)) << result;
    EXPECT_NE(result.find(c.detail), std::string::npos) << result;
  }
}

TEST(ManifestRules, WhiteSpaceAfterTheObjectIsAllowed) {
  EXPECT_EQ(outcome(" \n" + text_of(good_manifest()) + "\r\n\t "), "newer 0.1.6");
}

TEST(ManifestRules, TheSizeLimitIs262144Bytes) {
  const std::string text = text_of(good_manifest());
  const std::string fits = text + std::string(kMaxManifestBytes - text.size(), ' ');
  ASSERT_EQ(fits.size(), 262'144u);
  EXPECT_EQ(outcome(fits), "newer 0.1.6");
  EXPECT_EQ(outcome(fits + " "), "更新清单过大，已拒绝");
}

TEST(ManifestRules, OneByteOrderMarkIsSkippedButNotTwo) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string text = text_of(good_manifest());
  EXPECT_EQ(outcome(bom + text), "newer 0.1.6");
  const std::string twice = outcome(bom + bom + text);
  EXPECT_TRUE(twice.starts_with(kFormat)) << twice;
}

TEST(ManifestRules, TheDigestMustBe64HexadecimalDigits) {
  struct Case {
    std::string digest;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(64, 'F'), true},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
      {std::string(32, 'a') + "ａ" + std::string(29, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(check_sha256_text(c.digest).has_value(), c.accepted);
    Json manifest = good_manifest();
    manifest["installer"]["sha256"] = c.digest;
    EXPECT_EQ(outcome(text_of(manifest)), c.accepted ? "newer 0.1.6" : "安装包 SHA-256 无效");
  }
  EXPECT_EQ(check_sha256_text("x").error(), "安装包 SHA-256 无效");
}

TEST(ManifestRules, TheInstallerSizeMustLieBetweenOneByteAndTwoGibibytes) {
  struct Case {
    std::uint64_t bytes;
    bool accepted;
  };
  const Case cases[] = {{0, false},
                        {1, true},
                        {2'147'483'648ULL, true},
                        {2'147'483'649ULL, false},
                        {18'446'744'073'709'551'615ULL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Json manifest = good_manifest();
    manifest["installer"]["bytes"] = c.bytes;
    EXPECT_EQ(outcome(text_of(manifest)), c.accepted ? "newer 0.1.6" : kBadSize);
  }
}

TEST(ManifestRules, AnOlderOrEqualVersionNeverLooksAtTheInstallerEntry) {
  for (const char* version : {"0.1.5", "0.1.4"}) {
    SCOPED_TRACE(version);
    Json manifest = good_manifest(version);
    manifest["installer"] = {{"url", "http://evil.test:8443/x#y"}, {"sha256", "zz"}, {"bytes", 0}};
    EXPECT_EQ(outcome(text_of(manifest)), "none");
  }
  // It must still be an installer entry of the right shape.
  Json manifest = good_manifest("0.1.5");
  manifest["installer"] = {{"url", 1}, {"sha256", "zz"}, {"bytes", 0}};
  EXPECT_TRUE(outcome(text_of(manifest)).starts_with(kFormat));
}

TEST(ManifestRules, TheInstallerUrlFollowsTheUpdateUrlRule) {
  using namespace std::string_literals;
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://UPDATES.Orvo-Remote.com/x.exe", "newer 0.1.6"},
      {"https://updates.orvo-remote.com:8443/x.exe", kWrongUrl},
      {"http://updates.orvo-remote.com/x.exe", kWrongUrl},
      {"https://updates.orvo-remote.com/x.exe#part", kWrongUrl},
      {"https://updates.orvo remote.com/x.exe", "更新地址无效"},
      // Written "\u0000" in the manifest: the host does not end at the NUL.
      {"https://updates.orvo-remote.com\0.evil.test/x"s, "更新地址无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Json manifest = good_manifest();
    manifest["installer"]["url"] = c.url;
    const std::string text = text_of(manifest);
    if (c.url.find('\0') != std::string::npos) {
      ASSERT_NE(text.find("\\u0000"), std::string::npos);
    }
    EXPECT_EQ(outcome(text), c.expected);
  }
}

TEST(ManifestRules, DisplayVersionAndNotesAreCutInCharacters) {
  const auto pending = [](Json manifest) -> PendingUpdate {
    const auto result = read_update_manifest(text_of(manifest));
    EXPECT_TRUE(result.has_value() && result->has_value());
    return result && *result ? **result : PendingUpdate{};
  };
  struct DisplayCase {
    std::string name;
    std::optional<Json> value;  // none: the member is left out
    std::string expected;
  };
  const std::string chinese150 = repeat("版", 150);
  const DisplayCase display_cases[] = {
      {"absent", std::nullopt, "v0.1.6"},
      {"null", Json(nullptr), "v0.1.6"},
      {"empty", Json(""), "v0.1.6"},
      {"spaces only", Json("   "), "v0.1.6"},
      {"ideographic spaces and tabs", Json("\u3000\t\u00a0"), "v0.1.6"},
      {"spaces around text stay", Json("  新版 "), "  新版 "},
      {"150 Chinese characters", Json(chinese150), repeat("版", 100)},
      {"150 ASCII characters", Json(std::string(150, 'x')), std::string(100, 'x')},
      {"exactly 100", Json(repeat("版", 100)), repeat("版", 100)},
  };
  for (const DisplayCase& c : display_cases) {
    SCOPED_TRACE(c.name);
    Json manifest = good_manifest();
    if (c.value) {
      manifest["displayVersion"] = *c.value;
    } else {
      manifest.erase("displayVersion");
    }
    EXPECT_EQ(pending(manifest).display_version, c.expected);
  }

  struct NotesCase {
    std::string name;
    std::optional<Json> value;
    std::string expected;
  };
  const NotesCase notes_cases[] = {
      {"absent", std::nullopt, ""},
      {"null", Json(nullptr), ""},
      {"blank stays blank", Json("  \n "), "  \n "},
      {"2500 Chinese characters", Json(repeat("说明", 1250)), repeat("说明", 1000)},
      {"2000 characters stay", Json(repeat("注", 2000)), repeat("注", 2000)},
      {"emoji count as one", Json(repeat("\U0001F600", 2001)), repeat("\U0001F600", 2000)},
  };
  for (const NotesCase& c : notes_cases) {
    SCOPED_TRACE(c.name);
    Json manifest = good_manifest();
    if (c.value) {
      manifest["notes"] = *c.value;
    } else {
      manifest.erase("notes");
    }
    EXPECT_EQ(pending(manifest).notes, c.expected);
  }
}

TEST(ManifestRules, TextHelpers) {
  EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank_text(std::string(" \t\r\n\u3000")), std::nullopt);
  EXPECT_EQ(non_blank_text(std::string(" a ")), " a ");
  EXPECT_EQ(cut_display_version(std::nullopt), std::nullopt);
  EXPECT_EQ(cut_display_version(repeat("é", 101)), repeat("é", 100));
  EXPECT_EQ(text::truncate_chars("中文ab", 3), "中文a");
  EXPECT_EQ(text::truncate_chars("中文", 0), "");
  EXPECT_EQ(text::truncate_chars("中文", 5), "中文");
  EXPECT_EQ(text::trim_white_space("\u2028 x\u00a0y \u205f"), "x\u00a0y");
}

// What the programs use: the update host's own addresses, the system's roots, 30 s of silence.
TEST(UpdateTransportDefaults, AreTheProgramsOwn) {
  const UpdateTransport transport;
  EXPECT_FALSE(transport.connect_to.has_value());
  EXPECT_FALSE(transport.ca_file.has_value());
  EXPECT_EQ(transport.stall_limit, std::chrono::seconds(30));
}

TEST(UpdateUrlRule, DefaultManifestUrl) {
  EXPECT_EQ(default_manifest_url(),
            "https://updates.orvo-remote.com/updates/windows-x64/gpu-nv12-v1-fmp4-no-jpeg.json");
  EXPECT_TRUE(check_update_url(default_manifest_url()).has_value());
  EXPECT_EQ(kUpdateHost, "updates.orvo-remote.com");
}

TEST(UpdateUrlRule, AcceptsOnlyHttpsToTheUpdateHostOnPort443) {
  using namespace std::string_literals;
  const std::string unparseable = "更新地址无效";
  struct Case {
    std::string url;
    std::string expected;  // "" = accepted
  };
  const Case cases[] = {
      {"https://updates.orvo-remote.com/x.json", ""},
      {"https://updates.orvo-remote.com", ""},
      {"HTTPS://UPDATES.ORVO-REMOTE.COM/x.json", ""},
      {"https://updates.orvo-remote.com:443/x.json", ""},
      {"https://updates.orvo-remote.com:/x.json", ""},
      {"https://updates.orvo-remote.com/a/b?c=d&e", ""},
      {"https://updates.orvo-remote.com/%zz", ""},
      {"https://updates.orvo-remote.com/中文.exe", ""},
      {"https://@updates.orvo-remote.com/x", ""},
      {"https:updates.orvo-remote.com/x", ""},
      {"https:\\\\updates.orvo-remote.com\\x", ""},
      {"https://updates.orvo-remote.com:8443/x", kWrongUrl},
      {"https://updates.orvo-remote.com:444/x", kWrongUrl},
      {"http://updates.orvo-remote.com/x", kWrongUrl},
      {"ftp://updates.orvo-remote.com/x", kWrongUrl},
      {"wss://updates.orvo-remote.com/x", kWrongUrl},
      {"foo://updates.orvo-remote.com/x", kWrongUrl},
      {"https://user@updates.orvo-remote.com/x", kWrongUrl},
      {"https://user:pw@updates.orvo-remote.com/x", kWrongUrl},
      {"https://:pw@updates.orvo-remote.com/x", kWrongUrl},
      {"https://updates.orvo-remote.com/x#frag", kWrongUrl},
      {"https://updates.orvo-remote.com/x#", kWrongUrl},
      {"https://updates.orvo-remote.com/a b", kWrongUrl},
      {"https://updates.orvo-remote.com/x?a b", kWrongUrl},
      {" https://updates.orvo-remote.com/x", kWrongUrl},
      {"https://updates.orvo-remote.com/x ", kWrongUrl},
      {"https://updates.orvo-remote.com/x\n", kWrongUrl},
      {"https://updates.orvo-remote.com/a\tb", kWrongUrl},
      {"https://updates.orvo-remote.com/a\u3000b", kWrongUrl},
      {"https://updates.orvo-remote.com/a\u00a0b", kWrongUrl},
      {"https://updates.orvo-remote.com/a\u2029", kWrongUrl},
      {"https://updates.orvo-remote.com/a\u0085", kWrongUrl},
      {"https://updates.orvo-remote.com.evil.test/x", kWrongUrl},
      {"https://evil.test/updates.orvo-remote.com", kWrongUrl},
      {"https://updates.orvo-remote.com./x", kWrongUrl},
      {"https://evil.test@updates.orvo-remote.com/x", kWrongUrl},
      {"", unparseable},
      {"not a url", unparseable},
      {"/updates/x.json", unparseable},
      {"//updates.orvo-remote.com/x", unparseable},
      {"https://", unparseable},
      {"https://updates.orvo remote.com/x", unparseable},
      {"https://updates.orvo-remote.com:99999/x", unparseable},
      {"https://updates.orvo-remote.com:443x/x", unparseable},
      {"\u00a0https://updates.orvo-remote.com/x", unparseable},
      {"https://updates.orvo-remote.com/\xff", unparseable},
      // A NUL (a manifest may carry one as \u0000): the WHATWG parser fails on it in the
      // scheme, host or port and percent-encodes it elsewhere; it never ends the text early.
      {"https://updates.orvo-remote.com\0.evil.test/x"s, unparseable},
      {"https://updates.orvo-remote.com\0"s
       "/x",
       unparseable},
      {"https://updates.orvo-remote.com:443\0/x"s, unparseable},
      {"https://updates.orvo-remote.com%00.evil.test/x", unparseable},
      {"ht\0tps://updates.orvo-remote.com/x"s, unparseable},
      {"https://us\0er@updates.orvo-remote.com/x"s, kWrongUrl},
      {"https://evil.test\0@updates.orvo-remote.com/x"s, kWrongUrl},
      {"https://updates.orvo-remote.com/x\0y"s, ""},
      {"https://updates.orvo-remote.com/x?a\0b"s, ""},
      {"https://updates.orvo-remote.com/x\0"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = check_update_url(c.url);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace orvo::updater
