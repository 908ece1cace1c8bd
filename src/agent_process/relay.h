// Where the tunnel agent's relay and signalling service lives. One host serves both the
// signalling endpoint given to the agent and the public addresses given to viewers. No relay
// service exists yet, so the host is a name under the reserved ".invalid" domain: nothing can
// answer it by accident.
#pragma once

#include <string>
#include <string_view>

namespace orvo::agent_process {

inline constexpr std::string_view kRelayHost = "relay.orvo.invalid";

// The agent's RELAY_URL unless ORVO_SIGNAL_URL names another.
inline std::string default_signal_url() {
  return "wss://" + std::string(kRelayHost) + "/p2p/signal";
}

// The base of a viewer's internet address (followed by "/" and the device code) unless
// ORVO_RELAY_URL names another.
inline std::string default_public_base() {
  return "https://" + std::string(kRelayHost) + "/p2p";
}

}  // namespace orvo::agent_process
