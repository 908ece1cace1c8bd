// How callers of the desktop service read its JSON replies.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace orvo::desktop {

// "桌面后台响应无效" when the bytes are not one JSON text, the "error" string when the reply is an
// object that carries one (an "error" of another type does not count), else the value, of
// whatever kind.
std::expected<nlohmann::json, std::string> read_json_reply(std::span<const std::uint8_t> reply);

}  // namespace orvo::desktop
