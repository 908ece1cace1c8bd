// The manifest check: is there a newer build than this one, and which installer is it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updater/update_fetch.h"
#include "updater/update_state.h"

namespace orvo::updater {

// A manifest larger than this is refused.
inline constexpr std::size_t kMaxManifestBytes = 262'144;
// The largest installer a manifest may offer (2 GiB).
inline constexpr std::uint64_t kMaxInstallerBytes = 2'147'483'648;

// Fetches the manifest and judges it against this program's version: the newer version with
// what to install, nothing when none is newer, or the failure text the window shows.
std::expected<std::optional<PendingUpdate>, std::string> check_for_update(
    std::string_view manifest_url, const UpdateTransport& transport = UpdateTransport{});

// The steps after the fetch: the manifest's bytes as read (at most kMaxManifestBytes + 1),
// judged against `current_version`.
std::expected<std::optional<PendingUpdate>, std::string> read_update_manifest(
    std::string_view body, std::string_view current_version = kCurrentVersion);

// One to four dot-separated parts of ASCII digits, each at most 65,535; missing parts are 0.
std::optional<std::array<std::uint16_t, 4>> parse_update_version(std::string_view text);

// Exactly 64 hexadecimal digits of either case, else "安装包 SHA-256 无效".
std::expected<void, std::string> check_sha256_text(std::string_view text);

// The text when it holds anything but white space.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

// The first 100 characters.
std::optional<std::string> cut_display_version(const std::optional<std::string>& text);

}  // namespace orvo::updater
