#include "settings/user_settings.h"

#include <exception>

#include "json/json_writer.h"
#include "json/value_reader.h"
#include "platform/files.h"
#include "platform/secure_wipe.h"
#include "platform/user_folders.h"
#include "text/utf8.h"

namespace orvo::settings {
namespace {

constexpr int kSettingsVersion = 4;
constexpr std::uint64_t kMaxFps = 60;

// Wipes a secret held in a vector however the scope is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  ~WipeOnExit() { platform::secure_wipe(bytes_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::uint8_t>& bytes_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_json_true(const nlohmann::json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The remembered password behind "protectedPassword", or none for any fault on the way.
std::optional<platform::SecretString> remembered_password(
    const nlohmann::json* value, const platform::UserDataProtection* protection) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& hex = value->get_ref<const std::string&>();
  if (hex.size() % 2 != 0 || hex.size() > kMaxProtectedPasswordChars) return std::nullopt;
  std::vector<std::uint8_t> blob;
  WipeOnExit wipe_blob(blob);
  blob.reserve(hex.size() / 2);
  std::string_view rest = hex;
  for (;;) {
    const auto pair = decode_hex_pair(rest);
    if (!pair) return std::nullopt;
    if (!*pair) break;
    blob.push_back(**pair);
  }
  auto opened = protect_password(protection, blob, ProtectDirection::unprotect);
  if (!opened) return std::nullopt;
  WipeOnExit wipe_opened(*opened);
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return std::optional<platform::SecretString>(std::in_place, text);
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
  auto folder = platform::local_app_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "Orvo" / "settings.json";
}

std::optional<nlohmann::json> parse_settings(std::string_view bytes) {
  if (bytes.size() > kMaxSettingsFileBytes) return std::nullopt;
  auto value = json::parse_value(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<nlohmann::json> read_settings(const std::filesystem::path& path) {
  // One byte more than the limit tells a longer file apart without reading all of it. A FIFO
  // or a device in the file's place is never read: it could hold the start up for ever.
  auto bytes = platform::read_file_head(path, kMaxSettingsFileBytes + 1);
  if (!bytes) return std::nullopt;
  return parse_settings(*bytes);
}

std::expected<std::optional<std::uint8_t>, HexPairError> decode_hex_pair(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  if (rest.size() < 2) return std::unexpected(HexPairError::not_a_byte);
  const int high = hex_digit(rest[0]);
  const int low = hex_digit(rest[1]);
  if (high < 0 || low < 0) return std::unexpected(HexPairError::not_a_byte);
  rest.remove_prefix(2);
  return static_cast<std::uint8_t>(high << 4 | low);
}

std::expected<std::vector<std::uint8_t>, std::string> protect_password(
    const platform::UserDataProtection* protection, std::span<const std::uint8_t> bytes,
    ProtectDirection direction) {
  if (protection == nullptr) return std::unexpected(std::string(kProtectionFailedText));
  auto result = direction == ProtectDirection::protect
                    ? protection->protect(bytes, kPasswordDescription)
                    : protection->unprotect(bytes, kPasswordDescription);
  // The user sees one text; the cause (no key, another user's key, a damaged blob) is the
  // stand-in's detail and would only say which file holds the key.
  if (!result) return std::unexpected(std::string(kProtectionFailedText));
  return std::move(*result);
}

std::expected<std::vector<std::uint8_t>, std::string> protect_password(
    std::span<const std::uint8_t> bytes, ProtectDirection direction) {
  const auto protection = platform::UserDataProtection::for_current_user();
  return protect_password(protection ? &*protection : nullptr, bytes, direction);
}

UserSettings launch_settings_from(const std::optional<nlohmann::json>& file,
                                  const platform::UserDataProtection* protection) {
  UserSettings settings;
  if (!file || !file->is_object()) return settings;
  const nlohmann::json& object = *file;

  if (const auto* encoder = member(object, "encoder"); encoder && encoder->is_string()) {
    if (auto parsed = hevc_engine::parse_encoder_preference(encoder->get_ref<const std::string&>()))
      settings.encoder = *parsed;
  }
  // Only a non-negative integer counts: 30.0, -5 and "30" are not frame rates here.
  if (const auto* fps = member(object, "fps"); fps && fps->is_number_unsigned()) {
    const auto value = fps->get<std::uint64_t>();
    if (value >= 1 && value <= kMaxFps) settings.fps = static_cast<std::uint32_t>(value);
  }
  if (const auto* transport = member(object, "transport"); transport && transport->is_string()) {
    if (auto parsed = parse_remote_transport(transport->get_ref<const std::string&>()))
      settings.transport = *parsed;
  }
  settings.remember_password = is_json_true(member(object, "rememberPassword"));
  if (settings.remember_password)
    settings.remembered_password =
        remembered_password(member(object, "protectedPassword"), protection);
  settings.resume_sharing = is_json_true(member(object, "resumeSharing"));
  return settings;
}

UserSettings read_launch_settings(const std::optional<std::filesystem::path>& path,
                                  const platform::UserDataProtection* protection) {
  if (!path) return UserSettings{};
  return launch_settings_from(read_settings(*path), protection);
}

UserSettings read_launch_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return UserSettings{};
  const auto protection = platform::UserDataProtection::for_current_user();
  return read_launch_settings(path, protection ? &*protection : nullptr);
}

std::expected<void, std::string> write_settings(const std::filesystem::path& path,
                                                const nlohmann::json& value) {
  const auto folder = path.parent_path();
  if (folder.empty() || !path.has_filename())
    return std::unexpected(std::string("用户设置路径无效"));
  if (!platform::create_private_directories(folder))
    return std::unexpected(std::string("无法创建用户设置目录"));
  std::string bytes;
  try {
    bytes = json::write_indented(value);
  } catch (const std::exception&) {
    return std::unexpected(std::string("无法序列化用户设置"));
  }
  // Never written in place: a crash or a full disk half-way would leave a cut file, which the
  // next launch reads as defaults and the next stop turns into a two-key object, losing the
  // remembered password and choices. The new bytes reach the disk beside it first.
  if (!platform::replace_file_atomically(path, bytes))
    return std::unexpected(std::string("无法保存用户设置"));
  return {};
}

std::expected<nlohmann::json, std::string> started_session_settings(
    const native::ShareOptions& options, const platform::UserDataProtection* protection) {
  nlohmann::json protected_password = nullptr;
  if (options.remember_password) {
    const std::span password(reinterpret_cast<const std::uint8_t*>(options.password.data()),
                             options.password.size());
    auto blob = protect_password(protection, password, ProtectDirection::protect);
    if (!blob) return std::unexpected(blob.error());
    protected_password = platform::hex_lower(*blob);
  }
  nlohmann::json value = nlohmann::json::object();
  value["encoder"] = std::string(hevc_engine::encoder_preference_text(options.encoder));
  value["fps"] = options.fps;
  value["protectedPassword"] = std::move(protected_password);
  value["rememberPassword"] = options.remember_password;
  value["resumeSharing"] = true;
  value["transport"] = std::string(remote_transport_text(options.transport));
  value["version"] = kSettingsVersion;
  return value;
}

std::expected<void, std::string> write_started_session(
    const std::filesystem::path& path, const native::ShareOptions& options,
    const platform::UserDataProtection* protection) {
  auto value = started_session_settings(options, protection);
  if (!value) return std::unexpected(value.error());
  return write_settings(path, *value);
}

std::expected<void, std::string> write_started_session(const std::filesystem::path& path,
                                                       const native::ShareOptions& options) {
  const auto protection = platform::UserDataProtection::for_current_user();
  return write_started_session(path, options, protection ? &*protection : nullptr);
}

std::expected<void, std::string> write_stopped_by_user(const std::filesystem::path& path) {
  auto existing = read_settings(path);
  nlohmann::json value =
      existing && existing->is_object() ? std::move(*existing) : nlohmann::json::object();
  value["resumeSharing"] = false;
  value["version"] = kSettingsVersion;
  return write_settings(path, value);
}

}  // namespace orvo::settings
