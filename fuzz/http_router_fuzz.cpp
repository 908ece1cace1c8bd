// The whole request path (guard, route table, handlers) on an io_context against a fresh server
// state built as create_server builds it (clipboard routes included, on the in-process
// clipboard), for requests parsed from raw bytes by Beast. The input's last bytes choose LAN mode,
// development mode and the peer; the rest is the request. Checked: every answer finishes, comes
// back with the security headers, refuses a Host or peer the guard's rules refuse with 403 (or
// 503), and nothing throws out of the chain.
#include <fuzzer/FuzzedDataProvider.h>

#include <exception>
#include <optional>

#include "server/request_guard.h"
#include "server/router.h"
#include "support/fuzz_check.h"
#include "support/request_bytes.h"
#include "support/server_fixture.h"

using namespace orvo;
using namespace orvo::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool lan = input.ConsumeBool();
  const bool dev = input.ConsumeBool();
  const std::optional<tcp::endpoint> peer =
      tcp::endpoint(asio::ip::address_v4(input.ConsumeIntegral<std::uint32_t>()), 40000);
  const std::string raw = input.ConsumeRemainingBytesAsString();

  RequestParser parser;
  fuzz::parse_request(parser, raw);
  if (!parser.is_header_done()) return 0;
  auto state = fuzz::fresh_server_state({.lan = lan, .dev_no_auth = dev});
  asio::io_context io;
  beast::tcp_stream stream(io);
  server::ConnectionBuffer buffer;
  HttpRequest request(parser, stream, buffer, peer);

  std::optional<Response> response;
  asio::co_spawn(
      io, [&]() -> Task<void> { response.emplace(co_await handle_request(*state, request)); },
      asio::detached);
  try {
    io.run();
  } catch (const std::exception& error) {
    fuzz::fail("the request chain threw", error.what());
  }
  // As a server does before its runtime goes: a job may still hold a timer of `io`.
  state->pool->drain();
  state->clipboard_pool->drain();
  fuzz::check(response.has_value(), "handle_request did not finish");
  for (const char* header : {"cache-control", "x-content-type-options", "x-frame-options",
                             "referrer-policy", "permissions-policy", "content-security-policy"})
    fuzz::check(response->find(header) != response->end(), "a reply without a security header",
                header);
  const unsigned status = response->result_int();
  fuzz::check(status >= 200 && status <= 599, "a reply with an odd status");
  const bool admitted =
      host_acceptable(first_header(request.message(), "host"), fuzz::kFixturePort, lan) &&
      peer_acceptable(peer, lan);
  if (!admitted) fuzz::check(status == 403 || status == 503, "a refused request got an answer");
  return 0;
}
