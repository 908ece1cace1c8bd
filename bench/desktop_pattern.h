// Paints a desktop-like picture (gradient wallpaper, flat window areas, lines of "text") as the
// root window background of an X display, so that benchmarks encode realistic content.
#pragma once

#include <string>

namespace orvo::bench {

// False with a message on stderr when the display cannot be painted.
bool paint_desktop_pattern(const std::string& display, unsigned width, unsigned height);

}  // namespace orvo::bench
