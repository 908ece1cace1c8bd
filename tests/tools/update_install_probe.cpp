// Runs one install of the online updater from wherever this program was copied to, so tests
// can check what install_update demands of the running installation: copied as Orvo.exe into
// a release folder, it downloads and verifies the installer and hands it over.
//   update_install_probe [--connect-to ADDRESS:PORT] [--ca-file PEM]
//                        <version> <display version> <installer url> <sha256> <bytes>
// The options send the requests to a test server; without them they go where the program's go.
// Prints "OK" or "FAILED: " and the failure text, and the last state it published.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/transport_options.h"
#include "updater/installer_download.h"
#include "updater/update_state.h"

int main(int argc, char** argv) {
  using namespace orvo::updater;
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto transport = orvo::testing::take_transport_options(args);
  if (!transport || args.size() != 5) {
    std::fputs(
        "usage: update_install_probe [--connect-to ADDRESS:PORT] [--ca-file PEM] VERSION DISPLAY "
        "URL SHA256 BYTES\n",
        stderr);
    return 2;
  }
  PendingUpdate update{.version = args[0],
                       .display_version = args[1],
                       .notes = {},
                       .installer_url = args[2],
                       .sha256 = args[3],
                       .bytes = 0};
  const std::string_view bytes_text = args[4];
  if (std::from_chars(bytes_text.data(), bytes_text.data() + bytes_text.size(), update.bytes).ec !=
      std::errc()) {
    std::fputs("BYTES must be a number\n", stderr);
    return 2;
  }
  UpdaterStatus status(Downloading{update.bytes, update.display_version, 0},
                       std::string(kCurrentVersion), std::nullopt);
  const auto result = install_update(status, update, *transport);
  const UpdateSnapshot last = status.snapshot();
  if (const auto* state = std::get_if<Downloading>(&last.state)) {
    std::printf("DOWNLOADED %llu\n", static_cast<unsigned long long>(state->downloaded_bytes));
  }
  if (result) {
    std::puts("OK");
    return 0;
  }
  std::printf("FAILED: %s\n", result.error().c_str());
  return 1;
}
