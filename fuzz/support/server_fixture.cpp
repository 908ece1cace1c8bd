#include "support/server_fixture.h"

#include <exception>

#include "server/router.h"
#include "support/fuzz_check.h"
#include "support/request_bytes.h"

namespace orvo::fuzz {
namespace {

class NoDesktop final : public desktop::DesktopBackend {
 public:
  std::expected<desktop::Bytes, std::string> handle_request(
      std::span<const std::uint8_t>) override {
    return std::unexpected("no desktop in this target");
  }
  std::vector<std::string> stream_formats() override { return {"jpeg"}; }
};

const server::ServerPools& process_pools() {
  static const server::ServerPools pools = server::make_server_pools(2);
  return pools;
}

// One io_context serves every request of the process: a new one starts its reactor (an epoll
// descriptor, an eventfd and a timerfd) for the first stream, which costs about as much as a
// short request.
server::asio::io_context& request_context() {
  static server::asio::io_context io;
  return io;
}

}  // namespace

std::expected<void, std::string> CountingRandom::fill(std::span<std::uint8_t> out) {
  for (auto& byte : out)
    byte = static_cast<std::uint8_t>(next_++);
  return {};
}

std::shared_ptr<server::ServerState> fresh_server_state(const FixtureOptions& options) {
  server::ServerConfig config;
  config.port = kFixturePort;
  config.allow_lan = options.lan;
  config.clock = options.clock;
  config.random = std::make_shared<CountingRandom>();
  config.clipboard = options.clipboard;
  server::AuthState auth;
  auth.salt = "fuzz-salt";
  auth.password_digest = server::salted_digest(auth.salt, kFixturePassword);
  std::shared_ptr<desktop::DesktopBackend> backend =
      options.backend ? options.backend : std::make_shared<NoDesktop>();
  return server::assemble_server_state(config, std::move(backend), process_pools(),
                                       {.host_instance = "fuzz-instance",
                                        .auth = std::move(auth),
                                        .shutdown = std::make_shared<sync::Watch<bool>>(false),
                                        .port = kFixturePort,
                                        .lan_allowed = options.lan,
                                        .dev_no_auth = options.dev_no_auth});
}

std::optional<server::Response> serve_request(server::ServerState& state, std::string_view raw) {
  using namespace server;
  RequestParser parser;
  if (!parse_request(parser, raw)) return std::nullopt;
  asio::io_context& io = request_context();
  std::optional<Response> response;
  try {
    {
      beast::tcp_stream stream(io);
      server::ConnectionBuffer buffer;
      HttpRequest request(parser, stream, buffer,
                          tcp::endpoint(asio::ip::address_v4::loopback(), 40000));
      asio::co_spawn(
          io, [&]() -> Task<void> { response.emplace(co_await handle_request(state, request)); },
          asio::detached);
      io.restart();
      io.run();
      // As a server does before its runtime goes: a job may still hold a timer of `io`.
      state.pool->drain();
      state.clipboard_pool->drain();
    }
    // What the request left behind (the stream's cancelled waits, a late job's completion) runs
    // now, not in the next request.
    io.restart();
    io.poll();
  } catch (const std::exception& error) {
    fail("the request chain threw", error.what());
  }
  check(response.has_value(), "handle_request did not finish");
  return response;
}

}  // namespace orvo::fuzz
