// The host's X clipboard in a program of the tests' own, so that a test can search all of its
// memory for a secret it offered. The secret is read from a file straight into one buffer, which
// is wiped once the clipboard has taken it: the clipboard's copies are then the only ones.
//   clipboard_secret_probe <secret file>
// Offers the secret on the CLIPBOARD of $DISPLAY and prints "offered" (or "refused <text>"); on
// SIGUSR1 withdraws it and prints "withdrawn"; then waits to be killed.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>

#include "platform/diagnostics.h"
#include "platform/secure_wipe.h"
#include "platform/x11_clipboard.h"
#include "support/probe_io.h"

using namespace orvo;

int main(int argc, char** argv) {
  const testing::WakeSignal wake;
  if (argc != 2) {
    std::fputs("usage: clipboard_secret_probe <secret file>\n", stderr);
    return 2;
  }
  const auto clipboard = platform::clipboard::make_x11_clipboard();
  {
    std::unique_ptr<platform::WipedBytes> secret;
    const bool read = testing::read_file_in_place(argv[1], [&](std::size_t size) {
      secret = std::make_unique<platform::WipedBytes>(size);
      return secret->span();
    });
    if (!read) return 2;
    const std::span<const std::uint8_t> bytes = secret->span();
    const auto offered = clipboard->write_secret_text(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!offered) {
      platform::write_standard_output_line("refused " + offered.error());
      return 1;
    }
  }
  platform::write_standard_output_line("offered");
  wake.wait();
  clipboard->withdraw_secret();
  platform::write_standard_output_line("withdrawn");
  for (;;)
    wake.wait();
}
