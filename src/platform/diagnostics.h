// Diagnostic lines on standard error. Some of them are read by machines ("ORVO_MEDIA_RESET "),
// so every line is written whole under one process-wide lock and never interleaves with another.
#pragma once

#include <string_view>

namespace orvo::platform {

// Writes `line` and a newline as one unit and flushes. A trailing newline in `line` is not doubled.
void write_diagnostic_line(std::string_view line);

}  // namespace orvo::platform
