// Diagnostic lines go nowhere in the fuzz build: the packetizer and the hub write one per reset
// or failed clean-up, which at millions of runs would drown libFuzzer's own report.
#include "platform/diagnostics.h"

namespace orvo::platform {

void write_diagnostic_line(std::string_view line) {
  (void)line;
}

}  // namespace orvo::platform
