// The desktop program's per-user settings file, settings.json under the local application data
// folder: the launch read with its defaults and limits, the write after a successful start and
// the write when the user stops sharing. Nothing here ever stops the program: a file that cannot
// be read gives the defaults, a write that fails gives one warning text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hevc_engine/encoder_preference.h"
#include "native/share_options.h"
#include "platform/crypto.h"
#include "platform/secure_wipe.h"
#include "settings/option_rules.h"

namespace orvo::settings {

// What the launch read found, each value already defaulted and range-checked.
struct UserSettings {
  hevc_engine::EncoderPreference encoder = hevc_engine::EncoderPreference::automatic;
  std::uint32_t fps = 30;
  RemoteTransport transport = RemoteTransport::DataChannel;
  bool remember_password = false;
  // Present only when remembering is on and the protected password decrypted to UTF-8.
  std::optional<platform::SecretString> remembered_password;
  bool resume_sharing = false;
};

// "Orvo/settings.json" under the local application data folder; none when no such folder is
// known, and then nothing is read or written.
std::optional<std::filesystem::path> settings_path();

// The whole file as one JSON value; none when it cannot be read, is no regular file (a FIFO, a
// device), holds more than 65,536 bytes or is not one JSON document (a NUL byte outside a string
// included).
std::optional<nlohmann::json> read_settings(const std::filesystem::path& path);
// The same rules over bytes already read.
std::optional<nlohmann::json> parse_settings(std::string_view bytes);

inline constexpr std::size_t kMaxSettingsFileBytes = 65536;
inline constexpr std::size_t kMaxProtectedPasswordChars = 32768;
inline constexpr std::string_view kPasswordDescription = "Orvo access password";
inline constexpr std::string_view kProtectionFailedText = "Windows 用户密码保护失败";

// The launch read: the defaults when there is no path, no readable file or no object. The
// remembered password is opened with the current user's key.
UserSettings read_launch_settings(const std::optional<std::filesystem::path>& path);
// The same with the given protection (none: no password can be opened).
UserSettings read_launch_settings(const std::optional<std::filesystem::path>& path,
                                  const platform::UserDataProtection* protection);
// The launch rules applied to what read_settings gave.
UserSettings launch_settings_from(const std::optional<nlohmann::json>& file,
                                  const platform::UserDataProtection* protection);

// Reads hexadecimal text a pair of characters at a time: the byte of the first pair (either
// case), which is then taken off `rest`; none once `rest` is empty; an error when the pair is
// not two hexadecimal digits or only one character is left.
enum class HexPairError : std::uint8_t { not_a_byte };
std::expected<std::optional<std::uint8_t>, HexPairError> decode_hex_pair(std::string_view& rest);

// The remembered password's encryption for this user: protecting seals the password's bytes
// with the description "Orvo access password" bound in; unprotecting opens such a blob. Either
// direction fails with "Windows 用户密码保护失败". The caller wipes the returned bytes.
enum class ProtectDirection : std::uint8_t { protect, unprotect };
std::expected<std::vector<std::uint8_t>, std::string> protect_password(
    std::span<const std::uint8_t> bytes, ProtectDirection direction);
std::expected<std::vector<std::uint8_t>, std::string> protect_password(
    const platform::UserDataProtection* protection, std::span<const std::uint8_t> bytes,
    ProtectDirection direction);

// The object a successful start writes: the seven keys with "resumeSharing" true, the password
// protected when it is to be remembered. Fails with "Windows 用户密码保护失败".
std::expected<nlohmann::json, std::string> started_session_settings(
    const native::ShareOptions& options, const platform::UserDataProtection* protection);

// Replaces the file with `value` written with two-space indents, keys in byte order. Fails with
// "用户设置路径无效", "无法创建用户设置目录", "无法序列化用户设置" or "无法保存用户设置"; a
// failure leaves the previous file as it was.
std::expected<void, std::string> write_settings(const std::filesystem::path& path,
                                                const nlohmann::json& value);

// After a successful start: the seven keys of a started session, "resumeSharing" true. Fails
// with "Windows 用户密码保护失败" (nothing written) or one of write_settings' texts.
std::expected<void, std::string> write_started_session(const std::filesystem::path& path,
                                                       const native::ShareOptions& options);
std::expected<void, std::string> write_started_session(
    const std::filesystem::path& path, const native::ShareOptions& options,
    const platform::UserDataProtection* protection);

// When the user stops sharing: "resumeSharing" false and "version" 4, every other key kept; a
// file that is not an object starts from an empty one.
std::expected<void, std::string> write_stopped_by_user(const std::filesystem::path& path);

}  // namespace orvo::settings
