#include "agent_process/agent_status.h"

#include <algorithm>
#include <array>
#include <utility>

#include "json/value_reader.h"
#include "text/utf8.h"

namespace orvo::agent_process {
namespace {

bool is_device_code(std::string_view text) {
  return !text.empty() && text.size() <= kMaxDeviceCodeDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> limited_string(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) return std::nullopt;
  const auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return text::truncate_chars(found->get_ref<const std::string&>(), kAgentTextLimit);
}

struct HintRule {
  std::string_view first;
  std::string_view second;
  std::string_view hint;
};

constexpr std::array<HintRule, 3> kHintRules{{
    {"MODULE_NOT_FOUND", "Cannot find module",
     "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）"},
    {"ERR_DLOPEN_FAILED", "not a valid Win32",
     "隧道原生模块无法加载：请使用 Windows x64 完整安装包并检查系统运行库"},
    {"EACCES", "EPERM", "隧道组件或设备身份目录不可访问，请检查当前用户权限和安全软件"},
}};

}  // namespace

std::optional<StatusUpdate> parse_status_line(std::string_view line) {
  if (!line.starts_with(kStatusPrefix)) return std::nullopt;
  auto document = json::parse_value(line.substr(kStatusPrefix.size()));
  if (!document) return std::nullopt;
  StatusUpdate update;
  if (document->is_object()) {
    const auto online = document->find("online");
    update.online = online != document->end() && online->is_boolean() && online->get<bool>();
    const auto device = document->find("device");
    if (update.online && device != document->end() && device->is_string() &&
        is_device_code(device->get_ref<const std::string&>()))
      update.device = device->get<std::string>();
  }
  update.message = limited_string(*document, "message");
  update.error = limited_string(*document, "error");
  return update;
}

void apply_status_update(AgentStatus& status, StatusUpdate&& update) noexcept {
  status.online = update.online;
  status.device = std::move(update.device);
  if (update.message) status.message = std::move(*update.message);
  if (update.error) {
    status.error = std::move(update.error);
  } else if (update.online) {
    status.error.reset();
  }
}

void mark_agent_ended(AgentStatus& status) noexcept {
  status.online = false;
  status.device.reset();
  if (!status.error) {
    try {
      status.error.emplace(kAgentExited);
    } catch (...) {
      // Out of memory: the status stays offline without the text.
    }
  }
}

std::optional<std::string_view> stderr_hint(std::string_view line) {
  for (const HintRule& rule : kHintRules) {
    if (line.find(rule.first) != std::string_view::npos ||
        line.find(rule.second) != std::string_view::npos)
      return rule.hint;
  }
  return std::nullopt;
}

bool AgentLineSplitter::accept(std::string_view line) {
  return line.size() <= kMaxLineBytes && text::is_valid_utf8(line);
}

}  // namespace orvo::agent_process
