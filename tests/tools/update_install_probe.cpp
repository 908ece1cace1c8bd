// Runs one install of the online updater from wherever this program was copied to, so tests
// can check what install_update demands of the running installation: copied as Orvo.exe into
// a release folder, it downloads and verifies the installer and hands it over.
//   update_install_probe <version> <display version> <installer url> <sha256> <bytes>
// Prints "OK" or "FAILED: " and the failure text, and the last state it published.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "updater/installer_download.h"
#include "updater/update_state.h"

int main(int argc, char** argv) {
  using namespace orvo::updater;
  if (argc != 6) {
    std::fputs("usage: update_install_probe VERSION DISPLAY URL SHA256 BYTES\n", stderr);
    return 2;
  }
  PendingUpdate update{.version = argv[1],
                       .display_version = argv[2],
                       .notes = {},
                       .installer_url = argv[3],
                       .sha256 = argv[4],
                       .bytes = 0};
  const std::string_view bytes_text = argv[5];
  if (std::from_chars(bytes_text.data(), bytes_text.data() + bytes_text.size(), update.bytes).ec !=
      std::errc()) {
    std::fputs("BYTES must be a number\n", stderr);
    return 2;
  }
  UpdaterStatus status(Downloading{update.bytes, update.display_version, 0},
                       std::string(kCurrentVersion), std::nullopt);
  const auto result = install_update(status, update);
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
