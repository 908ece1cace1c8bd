#include "server/http_request.h"

#include <algorithm>

#include "platform/secure_wipe.h"

namespace orvo::server {

Task<std::expected<void, BodyReadError>> HttpRequest::read_body(std::size_t limit) {
  if (parser_.is_done()) {
    if (parser_.get().body().size() > limit)
      co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
    co_return std::expected<void, BodyReadError>{};
  }
  // The parser checks a declared length against its limit only while it reads the header.
  if (const auto length = parser_.content_length(); length && *length > limit)
    co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
  parser_.body_limit(limit);
  error_code ec;
  co_await http::async_read(stream_, buffer_, parser_,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit)
    co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
  if (ec) co_return std::unexpected(BodyReadError{false, ec.message()});
  co_return std::expected<void, BodyReadError>{};
}

void HttpRequest::wipe_read_bytes() {
  platform::secure_wipe(parser_.get().body());
  // The bytes waiting behind this request are the next request's, kept aside while the whole
  // storage is cleared: once all is consumed, prepare hands the storage out whole from its start.
  platform::SecretString waiting;
  if (parser_.is_done())
    waiting = std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  const auto storage = buffer_.prepare(buffer_.capacity());
  platform::secure_wipe(storage.data(), storage.size());
  if (waiting.empty()) return;
  buffer_.commit(asio::buffer_copy(buffer_.prepare(waiting.size()),
                                   asio::buffer(waiting.data(), waiting.size())));
}

std::string_view trim_blanks(std::string_view text) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> first_header(const RequestMessage& message, std::string_view name) {
  const auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view request_path(const RequestMessage& message) {
  const std::string_view target(message.target().data(), message.target().size());
  return target.substr(0, target.find('?'));
}

bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace orvo::server
