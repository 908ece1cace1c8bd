#include "desktop/json_reply.h"

#include "json/value_reader.h"

namespace orvo::desktop {

std::expected<nlohmann::json, std::string> read_json_reply(std::span<const std::uint8_t> reply) {
  auto value = json::parse_value(reply);
  if (!value) return std::unexpected(std::string("桌面后台响应无效"));
  if (value->is_object()) {
    const auto error = value->find("error");
    if (error != value->end() && error->is_string())
      return std::unexpected(error->get<std::string>());
  }
  return value;
}

}  // namespace orvo::desktop
