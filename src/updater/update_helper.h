// The hand-off of a verified installer to the apply script: the plan file, the script, and the
// start of the script with the wait until it reports that it is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "updater/update_state.h"

namespace orvo::updater {

// plan.json, its keys in this order.
struct UpdatePlan {
  std::uint32_t parent_pid = 0;
  std::string installer;
  std::string install_dir;
  std::string app_exe;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string version;
  std::string ready_file;
  std::string log_file;
  std::string result_file;
};

// The path's text, or "更新路径包含不支持的字符" when it is not valid UTF-8 or holds a double
// quote, a carriage return or a line feed.
std::expected<std::string, std::string> plan_path_text(const std::filesystem::path& path);

// plan.json's bytes: UTF-8 without byte order mark, two-space indentation, one key per line,
// no line feed after the closing brace.
std::string plan_json_text(const UpdatePlan& plan);

// How start_update_helper waits for the ready file.
struct HelperWait {
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds ready_limit{15000};
};

// Writes apply-update.ps1 and plan.json (each 0600, replaced whole) into the cache folder,
// starts the script and waits
// until it has written its ready file. Success means the script runs on and waits for this
// program to exit. PowerShell is $SystemRoot/System32/WindowsPowerShell/v1.0/powershell.exe;
// a SystemRoot that is unset or not absolute is refused rather than resolved against the
// current folder.
std::expected<void, std::string> start_update_helper(const std::filesystem::path& cache_dir,
                                                     const UpdatePlan& plan);
std::expected<void, std::string> start_update_helper(const std::filesystem::path& cache_dir,
                                                     const UpdatePlan& plan,
                                                     const HelperWait& wait);

// Where the install's files are; every path is absolute.
struct HandOffPaths {
  std::filesystem::path cache_dir;
  std::filesystem::path install_dir;
  std::filesystem::path app_exe;
  std::filesystem::path installer;  // the verified installer.exe in the cache folder
  std::filesystem::path updates_dir;
};

// The last step of an install: builds the plan (this process's id, the paths' texts, the
// pending update's digest, size and version) and runs start_update_helper with it.
std::expected<void, std::string> hand_off_to_apply_script(const HandOffPaths& paths,
                                                          const PendingUpdate& update);
std::expected<void, std::string> hand_off_to_apply_script(const HandOffPaths& paths,
                                                          const PendingUpdate& update,
                                                          const HelperWait& wait);

}  // namespace orvo::updater
