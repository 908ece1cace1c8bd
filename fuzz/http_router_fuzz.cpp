// The whole request path (guard, route table, handlers) on an io_context against a fresh server
// state, for requests parsed from raw bytes by Beast. The input's last bytes choose LAN mode,
// development mode and the peer; the rest is the request. Checked: every answer finishes, comes
// back with the security headers, refuses a Host or peer the guard's rules refuse with 403 (or
// 503), and nothing throws out of the chain.
#include <fuzzer/FuzzedDataProvider.h>

#include <exception>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/random.h"
#include "server/login.h"
#include "server/request_guard.h"
#include "server/router.h"
#include "support/fuzz_check.h"
#include "support/request_bytes.h"
#include "viewer_hub/viewer_hub.h"

using namespace orvo;
using namespace orvo::server;

namespace {

// The HTTP routes read only the hub's viewer count, so one hub with no viewers serves them all.
class NoDesktop final : public desktop::DesktopBackend {
 public:
  std::expected<desktop::Bytes, std::string> handle_request(
      std::span<const std::uint8_t>) override {
    return std::unexpected("no desktop in this target");
  }
  std::vector<std::string> stream_formats() override { return {"jpeg"}; }
};

// Same bytes every time, so that an input replays the same way.
class CountingRandom final : public platform::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out)
      byte = static_cast<std::uint8_t>(next_++);
    return {};
  }

 private:
  unsigned next_ = 7;
};

std::shared_ptr<viewer_hub::ViewerHub> shared_hub() {
  static const auto hub = viewer_hub::ViewerHub::create(
      std::make_shared<NoDesktop>(),
      [](std::function<void()>) { throw std::runtime_error("none"); }, platform::system_clock());
  return hub;
}

std::unique_ptr<ServerState> fresh_state(bool lan, bool dev) {
  auto state = std::make_unique<ServerState>();
  state->host_instance = "fuzz-instance";
  state->hub = shared_hub();
  state->shutdown = std::make_shared<sync::Watch<bool>>(false);
  state->port = 8787;
  state->lan_allowed = lan;
  state->dev_no_auth = dev;
  state->dev_token = std::string(64, 'a');
  state->clock = std::make_shared<platform::ManualClock>();
  state->random = std::make_shared<CountingRandom>();
  auto auth = state->auth.lock();
  (*auth)->salt = "fuzz-salt";
  (*auth)->password_digest = salted_digest("fuzz-salt", "correct horse");
  return state;
}

}  // namespace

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
  auto state = fresh_state(lan, dev);
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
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
  fuzz::check(response.has_value(), "handle_request did not finish");
  for (const char* header : {"cache-control", "x-content-type-options", "x-frame-options",
                             "referrer-policy", "permissions-policy", "content-security-policy"})
    fuzz::check(response->find(header) != response->end(), "a reply without a security header",
                header);
  const unsigned status = response->result_int();
  fuzz::check(status >= 200 && status <= 599, "a reply with an odd status");
  const bool admitted = host_acceptable(first_header(request.message(), "host"), 8787, lan) &&
                        peer_acceptable(peer, lan);
  if (!admitted) fuzz::check(status == 403 || status == 503, "a refused request got an answer");
  return 0;
}
