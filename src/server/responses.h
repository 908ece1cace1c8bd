// The server's replies: the one JSON error form, plain-text refusals and the security headers
// that every reply carries.
#pragma once

#include <string>
#include <string_view>

#include "server/asio.h"

namespace orvo::server {

// Status `status` with the body {"error": text} (UTF-8 as written, no escapes for non-ASCII).
Response json_error(unsigned status, std::string_view text);
// Status 200 (or `status`) with a JSON body and content type "application/json".
Response json_reply(std::string body, unsigned status = 200);
// A plain-text reply ("text/plain; charset=utf-8").
Response plain_text(unsigned status, std::string_view text);
// Any reply with a body: status, content type, body and its length.
Response reply_with_body(unsigned status, std::string_view content_type, std::string body);

// The six security headers, each replacing any value of that name the handler set.
void stamp_security_headers(Response& response);

}  // namespace orvo::server
