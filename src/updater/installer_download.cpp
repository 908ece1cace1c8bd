#include "updater/installer_download.h"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/user_folders.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "updater/update_fetch.h"
#include "updater/update_helper.h"

namespace orvo::updater {
namespace {

constexpr std::size_t kDownloadBufferBytes = 65'536;
constexpr auto kProgressInterval = std::chrono::milliseconds(150);

std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (std::size_t i = 16; i-- > 0; value >>= 4)
    text[i] = kDigits[value & 0xF];
  return text;
}

// An optional "+" and at least one ASCII digit, no greater than the largest 64-bit value.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The body into the file and the digest, through one buffer.
std::expected<void, std::string> stream_body(UpdaterStatus& status, const PendingUpdate& update,
                                             UpdateResponse& response, platform::OutputFile& file) {
  platform::Sha256 digest;
  std::uint64_t received = 0;
  auto clock = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buffer(kDownloadBufferBytes);
  while (true) {
    const auto read = response.read(buffer);
    if (!read) return std::unexpected("下载安装包时网络中断: " + read.error());
    if (*read == 0) break;
    received += *read;
    if (received > update.bytes)
      return std::unexpected(std::string("安装包超出清单大小，已中止下载"));
    const std::span<const std::uint8_t> chunk(buffer.data(), *read);
    if (auto written = file.write_all(chunk); !written)
      return std::unexpected("写入安装包失败: " + written.error());
    digest.update(chunk);
    const auto now = std::chrono::steady_clock::now();
    if (now - clock > kProgressInterval) {
      status.set_state(Downloading{update.bytes, update.display_version, received}, false);
      clock = now;
    }
  }
  if (received != update.bytes)
    return std::unexpected(std::string("安装包下载不完整，大小校验失败"));
  const platform::Sha256Digest sum = digest.finish();
  if (!text::equals_ignoring_ascii_case(platform::hex_lower(sum), update.sha256))
    return std::unexpected(std::string("安装包 SHA-256 校验失败，已拒绝安装"));
  status.set_state(Downloading{update.bytes, update.display_version, update.bytes}, false);
  return {};
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// A new file in the install folder, closed and deleted again: the installer must be able to
// write there.
std::expected<void, std::string> probe_writable(const std::filesystem::path& install_dir) {
  const auto probe = install_dir / (".update-write-probe-" + hex16(random_u64()));
  if (auto file = platform::OutputFile::create_private(probe); !file)
    return std::unexpected(
        std::string("当前安装目录不可写，请手动运行安装包或换用当前用户的安装目录"));
  if (std::error_code error; !std::filesystem::remove(probe, error))
    return std::unexpected(std::string("无法清理安装目录的写入检查文件"));
  return {};
}

}  // namespace

std::expected<void, std::string> check_content_length(std::span<const std::string_view> values,
                                                      std::uint64_t manifest_bytes) {
  if (values.empty()) return {};
  // Several fields could frame the body differently from what we would check.
  const auto length = values.size() == 1 ? parse_content_length(values.front()) : std::nullopt;
  if (!length) return std::unexpected(std::string("服务器安装包大小无效"));
  if (*length != manifest_bytes)
    return std::unexpected(std::string("服务器安装包大小与清单不一致"));
  return {};
}

std::expected<std::filesystem::path, std::string> updates_dir() {
  const auto base = platform::local_app_data_dir();
  if (!base) return std::unexpected(std::string("无法定位本地更新目录"));
  return *base / "Orvo" / "updates";
}

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  if (const auto source = platform::system_random(); source && source->fill(bytes)) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes)
      value = (value << 8) | byte;
    return value;
  }
  // getrandom does not fail on a working system; should it, the library's source still gives
  // names that a second attempt will not repeat.
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
           0x9E3779B97F4A7C15ULL;
  }
}

std::expected<void, std::string> download_installer(UpdaterStatus& status,
                                                    const PendingUpdate& update,
                                                    const std::filesystem::path& part_file,
                                                    const UpdateTransport& transport) {
  auto response = fetch_from_update_server(update.installer_url, transport);
  if (!response) {
    if (response.error().invalid_content_length)
      return std::unexpected(std::string("服务器安装包大小无效"));
    return std::unexpected(std::move(response.error().message));
  }

  if (auto length = check_content_length(response->header_values("Content-Length"), update.bytes);
      !length)
    return std::unexpected(std::move(length.error()));

  // The owner's alone from its creation on: renamed, it is the installer the script will run.
  auto file = platform::OutputFile::create_private(part_file);
  if (!file) return std::unexpected("创建临时安装包失败: " + file.error());

  auto result = stream_body(status, update, *response, *file);
  if (result) {
    auto saved = file->flush_to_disk();
    if (saved) saved = file->close();
    if (!saved) result = std::unexpected("保存安装包失败: " + saved.error());
  }
  if (!result) {
    (void)file->close();
    std::error_code ignored;
    std::filesystem::remove(part_file, ignored);
  }
  return result;
}

std::expected<void, std::string> install_update(UpdaterStatus& status, const PendingUpdate& update,
                                                const UpdateTransport& transport) {
  const auto exe = platform::current_executable_path();
  if (!exe) return std::unexpected("无法定位当前程序: " + text::to_valid_utf8(exe.error()));
  const std::filesystem::path install_dir = exe->parent_path();
  if (install_dir.empty() || !exe->has_filename())
    return std::unexpected(std::string("当前安装目录无效"));

  if (exe->filename().native() != "Orvo.exe" || !is_file(install_dir / "runtime/node.exe") ||
      !is_file(install_dir / "host-agent/launch.js")) {
    return std::unexpected(
        std::string("当前不是完整的 Orvo 发布目录，请先安装支持在线更新的完整安装包"));
  }
  if (auto writable = probe_writable(install_dir); !writable)
    return std::unexpected(writable.error());

  const auto updates = updates_dir();
  if (!updates) return std::unexpected(updates.error());
  const auto cache_dir = *updates / (update.version + "-" + hex16(random_u64()));
  // The updates folders are 0700 however permissive the umask: nobody else may plant or swap
  // files in them before the script runs.
  if (auto created = platform::create_private_directories(cache_dir); !created)
    return std::unexpected("无法创建更新缓存: " + created.error());

  const auto part_file = cache_dir / "installer.exe.part";
  if (auto downloaded = download_installer(status, update, part_file, transport); !downloaded)
    return std::unexpected(downloaded.error());

  const auto installer = cache_dir / "installer.exe";
  std::error_code error;
  std::filesystem::rename(part_file, installer, error);
  if (error) return std::unexpected("保存安装包失败: " + text::to_valid_utf8(error.message()));

  return hand_off_to_apply_script(HandOffPaths{.cache_dir = cache_dir,
                                               .install_dir = install_dir,
                                               .app_exe = *exe,
                                               .installer = installer,
                                               .updates_dir = *updates},
                                  update);
}

}  // namespace orvo::updater
