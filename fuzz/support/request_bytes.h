// Feeds raw bytes to Beast's request parser the way the connection loop does, body included.
#pragma once

#include <string_view>

#include "server/http_request.h"

namespace orvo::fuzz {

// True when a whole request (header and body) was parsed; `parser` holds what was read.
inline bool parse_request(server::RequestParser& parser, std::string_view bytes) {
  parser.eager(true);
  server::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(server::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == server::http::error::need_more && used == 0) {
      ec = {};
      break;
    }
    if (ec) return false;
    bytes.remove_prefix(used);
  }
  // A request ends by its length, never by the end of the stream, so no put_eof.
  return !ec && parser.is_done();
}

}  // namespace orvo::fuzz
