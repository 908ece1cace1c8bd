// A server state as a running server has it, for the targets that drive the server's code: built
// by the same assemble_server_state that create_server uses, with an in-process clipboard and a
// random source that replays. The blocking pools and the io_context serve_request runs live as
// long as the process (starting threads or a reactor for every input would cost more than the
// input; the context is left with nothing queued), everything else is new for every input, so
// nothing one input did reaches the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/fake_clipboard.h"
#include "platform/random.h"
#include "server/server.h"

namespace orvo::fuzz {

inline constexpr std::string_view kFixturePassword = "correct horse";
inline constexpr std::uint16_t kFixturePort = 8787;

// Same bytes for every state, so that an input replays the same way.
class CountingRandom final : public platform::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override;

 private:
  unsigned next_ = 7;
};

struct FixtureOptions {
  bool lan = false;
  bool dev_no_auth = false;
  std::shared_ptr<desktop::DesktopBackend> backend;  // none: a desktop that refuses everything
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::clipboard::FakeClipboard> clipboard =
      std::make_shared<platform::clipboard::FakeClipboard>();
};

// Logs in with kFixturePassword; port kFixturePort.
std::shared_ptr<server::ServerState> fresh_server_state(const FixtureOptions& options);

// The reply of the whole request path (guard, routes, handlers) to the request `raw` (header
// and body) from a loopback peer; none when Beast does not read it as one whole request.
std::optional<server::Response> serve_request(server::ServerState& state, std::string_view raw);

}  // namespace orvo::fuzz
