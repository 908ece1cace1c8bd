// Paints a desktop-like picture (gradient wallpaper, flat window areas, lines of "text") as the
// root window background of an X display, so that benchmarks encode realistic content.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace orvo::bench {

// False with a message on stderr when the display cannot be painted.
bool paint_desktop_pattern(const std::string& display, unsigned width, unsigned height);

// Keeps repainting the pattern, scrolled a little further each time, `rate` times a second in a
// child process of its own (so its work is not counted as the caller's). Returns the child's
// process id; kill it to stop.
int animate_desktop_pattern(const std::string& display, unsigned width, unsigned height,
                            unsigned rate);

// A screen of busy terminals: xterms tiled over the display, each scrolling text as fast as it
// can (`ls -R /usr` over and over, or `yes`). They are child processes in a process group of
// their own, so their work is not counted as the caller's; they end with the returned object.
class BusyTerminals {
 public:
  static BusyTerminals start(const std::string& display, unsigned width, unsigned height,
                             unsigned columns = 3, unsigned rows = 2);
  // The same tiles showing one screenful of text each and then nothing new: a still text screen.
  static BusyTerminals still(const std::string& display, unsigned width, unsigned height,
                             unsigned columns = 3, unsigned rows = 2);
  BusyTerminals(BusyTerminals&& other) noexcept;
  BusyTerminals& operator=(BusyTerminals&&) = delete;
  ~BusyTerminals();

  std::size_t count() const { return children_.size(); }

 private:
  BusyTerminals() = default;
  static BusyTerminals tile(const std::string& display, unsigned width, unsigned height,
                            unsigned columns, unsigned rows, std::span<const char* const> commands);
  std::vector<int> children_;
};

}  // namespace orvo::bench
