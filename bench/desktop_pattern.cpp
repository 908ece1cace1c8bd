#include "desktop_pattern.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace orvo::bench {
namespace {

// Gradient wallpaper and three windows of glyph-like text; `scroll` moves the text up by that
// many pixel rows, as a scrolling terminal does.
std::vector<std::uint32_t> make_pattern(unsigned width, unsigned height, unsigned scroll) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  std::mt19937 random(7);
  std::vector<std::uint32_t> glyphs(64);
  for (auto& glyph : glyphs)
    glyph = random() & random() & random();
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const std::uint32_t r = 40 + x * 80 / width, g = 70 + y * 90 / height, b = 140;
      pixels[y * width + x] = (r << 16) | (g << 8) | b;
    }
  }
  const unsigned windows[][4] = {{100, 80, 900, 600}, {700, 300, 1100, 700}, {60, 720, 700, 320}};
  for (const auto& w : windows) {
    for (unsigned y = w[1]; y < std::min(height, w[1] + w[3]); ++y) {
      for (unsigned x = w[0]; x < std::min(width, w[0] + w[2]); ++x) {
        const bool title = y < w[1] + 28;
        const unsigned text_y = y - w[1] + scroll;
        const unsigned row = text_y / 18, in_row = text_y % 18;
        const unsigned column = (x - w[0]) / 8, in_column = (x - w[0]) % 8;
        const bool text_cell = !title && in_row < 11 && in_column < 7 && x > w[0] + 12;
        const std::uint32_t glyph = glyphs[(row * 31 + column * 7) % glyphs.size()];
        const bool ink = text_cell && ((glyph >> ((in_row * 7 + in_column) % 32)) & 1);
        pixels[y * width + x] = title ? 0x3050a0 : ink ? 0x202020 : 0xf4f4f0;
      }
    }
  }
  return pixels;
}

class Painter {
 public:
  explicit Painter(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~Painter() { xcb_disconnect(connection_); }
  bool ok() const { return !xcb_connection_has_error(connection_); }

  // Sets the pattern as the root window's background and shows it.
  void show(unsigned width, unsigned height, unsigned scroll) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, pixmap, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, pixmap, 0, nullptr);
    const auto pixels = make_pattern(width, height, scroll);
    const unsigned rows_per_request = 64;
    for (unsigned y = 0; y < height; y += rows_per_request) {
      const unsigned rows = std::min(rows_per_request, height - y);
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, rows, 0, y, 0,
                    screen->root_depth, width * rows * 4,
                    reinterpret_cast<const std::uint8_t*>(pixels.data() + y * width));
    }
    const std::uint32_t background[] = {pixmap};
    xcb_change_window_attributes(connection_, screen->root, XCB_CW_BACK_PIXMAP, background);
    xcb_clear_area(connection_, 0, screen->root, 0, 0, 0, 0);
    xcb_free_pixmap(connection_, pixmap);
    xcb_free_gc(connection_, gc);
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  xcb_connection_t* connection_;
};

}  // namespace

bool paint_desktop_pattern(const std::string& display, unsigned width, unsigned height) {
  Painter painter(display);
  if (!painter.ok()) {
    std::fprintf(stderr, "cannot open %s\n", display.c_str());
    return false;
  }
  painter.show(width, height, 0);
  return true;
}

int animate_desktop_pattern(const std::string& display, unsigned width, unsigned height,
                            unsigned rate) {
  const pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Painter painter(display);
  if (!painter.ok()) _exit(1);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = std::chrono::steady_clock::now();
  for (unsigned scroll = 0;; scroll += 3) {
    painter.show(width, height, scroll);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace orvo::bench

namespace orvo::bench {
namespace {

// xterm's default font cell ("fixed", 6 x 13 pixels).
constexpr unsigned kCellWidth = 6;
constexpr unsigned kCellHeight = 13;

pid_t spawn_terminal(const std::string& display, const std::string& geometry, const char* command) {
  const pid_t child = fork();
  if (child != 0) return child;
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  setenv("DISPLAY", display.c_str(), 1);
  execlp("xterm", "xterm", "-geometry", geometry.c_str(), "-e", "sh", "-c", command,
         static_cast<char*>(nullptr));
  _exit(127);
}

}  // namespace

BusyTerminals BusyTerminals::start(const std::string& display, unsigned width, unsigned height,
                                   unsigned columns, unsigned rows) {
  static constexpr const char* kCommands[] = {
      "while :; do ls -R /usr; done",
      "yes 'the quick brown fox jumps over the lazy dog 0123456789'",
  };
  return tile(display, width, height, columns, rows, kCommands);
}

BusyTerminals BusyTerminals::still(const std::string& display, unsigned width, unsigned height,
                                   unsigned columns, unsigned rows) {
  static constexpr const char* kCommands[] = {"ls -lR /usr/share | head -200; exec sleep 100000"};
  return tile(display, width, height, columns, rows, kCommands);
}

BusyTerminals BusyTerminals::tile(const std::string& display, unsigned width, unsigned height,
                                  unsigned columns, unsigned rows,
                                  std::span<const char* const> commands) {
  BusyTerminals terminals;
  const unsigned tile_width = width / columns;
  const unsigned tile_height = height / rows;
  // Leave room for the window border so that neighbours do not overlap.
  const unsigned text_columns = (tile_width - 8) / kCellWidth;
  const unsigned text_rows = (tile_height - 8) / kCellHeight;
  for (unsigned row = 0; row < rows; ++row) {
    for (unsigned column = 0; column < columns; ++column) {
      const std::string geometry = std::to_string(text_columns) + "x" + std::to_string(text_rows) +
                                   "+" + std::to_string(column * tile_width) + "+" +
                                   std::to_string(row * tile_height);
      const char* command = commands[terminals.children_.size() % commands.size()];
      terminals.children_.push_back(spawn_terminal(display, geometry, command));
    }
  }
  return terminals;
}

BusyTerminals::BusyTerminals(BusyTerminals&& other) noexcept
    : children_(std::move(other.children_)) {
  other.children_.clear();
}

BusyTerminals::~BusyTerminals() {
  for (const int child : children_) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
  }
  for (const int child : children_)
    waitpid(child, nullptr, 0);
}

}  // namespace orvo::bench
