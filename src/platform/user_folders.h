// Folders of the user and of the running program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvo::platform {

// The per-user folder for application data that stays on this machine: LOCALAPPDATA when it
// is set, else $XDG_DATA_HOME, else ~/.local/share. None when no such variable is set (an
// empty value counts as unset).
std::optional<std::filesystem::path> local_app_data_dir();

// The full path of the running executable, or the system's error text.
std::expected<std::filesystem::path, std::string> current_executable_path();

}  // namespace orvo::platform
