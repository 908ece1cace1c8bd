#include "settings/user_settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "platform/files.h"
#include "support/file_checks.h"
#include "support/programs.h"

namespace orvo::settings {
namespace {

namespace fs = std::filesystem;
using hevc_engine::EncoderPreference;
using Json = nlohmann::json;
using testing::FileSizeLimit;
using testing::names_in;

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  ScopedEnvironment& set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old ? old : ""});
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    return *this;
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->present)
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        ::unsetenv(it->name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name;
    bool present;
    std::string value;
  };
  std::vector<Saved> saved_;
};

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::write_file_bytes(path, text));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

constexpr std::string_view kDefaultStartBytes =
    "{\n"
    "  \"encoder\": \"auto\",\n"
    "  \"fps\": 30,\n"
    "  \"protectedPassword\": null,\n"
    "  \"rememberPassword\": false,\n"
    "  \"resumeSharing\": true,\n"
    "  \"transport\": \"datachannel\",\n"
    "  \"version\": 4\n"
    "}";

class SettingsFile : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "profile" / "Orvo" / "settings.json"; }
  // The hexadecimal text of a blob of this user's key.
  std::string protected_hex(std::string_view password) const {
    auto blob = protection_.protect(bytes_of(password), kPasswordDescription);
    EXPECT_TRUE(blob);
    return platform::hex_lower(*blob);
  }
  UserSettings read_with(const Json& value) {
    write_text(path(), orvo::json::write_indented(value));
    return read_launch_settings(path(), &protection_);
  }

  testing::TempDir dir_;
  platform::UserDataProtection protection_{dir_.path() / "keys" / "mine"};
  platform::UserDataProtection other_user_{dir_.path() / "keys" / "theirs"};
};

