#include "bin/orvo-gui/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvo::gui {

void write_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_output_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write_output(text);
}

}  // namespace orvo::gui
