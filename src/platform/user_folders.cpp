#include "platform/user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace orvo::platform {
namespace {

std::optional<std::filesystem::path> non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
  // Windows always sets LOCALAPPDATA; here it is honoured first so tests can point it anywhere.
  if (auto dir = non_empty_variable("LOCALAPPDATA")) return dir;
  if (auto dir = non_empty_variable("XDG_DATA_HOME")) return dir;
  if (auto home = non_empty_variable("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

}  // namespace orvo::platform
