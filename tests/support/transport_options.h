// The options through which a test hands its UpdateTransport to a test program that runs the
// updater: "--connect-to ADDRESS:PORT" and "--ca-file PEM", ahead of the program's own
// arguments. The programs of the product take no such thing from anywhere.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_fetch.h"

namespace orvo::testing {

// Takes the options off the front of `args`; nothing when one of them is malformed.
inline std::optional<updater::UpdateTransport> take_transport_options(
    std::vector<std::string>& args) {
  updater::UpdateTransport transport;
  while (args.size() >= 2 && (args[0] == "--connect-to" || args[0] == "--ca-file")) {
    const std::string value = args[1];
    if (args[0] == "--ca-file") {
      transport.ca_file = value;
    } else {
      const std::size_t colon = value.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      std::uint16_t port = 0;
      const char* end = value.data() + value.size();
      if (std::from_chars(value.data() + colon + 1, end, port).ptr != end || port == 0)
        return std::nullopt;
      transport.connect_to = updater::UpdateTransport::Endpoint{value.substr(0, colon), port};
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  return transport;
}

inline std::vector<std::string> transport_options(const updater::UpdateTransport& transport) {
  std::vector<std::string> args;
  if (transport.connect_to) {
    args.insert(args.end(), {"--connect-to", transport.connect_to->address + ":" +
                                                 std::to_string(transport.connect_to->port)});
  }
  if (transport.ca_file) args.insert(args.end(), {"--ca-file", transport.ca_file->string()});
  return args;
}

}  // namespace orvo::testing