TEST_F(SettingsFile, AStartWithDefaultOptionsWritesExactlyTheSevenKeys) {
  ASSERT_FALSE(fs::exists(path().parent_path()));
  const native::ShareOptions options;
  ASSERT_TRUE(write_started_session(path(), options, &protection_));
  EXPECT_EQ(testing::read_file(path()), kDefaultStartBytes);
  // Remember off needs no key at all.
  EXPECT_FALSE(fs::exists(protection_.key_file()));
  // The folder made for the file is the user's alone, like the file.
  struct stat status {};
  ASSERT_EQ(::stat(path().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SettingsFile, AStartedSessionReadsBackAtTheNextLaunch) {
  native::ShareOptions options;
  options.password = "密码 secret ✓";
  options.fps = 45;
  options.encoder = EncoderPreference::intel;
  options.transport = RemoteTransport::FrpInProcess;
  options.remember_password = true;
  ASSERT_TRUE(write_started_session(path(), options, &protection_));

  const auto stored = read_settings(path());
  ASSERT_TRUE(stored && stored->is_object());
  EXPECT_EQ(stored->size(), 7u);
  const std::string hex = (*stored)["protectedPassword"].get<std::string>();
  EXPECT_EQ(hex.size(), 2 * (12 + options.password.size() + 16));
  EXPECT_TRUE(std::ranges::all_of(
      hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(hex.find(platform::hex_lower(bytes_of("secret"))), std::string::npos);

  const UserSettings read = read_launch_settings(path(), &protection_);
  EXPECT_EQ(read.encoder, EncoderPreference::intel);
  EXPECT_EQ(read.fps, 45u);
  EXPECT_EQ(read.transport, RemoteTransport::FrpInProcess);
  EXPECT_TRUE(read.remember_password);
  EXPECT_EQ(read.remembered_password, options.password);
  EXPECT_TRUE(read.resume_sharing);

  // Remembering switched off erases the remembered password from the file.
  options.remember_password = false;
  ASSERT_TRUE(write_started_session(path(), options, &protection_));
  EXPECT_TRUE((*read_settings(path()))["protectedPassword"].is_null());
  EXPECT_EQ(read_launch_settings(path(), &protection_).remembered_password, std::nullopt);
}

TEST_F(SettingsFile, TheDefaultsApplyWithoutAPathOrAFile) {
  const UserSettings defaults;
  const auto check = [&](const UserSettings& read) {
    EXPECT_EQ(read.encoder, EncoderPreference::automatic);
    EXPECT_EQ(read.fps, 30u);
    EXPECT_EQ(read.transport, RemoteTransport::DataChannel);
    EXPECT_FALSE(read.remember_password);
    EXPECT_EQ(read.remembered_password, std::nullopt);
    EXPECT_FALSE(read.resume_sharing);
  };
  check(read_launch_settings(std::nullopt, &protection_));
  check(read_launch_settings(path(), &protection_));
  fs::create_directories(path());  // a folder where the file should be
  check(read_launch_settings(path(), &protection_));
  EXPECT_EQ(read_settings(path()), std::nullopt);
}

TEST_F(SettingsFile, TheSizeLimitReadsExactly65536Bytes) {
  const std::string body = R"({"fps": 45, "resumeSharing": true})";
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    std::string text = body;
    text.append(size - text.size(), ' ');
    write_text(path(), text);
    const UserSettings read = read_launch_settings(path(), &protection_);
    const bool used = size <= 65536;
    EXPECT_EQ(read.fps, used ? 45u : 30u);
    EXPECT_EQ(read.resume_sharing, used);
    EXPECT_EQ(read_settings(path()).has_value(), used);
  }
}

TEST_F(SettingsFile, DocumentsThatAreNotAnObjectGiveTheDefaults) {
  for (const char* text : {"", "{", R"({"fps": 45)", "fps: 45", "[{\"fps\": 45}]", "45", "null",
                           "\"{\\\"fps\\\": 45}\"", R"({"fps": 45} {"fps": 46})"}) {
    SCOPED_TRACE(text);
    write_text(path(), text);
    const UserSettings read = read_launch_settings(path(), &protection_);
    EXPECT_EQ(read.fps, 30u);
    EXPECT_FALSE(read.resume_sharing);
  }
}

// The JSON library stops at a NUL byte, so a file of a document, a NUL and anything after it
// once read as that document: resuming sharing at 45 frames per second here.
TEST_F(SettingsFile, ANulByteOutsideAStringMakesTheFileNoDocument) {
  using namespace std::string_literals;
  for (const std::string& text :
       {"{\"resumeSharing\":true,\"fps\":45}\0garbage"s, "{\"resumeSharing\":true,\"fps\":45}\0"s,
        "{\"resumeSharing\":true,\"fps\":4\0"
        "5}"s,
        "{\"resumeSharing\":true,\"fps\":45,\"x\":\"\0\"}"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    write_text(path(), text);
    EXPECT_EQ(read_settings(path()), std::nullopt);
    const UserSettings read = read_launch_settings(path(), &protection_);
    EXPECT_EQ(read.fps, 30u);
    EXPECT_FALSE(read.resume_sharing);
  }
  // Escaped in a string it is a character like any other.
  write_text(path(), R"({"resumeSharing":true,"fps":45,"note":"a\u0000b"})");
  EXPECT_TRUE(read_launch_settings(path(), &protection_).resume_sharing);
}

// A FIFO where the settings file or the user's key should be would hold the start up for ever
// (with the single-instance name held, so every later launch would say it runs already). Only
// regular files are read; the start goes on with the defaults.
TEST_F(SettingsFile, AFifoInPlaceOfTheFileOrTheKeyGivesTheDefaultsAtOnce) {
  fs::create_directories(path().parent_path());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  UserSettings read;
  read.fps = 0;
  EXPECT_TRUE(testing::finishes_beside_fifo(
      path(), [&] { read = read_launch_settings(path(), &protection_); }));
  EXPECT_EQ(read.fps, 30u);
  EXPECT_FALSE(read.resume_sharing);
  // A user stop replaces the FIFO by a file (a rename, which never opens it for writing).
  EXPECT_TRUE(
      testing::finishes_beside_fifo(path(), [&] { EXPECT_TRUE(write_stopped_by_user(path())); }));
  EXPECT_EQ(testing::read_file(path()), "{\n  \"resumeSharing\": false,\n  \"version\": 4\n}");

  // The key: a remembered password that needs it is lost, the other keys still apply.
  const std::string hex = protected_hex("correct horse");
  fs::remove(protection_.key_file());
  ASSERT_EQ(::mkfifo(protection_.key_file().c_str(), 0600), 0);
  write_text(path(), orvo::json::write_indented(Json{{"rememberPassword", true},
                                                     {"protectedPassword", hex},
                                                     {"fps", 12},
                                                     {"resumeSharing", true}}));
  EXPECT_TRUE(testing::finishes_beside_fifo(
      protection_.key_file(), [&] { read = read_launch_settings(path(), &protection_); }));
  EXPECT_TRUE(read.remember_password);
  EXPECT_EQ(read.remembered_password, std::nullopt);
  EXPECT_EQ(read.fps, 12u);
  EXPECT_TRUE(read.resume_sharing);
  // Nor does a start that remembers the password write over it or hang on it.
  native::ShareOptions options;
  options.password = "correct horse";
  options.remember_password = true;
  std::expected<void, std::string> written;
  EXPECT_TRUE(testing::finishes_beside_fifo(protection_.key_file(), [&] {
    written = write_started_session(path(), options, &protection_);
  }));
  EXPECT_EQ(written, std::unexpected(std::string("Windows 用户密码保护失败")));
  EXPECT_TRUE(fs::is_fifo(protection_.key_file()));
}

TEST_F(SettingsFile, EachKeyIsReadOnlyInItsOwnFormAndRange) {
  struct Case {
    const char* name;
    Json value;
    EncoderPreference encoder = EncoderPreference::automatic;
    std::uint32_t fps = 30;
    RemoteTransport transport = RemoteTransport::DataChannel;
    bool remember = false;
    bool resume = false;
  };
  const Case cases[] = {
      {"fps 60", {{"fps", 60}}, EncoderPreference::automatic, 60},
      {"fps 1", {{"fps", 1}}, EncoderPreference::automatic, 1},
      {"fps 61", {{"fps", 61}}},
      {"fps 0", {{"fps", 0}}},
      {"fps 30.0", Json::parse(R"({"fps": 30.0})")},
      {"fps 45.0", Json::parse(R"({"fps": 45.0})")},
      {"fps -5", {{"fps", -5}}},
      {"fps \"30\"", {{"fps", "30"}}},
      {"fps \"45\"", {{"fps", "45"}}},
      {"fps true", {{"fps", true}}},
      {"fps huge", Json::parse(R"({"fps": 18446744073709551616})")},
      {"encoder nvidia", {{"encoder", "nvidia"}}, EncoderPreference::nvidia},
      {"encoder intel", {{"encoder", "intel"}}, EncoderPreference::intel},
      {"encoder Intel", {{"encoder", "Intel"}}},
      {"encoder 1", {{"encoder", 1}}},
      {"transport frp",
       {{"transport", "frp-inprocess"}},
       EncoderPreference::automatic,
       30,
       RemoteTransport::FrpInProcess},
      {"transport FRP", {{"transport", "FRP-inprocess"}}},
      {"transport 1", {{"transport", 1}}},
      {"remember true",
       {{"rememberPassword", true}},
       EncoderPreference::automatic,
       30,
       RemoteTransport::DataChannel,
       true},
      {"remember \"true\"", {{"rememberPassword", "true"}}},
      {"remember 1", {{"rememberPassword", 1}}},
      {"resume true",
       {{"resumeSharing", true}},
       EncoderPreference::automatic,
       30,
       RemoteTransport::DataChannel,
       false,
       true},
      {"resume \"true\"", {{"resumeSharing", "true"}}},
      {"resume 1", {{"resumeSharing", 1}}},
      {"resume null", {{"resumeSharing", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserSettings read = read_with(c.value);
    EXPECT_EQ(read.encoder, c.encoder);
    EXPECT_EQ(read.fps, c.fps);
    EXPECT_EQ(read.transport, c.transport);
    EXPECT_EQ(read.remember_password, c.remember);
    EXPECT_EQ(read.resume_sharing, c.resume);
    EXPECT_EQ(read.remembered_password, std::nullopt);
  }
}

TEST_F(SettingsFile, ADamagedProtectedPasswordLosesOnlyThePassword) {
  const std::string valid = protected_hex("correct horse");
  // 32,768 hexadecimal digits are 16,384 bytes of blob: nonce, tag and 16,356 password bytes.
  const std::string longest_password(16384 - 28, 'p');
  const std::string longest = protected_hex(longest_password);
  ASSERT_EQ(longest.size(), 32768u);
  const std::string too_long = protected_hex(longest_password + "p");
  ASSERT_EQ(too_long.size(), 32770u);
  auto other_blob = other_user_.protect(bytes_of("correct horse"), kPasswordDescription);
  ASSERT_TRUE(other_blob);
  auto not_utf8 = protection_.protect(bytes_of("ab\xff\xfe"), kPasswordDescription);
  ASSERT_TRUE(not_utf8);
  auto other_description = protection_.protect(bytes_of("correct horse"), "another purpose");
  ASSERT_TRUE(other_description);
  std::string bad_pair = valid;
  bad_pair.replace(10, 2, "g0");
  std::string signed_pair = valid;
  signed_pair.replace(0, 2, "+f");
  std::string altered = valid;
  altered[valid.size() - 1] = valid.back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    Json remember;
    Json protected_password;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"valid", true, valid, "correct horse"},
      {"upper case digits", true, upper(valid), "correct horse"},
      {"32,768 characters", true, longest, longest_password},
      {"32,770 characters", true, too_long, std::nullopt},
      {"odd length", true, valid + "0", std::nullopt},
      {"odd length cut", true, valid.substr(1), std::nullopt},
      {"a pair that is not hexadecimal", true, bad_pair, std::nullopt},
      {"a signed pair", true, signed_pair, std::nullopt},
      {"an altered blob", true, altered, std::nullopt},
      {"a cut blob", true, valid.substr(0, valid.size() - 2), std::nullopt},
      {"empty", true, "", std::nullopt},
      {"another user's key", true, platform::hex_lower(*other_blob), std::nullopt},
      {"another description", true, platform::hex_lower(*other_description), std::nullopt},
      {"not UTF-8 once decrypted", true, platform::hex_lower(*not_utf8), std::nullopt},
      {"not a string", true, 1234, std::nullopt},
      {"null", true, nullptr, std::nullopt},
      {"remember off", false, valid, std::nullopt},
      {"remember \"true\"", "true", valid, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserSettings read = read_with({{"rememberPassword", c.remember},
                                         {"protectedPassword", c.protected_password},
                                         {"fps", 12},
                                         {"encoder", "nvidia"},
                                         {"resumeSharing", true}});
    EXPECT_EQ(read.remembered_password, c.password);
    EXPECT_EQ(read.remember_password, c.remember == Json(true));
    // The other keys still apply.
    EXPECT_EQ(read.fps, 12u);
    EXPECT_EQ(read.encoder, EncoderPreference::nvidia);
    EXPECT_TRUE(read.resume_sharing);
  }
  // Without this user's key nothing opens, and the read makes no key.
  const platform::UserDataProtection nobody(dir_.path() / "keys" / "nobody");
  write_text(path(), orvo::json::write_indented(
                         Json{{"rememberPassword", true}, {"protectedPassword", valid}}));
  EXPECT_EQ(read_launch_settings(path(), &nobody).remembered_password, std::nullopt);
  EXPECT_EQ(read_launch_settings(path(), nullptr).remembered_password, std::nullopt);
  EXPECT_FALSE(fs::exists(nobody.key_file()));
}

TEST(HexPairs, EachPairIsOneByteInEitherCase) {
  struct Case {
    std::string_view text;
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", {}, true},
      {"00", {0x00}, true},
      {"fF", {0xFF}, true},
      {"Ab12", {0xAB, 0x12}, true},
      {"09af", {0x09, 0xAF}, true},
      {"0", {}, false},
      {"abc", {0xAB}, false},
      {"g0", {}, false},
      {"0g", {}, false},
      {" 0", {}, false},
      {"+f", {}, false},
      {"-1", {}, false},
      {"0x", {}, false},
      {std::string_view("00\0"
                        "0",
                        4),
       {0x00},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string_view rest = c.text;
    std::vector<std::uint8_t> bytes;
    bool valid = true;
    for (;;) {
      const auto pair = decode_hex_pair(rest);
      if (!pair) {
        valid = false;
        break;
      }
      if (!*pair) break;
      bytes.push_back(**pair);
    }
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST_F(SettingsFile, AUserStopKeepsOtherKeysAndClearsResume) {
  native::ShareOptions options;
  options.password = "remembered";
  options.remember_password = true;
  options.fps = 20;
  ASSERT_TRUE(write_started_session(path(), options, &protection_));
  auto stored = *read_settings(path());
  stored["extra"] = {{"nested", Json::array({1, "two"})}};
  write_text(path(), orvo::json::write_indented(stored));

  ASSERT_TRUE(write_stopped_by_user(path()));
  auto after = *read_settings(path());
  EXPECT_EQ(after["extra"], stored["extra"]);
  EXPECT_EQ(after["resumeSharing"], false);
  EXPECT_EQ(after["version"], 4);
  EXPECT_EQ(after["protectedPassword"], stored["protectedPassword"]);
  EXPECT_EQ(after.size(), 8u);
  const UserSettings read = read_launch_settings(path(), &protection_);
  EXPECT_FALSE(read.resume_sharing);
  EXPECT_EQ(read.remembered_password, "remembered");
  EXPECT_EQ(read.fps, 20u);
  // A start drops the extra key again.
  ASSERT_TRUE(write_started_session(path(), options, &protection_));
  EXPECT_FALSE(read_settings(path())->contains("extra"));
}

TEST_F(SettingsFile, AUserStopOnAFileThatIsNotAnObjectStartsAfresh) {
  const std::string expected = "{\n  \"resumeSharing\": false,\n  \"version\": 4\n}";
  for (const char* text : {"not json", "[1, 2]", "\"text\"", "{\"fps\": 45"}) {
    SCOPED_TRACE(text);
    write_text(path(), text);
    ASSERT_TRUE(write_stopped_by_user(path()));
    EXPECT_EQ(testing::read_file(path()), expected);
  }
  fs::remove_all(path().parent_path());
  ASSERT_TRUE(write_stopped_by_user(path()));
  EXPECT_EQ(testing::read_file(path()), expected);
}

TEST_F(SettingsFile, EachWriteFailureHasItsText) {
  testing::TempDir other;
  write_text(other.path() / "a-file", "x");
  fs::create_directories(other.path() / "folder" / "settings.json" / "child");
  struct Case {
    const char* name;
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {"no parent folder", "settings.json", "用户设置路径无效"},
      {"no file name", other.path() / "folder" / "", "用户设置路径无效"},
      {"a parent that is a file", other.path() / "a-file" / "Orvo" / "settings.json",
       "无法创建用户设置目录"},
      {"the parent itself is a file", other.path() / "a-file" / "settings.json",
       "无法创建用户设置目录"},
      {"the file is a folder", other.path() / "folder" / "settings.json", "无法保存用户设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_settings(c.path, Json{{"version", 4}}).error(), c.text);
    EXPECT_EQ(write_stopped_by_user(c.path).error(), c.text);
    EXPECT_EQ(write_started_session(c.path, native::ShareOptions{}, &protection_).error(), c.text);
  }
  EXPECT_FALSE(fs::exists("settings.json"));
  EXPECT_EQ(testing::read_file(other.path() / "a-file"), "x");
  EXPECT_TRUE(fs::is_directory(other.path() / "folder" / "settings.json" / "child"));
}

TEST_F(SettingsFile, AProtectionFailureWritesNothing) {
  write_text(path(), kDefaultStartBytes);
  write_text(dir_.path() / "keys" / "short", "too short for a key");
  const platform::UserDataProtection broken(dir_.path() / "keys" / "short");
  native::ShareOptions options;
  options.password = "secret password";
  options.remember_password = true;
  options.fps = 50;
  for (const platform::UserDataProtection* protection :
       {&broken, static_cast<decltype(&broken)>(nullptr)}) {
    EXPECT_EQ(write_started_session(path(), options, protection).error(),
              "Windows 用户密码保护失败");
    EXPECT_EQ(testing::read_file(path()), kDefaultStartBytes);
  }
  EXPECT_EQ(testing::read_file(dir_.path() / "keys" / "short"), "too short for a key");
  EXPECT_EQ(protect_password(&broken, bytes_of("x"), ProtectDirection::protect).error(),
            "Windows 用户密码保护失败");
  EXPECT_EQ(
      protect_password(&broken, std::vector<std::uint8_t>(40), ProtectDirection::unprotect).error(),
      "Windows 用户密码保护失败");
}

TEST_F(SettingsFile, AWriteThatFailsHalfWayLeavesThePreviousFileWhole) {
  native::ShareOptions options;
  options.password = "a password worth keeping";
  options.remember_password = true;
  options.fps = 24;
  ASSERT_TRUE(write_started_session(path(), options, &protection_));
  auto stored = *read_settings(path());
  stored["notes"] = std::string(3000, 'n');
  write_text(path(), orvo::json::write_indented(stored));
  const std::string before = testing::read_file(path());
  ASSERT_GT(before.size(), 3000u);
  {
    // The disk takes 1,000 bytes of the new file, then refuses the rest.
    FileSizeLimit limit(1000);
    EXPECT_EQ(write_stopped_by_user(path()).error(), "无法保存用户设置");
  }
  EXPECT_EQ(testing::read_file(path()), before);
  EXPECT_EQ(names_in(path().parent_path()), std::vector<std::string>{"settings.json"});
  const UserSettings read = read_launch_settings(path(), &protection_);
  EXPECT_EQ(read.remembered_password, options.password);
  EXPECT_TRUE(read.resume_sharing);
  EXPECT_EQ(read.fps, 24u);
}

TEST(SettingsLocation, TheFileAndKeyLiveUnderTheLocalApplicationDataFolder) {
  testing::TempDir dir;
  ScopedEnvironment environment;
  environment.set("LOCALAPPDATA", dir.path().c_str());
  const auto path = settings_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "Orvo" / "settings.json");

  native::ShareOptions options;
  options.password = "through the default key";
  options.remember_password = true;
  ASSERT_TRUE(write_started_session(*path, options));
  const fs::path key = dir.path() / "Orvo" / "user-data-key";
  struct stat status {};
  ASSERT_EQ(::stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(read_launch_settings(path).remembered_password, options.password);

  // Another user's profile (another key) opens nothing of it.
  testing::TempDir elsewhere;
  environment.set("LOCALAPPDATA", elsewhere.path().c_str());
  fs::create_directories(elsewhere.path() / "Orvo");
  fs::copy_file(*path, elsewhere.path() / "Orvo" / "settings.json");
  const UserSettings copied = read_launch_settings(settings_path());
  EXPECT_TRUE(copied.remember_password);
  EXPECT_EQ(copied.remembered_password, std::nullopt);
  EXPECT_TRUE(copied.resume_sharing);

  environment.set("LOCALAPPDATA", nullptr).set("XDG_DATA_HOME", nullptr).set("HOME", nullptr);
  EXPECT_EQ(settings_path(), std::nullopt);
  EXPECT_FALSE(read_launch_settings(settings_path()).resume_sharing);
  EXPECT_EQ(protect_password(bytes_of("x"), ProtectDirection::protect).error(),
            "Windows 用户密码保护失败");
}

}  // namespace
}  // namespace orvo::settings
