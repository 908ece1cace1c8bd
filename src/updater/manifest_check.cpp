#include "updater/manifest_check.h"

#include <algorithm>
#include <vector>

#include "json/strict_reader.h"
#include "text/utf8.h"
#include "updater/update_fetch.h"

namespace orvo::updater {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMaxDisplayVersionChars = 100;
constexpr std::size_t kMaxNotesChars = 2000;

struct InstallerInfo {
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct UpdateManifest {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string platform;
  std::string channel;
  std::string variant;
  std::string version;
  std::optional<std::string> display_version;
  std::optional<std::string> notes;
  InstallerInfo installer;
};

constexpr json::Field kInstallerFields[] = {{"url"}, {"sha256"}, {"bytes"}};
constexpr json::Field kManifestFields[] = {
    {"schemaVersion"},
    {"product"},
    {"platform"},
    {"channel"},
    {"variant"},
    {"version"},
    {"displayVersion", json::Presence::optional},
    {"notes", json::Presence::optional},
    {"installer"},
};

// The manifest and its installer entry are objects; members we do not know are left for
// later versions of the format.
std::expected<json::Record, std::string> open_object(const json::Node& node,
                                                     const json::RecordShape& shape) {
  if (node.kind() != json::Node::Kind::object)
    return std::unexpected(std::string(shape.name) + ": expected an object, found " +
                           node.describe());
  return json::Record::open(node, shape);
}

std::expected<InstallerInfo, std::string> read_installer(const json::Node& node) {
  static constexpr json::RecordShape kShape{.name = "struct InstallerInfo",
                                            .fields = kInstallerFields,
                                            .unknown = json::UnknownMembers::ignore};
  auto record = open_object(node, kShape);
  if (!record) return std::unexpected(record.error());
  InstallerInfo info;
  record->read("url", info.url).read("sha256", info.sha256).read("bytes", info.bytes);
  if (auto done = record->finish(); !done) return std::unexpected(done.error());
  return info;
}

std::expected<UpdateManifest, std::string> read_manifest(std::string_view text) {
  const auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  static constexpr json::RecordShape kShape{.name = "struct UpdateManifest",
                                            .fields = kManifestFields,
                                            .unknown = json::UnknownMembers::ignore};
  auto record = open_object(*node, kShape);
  if (!record) return std::unexpected(record.error());
  UpdateManifest m;
  record->read("schemaVersion", m.schema_version)
      .read("product", m.product)
      .read("platform", m.platform)
      .read("channel", m.channel)
      .read("variant", m.variant)
      .read("version", m.version)
      .read("displayVersion", m.display_version)
      .read("notes", m.notes)
      .read("installer", m.installer, read_installer);
  if (auto done = record->finish(); !done) return std::unexpected(done.error());
  return m;
}

}  // namespace

std::optional<std::array<std::uint16_t, 4>> parse_update_version(std::string_view text) {
  std::array<std::uint16_t, 4> numbers{};
  std::size_t index = 0;
  while (true) {
    if (index == numbers.size()) return std::nullopt;
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65'535) return std::nullopt;
    }
    numbers[index++] = static_cast<std::uint16_t>(value);
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

std::expected<void, std::string> check_sha256_text(std::string_view text) {
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (text.size() != 64 || !std::ranges::all_of(text, is_hex))
    return std::unexpected(std::string("安装包 SHA-256 无效"));
  return {};
}

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text || text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> cut_display_version(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return text::truncate_chars(*text, kMaxDisplayVersionChars);
}

std::expected<std::optional<PendingUpdate>, std::string> read_update_manifest(
    std::string_view body, std::string_view current_version) {
  if (body.size() > kMaxManifestBytes) return std::unexpected(std::string("更新清单过大，已拒绝"));
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());

  const auto manifest = read_manifest(body);
  if (!manifest) return std::unexpected("更新清单格式无效: " + manifest.error());
  const UpdateManifest& m = *manifest;

  if (m.schema_version != 1 || m.product != "Orvo" || m.platform != "windows-x64" ||
      m.channel != kUpdateChannel || m.variant != kUpdateVariant) {
    return std::unexpected(std::string("更新清单的格式版本、产品、平台、渠道或构建分支不匹配"));
  }
  const auto current = parse_update_version(current_version);
  if (!current) return std::unexpected(std::string("本地版本号无效，无法安全比较版本"));
  const auto offered = parse_update_version(m.version);
  if (!offered) return std::unexpected(std::string("更新清单版本号无效"));
  // Not newer: the installer entry is none of our business then.
  if (*offered <= *current) return std::optional<PendingUpdate>();

  if (auto url = check_update_url(m.installer.url); !url) return std::unexpected(url.error());
  if (auto digest = check_sha256_text(m.installer.sha256); !digest)
    return std::unexpected(digest.error());
  if (m.installer.bytes < 1 || m.installer.bytes > kMaxInstallerBytes) {
    return std::unexpected(std::string("更新清单中的安装包大小无效 (必须在 1 字节至 2 GiB 之间)"));
  }

  std::string display_version = "v" + m.version;
  if (non_blank_text(m.display_version)) display_version = *cut_display_version(m.display_version);

  return PendingUpdate{
      .version = m.version,
      .display_version = std::move(display_version),
      .notes = text::truncate_chars(m.notes.value_or(std::string()), kMaxNotesChars),
      .installer_url = m.installer.url,
      .sha256 = m.installer.sha256,
      .bytes = m.installer.bytes,
  };
}

std::expected<std::optional<PendingUpdate>, std::string> check_for_update(
    std::string_view manifest_url, const UpdateTransport& transport) {
  auto response = fetch_from_update_server(manifest_url, transport);
  if (!response) return std::unexpected(std::move(response.error().message));

  // One byte past the limit tells a manifest that is too large from one that fits exactly.
  std::string body(kMaxManifestBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    const auto read = response->read(
        std::span(reinterpret_cast<std::uint8_t*>(body.data()) + filled, body.size() - filled));
    if (!read) return std::unexpected("读取更新清单失败: " + read.error());
    if (*read == 0) break;
    filled += *read;
  }
  body.resize(filled);
  return read_update_manifest(body);
}

}  // namespace orvo::updater
