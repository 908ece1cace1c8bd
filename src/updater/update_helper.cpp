#include "updater/update_helper.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "json/json_writer.h"
#include "platform/files.h"
#include "platform/process.h"
#include "text/utf8.h"
#include "updater/apply_script.h"

namespace orvo::updater {
namespace {

constexpr std::string_view kUnsupportedPath = "更新路径包含不支持的字符";

// Windows' own PowerShell under SystemRoot. Without an absolute SystemRoot there is no safe
// place to take it from: a relative program path would run whatever sits in the current folder.
std::expected<std::filesystem::path, std::string> powershell_path() {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0' || !std::filesystem::path(root).is_absolute())
    return std::unexpected("SystemRoot 未设置或不是绝对路径");
  return std::filesystem::path(root) / "System32/WindowsPowerShell/v1.0/powershell.exe";
}

std::filesystem::path full_path(const std::filesystem::path& path) {
  std::error_code error;
  auto full = std::filesystem::absolute(path, error);
  return error ? path : full;
}

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path), error);
}

}  // namespace

std::expected<std::string, std::string> plan_path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!text::is_valid_utf8(text) || text.find_first_of("\"\r\n") != std::string::npos)
    return std::unexpected(std::string(kUnsupportedPath));
  return text;
}

std::string plan_json_text(const UpdatePlan& plan) {
  nlohmann::ordered_json record;
  record["parentPid"] = plan.parent_pid;
  record["installer"] = plan.installer;
  record["installDir"] = plan.install_dir;
  record["appExe"] = plan.app_exe;
  record["sha256"] = plan.sha256;
  record["bytes"] = plan.bytes;
  record["version"] = plan.version;
  record["readyFile"] = plan.ready_file;
  record["logFile"] = plan.log_file;
  record["resultFile"] = plan.result_file;
  return json::write_indented(record);
}

std::expected<void, std::string> start_update_helper(const std::filesystem::path& cache_dir,
                                                     const UpdatePlan& plan) {
  return start_update_helper(cache_dir, plan, HelperWait{});
}

std::expected<void, std::string> start_update_helper(const std::filesystem::path& cache_dir,
                                                     const UpdatePlan& plan,
                                                     const HelperWait& wait) {
  const std::filesystem::path script_path = full_path(cache_dir / "apply-update.ps1");
  const std::filesystem::path plan_path = full_path(cache_dir / "plan.json");
  // PowerShell runs the script and trusts the plan: both are the owner's alone (0600) whatever
  // the umask, and appear whole or not at all, replacing any file that stood there.
  if (auto written = platform::replace_file_atomically(script_path, apply_script_file_bytes());
      !written)
    return std::unexpected("写入升级助手失败: " + written.error());
  if (auto written = platform::replace_file_atomically(plan_path, plan_json_text(plan)); !written)
    return std::unexpected("写入升级计划失败: " + written.error());

  const auto program = powershell_path();
  if (!program) return std::unexpected("无法启动升级助手: " + program.error());
  const std::vector<std::string> arguments = {
      "-NoLogo",          "-NoProfile", "-NonInteractive", "-ExecutionPolicy",   "Bypass",
      "-WindowStyle",     "Hidden",     "-File",           script_path.native(), "-PlanPath",
      plan_path.native(),
  };
  auto script = platform::DetachedProcess::start(*program, arguments);
  if (!script) return std::unexpected("无法启动升级助手: " + text::to_valid_utf8(script.error()));

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const auto ended = script->try_wait();
    if (!ended) return std::unexpected(text::to_valid_utf8(ended.error()));
    if (ended->has_value())
      return std::unexpected("升级助手启动失败，应用未退出；请检查 PowerShell 安全策略");
    // From here on the script runs by itself and waits for this program to exit.
    if (file_exists(plan.ready_file)) return {};
    if (std::chrono::steady_clock::now() - started >= wait.ready_limit) {
      (void)script->kill();
      (void)script->wait();
      return std::unexpected("升级助手未就绪，应用未退出");
    }
    std::this_thread::sleep_for(wait.poll_interval);
  }
}

std::expected<void, std::string> hand_off_to_apply_script(const HandOffPaths& paths,
                                                          const PendingUpdate& update) {
  return hand_off_to_apply_script(paths, update, HelperWait{});
}

std::expected<void, std::string> hand_off_to_apply_script(const HandOffPaths& paths,
                                                          const PendingUpdate& update,
                                                          const HelperWait& wait) {
  UpdatePlan plan;
  plan.parent_pid = platform::current_process_id();
  auto installer = plan_path_text(paths.installer);
  if (!installer) return std::unexpected(installer.error());
  auto install_dir = plan_path_text(paths.install_dir);
  if (!install_dir) return std::unexpected(install_dir.error());
  auto app_exe = plan_path_text(paths.app_exe);
  if (!app_exe) return std::unexpected(app_exe.error());
  plan.installer = std::move(*installer);
  plan.install_dir = std::move(*install_dir);
  plan.app_exe = std::move(*app_exe);
  plan.sha256 = update.sha256;
  plan.bytes = update.bytes;
  plan.version = update.version;
  auto ready_file = plan_path_text(paths.cache_dir / "ready");
  if (!ready_file) return std::unexpected(ready_file.error());
  auto log_file = plan_path_text(paths.cache_dir / "installer.log");
  if (!log_file) return std::unexpected(log_file.error());
  auto result_file = plan_path_text(paths.updates_dir / "last-result.json");
  if (!result_file) return std::unexpected(result_file.error());
  plan.ready_file = std::move(*ready_file);
  plan.log_file = std::move(*log_file);
  plan.result_file = std::move(*result_file);
  return start_update_helper(paths.cache_dir, plan, wait);
}

}  // namespace orvo::updater
