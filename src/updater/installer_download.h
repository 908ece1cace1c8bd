// The first half of an install: the checks of the running installation, a fresh cache folder,
// and the download of the installer with its size and digest checks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "updater/update_fetch.h"
#include "updater/update_state.h"

namespace orvo::updater {

// <local application data>/Orvo/updates, or "无法定位本地更新目录". Not created here.
std::expected<std::filesystem::path, std::string> updates_dir();

// A random value from the system's random source, for unique probe and cache folder names.
std::uint64_t random_u64();

// The installer response's Content-Length: none, or exactly one field of an optional "+" and
// ASCII digits whose value is the manifest's size; else "服务器安装包大小无效" or
// "服务器安装包大小与清单不一致".
std::expected<void, std::string> check_content_length(std::span<const std::string_view> values,
                                                      std::uint64_t manifest_bytes);

// Downloads the pending update's installer into `part_file` (created new, 0600),
// publishing progress as Downloading at most every 150 ms. Succeeds only when the body has
// exactly the manifest's size and digest; the file is on the disk then. On failure the part
// file is gone again (when this call created it).
std::expected<void, std::string> download_installer(
    UpdaterStatus& status, const PendingUpdate& update, const std::filesystem::path& part_file,
    const UpdateTransport& transport = UpdateTransport{});

// Checks that the running program is a complete, writable installation, downloads and
// verifies the installer into a new cache folder and hands it to the apply script. Success
// means the script runs and waits for this program to exit. The folders it creates are the
// owner's alone (0700) and so are its files (0600), whatever the umask: another local user
// must not be able to swap the installer or the script before PowerShell runs it.
std::expected<void, std::string> install_update(
    UpdaterStatus& status, const PendingUpdate& update,
    const UpdateTransport& transport = UpdateTransport{});

}  // namespace orvo::updater
