// Paints a desktop-like picture (gradient wallpaper, flat window areas, lines of "text") as the
// root window background of an X display, so that benchmarks encode realistic content.
#pragma once

#include <string>

namespace orvo::bench {

// False with a message on stderr when the display cannot be painted.
bool paint_desktop_pattern(const std::string& display, unsigned width, unsigned height);

// Keeps repainting the pattern, scrolled a little further each time, `rate` times a second in a
// child process of its own (so its work is not counted as the caller's). Returns the child's
// process id; kill it to stop.
int animate_desktop_pattern(const std::string& display, unsigned width, unsigned height,
                            unsigned rate);

}  // namespace orvo::bench
