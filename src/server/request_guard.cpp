#include "server/request_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "server/responses.h"

namespace orvo::server {
namespace {

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// Decimal digits, leading zeros allowed, within 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Dotted decimal with four octets of one to three digits, no leading zeros.
std::optional<asio::ip::address> parse_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view octet = text.substr(0, dot);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0'))
      return std::nullopt;
    unsigned value = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!text.empty()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

// An address inside square brackets, with an optional numeric zone ("%3").
std::optional<asio::ip::address> parse_bracketed_ipv6(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    std::uint32_t ignored = 0;
    const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), ignored);
    if (zone.empty() || error != std::errc() || end != zone.data() + zone.size())
      return std::nullopt;
    text = text.substr(0, percent);
  }
  const std::string address(text);
  asio::ip::address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v6(bytes);
}

std::optional<asio::ip::address> parse_numeric_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') return parse_bracketed_ipv6(text);
  return parse_ipv4(text);
}

bool address_acceptable(const asio::ip::address& address, bool lan_allowed) {
  return is_loopback(address) || (lan_allowed && is_lan_or_loopback(address));
}

// Splits "name:port" at its last colon; an IPv6 host keeps its brackets.
struct HostParts {
  std::string_view name;
  std::optional<std::string_view> port;
};

HostParts split_host(std::string_view host) {
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {host, std::nullopt};
  }
  return {host.substr(0, colon), host.substr(colon + 1)};
}

// At the deadline the connection's pending read is cancelled and so is every wait of the
// handler: a handler waiting for a body that never comes must end now, not when the peer gives
// up. Work already handed to the blocking pool runs on.
Task<Response> run_with_deadline(ServerState& state, HttpRequest& request,
                                 Task<Response> (*handler)(ServerState&, HttpRequest&)) {
  Watchdog* watchdog = request.watchdog();
  if (!watchdog) co_return co_await handler(state, request);
  watchdog->arm_within(state.request_deadline, [&request] {
    error_code ignored;
    request.stream().socket().cancel(ignored);
  });
  watchdog->cancel_handler_at_expiry(true);
  auto [failure, response] = co_await asio::co_spawn(
      co_await asio::this_coro::executor, handler(state, request),
      asio::bind_cancellation_slot(watchdog->handler_slot(), asio::as_tuple(asio::use_awaitable)));
  const bool expired = watchdog->fired();
  watchdog->disarm();
  if (expired) co_return json_error(408, "请求超时");
  if (failure) std::rethrow_exception(failure);
  co_return std::move(response);
}

}  // namespace

bool is_lan_or_loopback(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  const auto v6 = address.to_v6();
  if (v6 == asio::ip::address_v6::loopback()) return true;
  const auto b = v6.to_bytes();
  const unsigned first_group = (static_cast<unsigned>(b[0]) << 8) | b[1];
  return (first_group & 0xFE00) == 0xFC00 || (first_group & 0xFFC0) == 0xFE80;
}

bool host_acceptable(std::optional<std::string_view> host, std::uint16_t port, bool lan_allowed) {
  if (!host || !is_visible_ascii(*host)) return false;
  if (text::equals_ignoring_ascii_case(*host, "localhost:" + std::to_string(port))) return true;
  // A Host without a port is refused on every port, 80 included, where browsers leave the
  // default port out: the addresses the App shows always carry their port, and nothing but those
  // addresses needs to pass.
  const HostParts parts = split_host(*host);
  if (!parts.port || parse_port(*parts.port) != port) return false;
  const auto address = parse_numeric_host(parts.name);
  return address && address_acceptable(*address, lan_allowed);
}

bool peer_acceptable(const std::optional<tcp::endpoint>& peer, bool lan_allowed) {
  if (!peer) return false;
  return address_acceptable(peer->address(), lan_allowed);
}

Task<Response> request_guard(ServerState& state, HttpRequest& request, Dispatch dispatch) {
  Response response;
  {
    auto permit = state.request_slots.try_acquire();
    if (!permit) {
      response = json_error(503, "请求过多");
    } else if (!host_acceptable(first_header(request.message(), "host"), state.port,
                                state.lan_allowed) ||
               !peer_acceptable(request.peer(), state.lan_allowed)) {
      response = json_error(403, "仅允许使用 App 中显示的本机或内网地址");
    } else if (first_header(request.message(), "sec-fetch-site") == "cross-site") {
      response = json_error(403, "拒绝跨站请求");
    } else {
      if (dispatch.fixed) {
        response = std::move(*dispatch.fixed);
      } else if (dispatch.answer) {
        response = dispatch.answer(state, request);
      } else {
        response = co_await run_with_deadline(state, request, dispatch.await);
      }
    }
  }
  stamp_security_headers(response);
  co_return response;
}

}  // namespace orvo::server
