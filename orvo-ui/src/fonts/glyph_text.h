// Every character beyond printable ASCII that appears in the program's own sources, as one
// UTF-8 text (with repeats), collected at build time.
#pragma once

namespace orvo::ui {

extern const char kProgramGlyphText[];

}  // namespace orvo::ui
