// What the desktop program writes on standard output (the --version-json line, the usage text,
// the self-test's success line): whole texts, so that a caller reading the stream never sees a
// line cut by a short write.
#pragma once

#include <string_view>

namespace orvo::gui {

// Writes all of `text`; a closed or full stream is ignored, as there is nobody left to tell.
void write_output(std::string_view text);
// `line` and a line feed as one write.
void write_output_line(std::string_view line);

}  // namespace orvo::gui
