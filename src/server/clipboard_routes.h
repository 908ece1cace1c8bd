// PUT and GET /api/clipboard: a logged-in viewer moves a text or a PNG picture between its
// browser and the host's clipboard. The handlers check the request and read the body; the
// clipboard work is one job on the clipboard's own small pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/asio.h"
#include "server/http_request.h"
#include "server/server_state.h"

namespace orvo::server {

Task<Response> put_clipboard(ServerState& state, HttpRequest& request);
Task<Response> get_clipboard(ServerState& state, HttpRequest& request);

// The media type of a content-type value: the part before the first ";", without white space
// at either end, in small letters; empty for a missing value or one with other than visible
// ASCII and tabs.
std::string media_type_of(std::optional<std::string_view> content_type);

}  // namespace orvo::server
