// Diagnostic lines on standard error, and the programs' own texts on standard output. Some
// diagnostic lines are read by machines ("ORVO_MEDIA_RESET "), so every line is written whole
// under one process-wide lock and never interleaves with another. Both streams are written
// straight to their descriptors, so no stdio buffer can split a text or hold part of it.
#pragma once

#include <string_view>

namespace orvo::platform {

// Writes `line` and a newline as one unit and flushes. A trailing newline in `line` is not doubled.
void write_diagnostic_line(std::string_view line);

// Writes all of `text` on standard output (the banner, the usage text, a machine-read line); a
// closed or full stream is ignored, as there is nobody left to tell.
void write_standard_output(std::string_view text);
// `line` and a line feed as one write.
void write_standard_output_line(std::string_view line);

}  // namespace orvo::platform
