#include "desktop_pattern.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace orvo::bench {
namespace {

std::vector<std::uint32_t> make_pattern(unsigned width, unsigned height) {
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
  // Windows: flat light areas with rows of dark glyph-like dots.
  const unsigned windows[][4] = {{100, 80, 900, 600}, {700, 300, 1100, 700}, {60, 720, 700, 320}};
  for (const auto& w : windows) {
    for (unsigned y = w[1]; y < std::min(height, w[1] + w[3]); ++y) {
      for (unsigned x = w[0]; x < std::min(width, w[0] + w[2]); ++x) {
        const bool title = y < w[1] + 28;
        const unsigned row = (y - w[1]) / 18, in_row = (y - w[1]) % 18;
        const unsigned column = (x - w[0]) / 8, in_column = (x - w[0]) % 8;
        const bool text_row = !title && in_row < 11 && in_column < 7 && x > w[0] + 12;
        // Glyph-like cells: a fixed 7x11 bitmap per "character", as text on screen repeats.
        const std::uint32_t glyph = glyphs[(row * 31 + column * 7) % glyphs.size()];
        const bool ink = text_row && ((glyph >> ((in_row * 7 + in_column) % 32)) & 1);
        pixels[y * width + x] = title ? 0x3050a0 : ink ? 0x202020 : 0xf4f4f0;
      }
    }
  }
  return pixels;
}

}  // namespace

bool paint_desktop_pattern(const std::string& display, unsigned width, unsigned height) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "cannot open %s\n", display.c_str());
    xcb_disconnect(connection);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_pixmap_t pixmap = xcb_generate_id(connection);
  xcb_create_pixmap(connection, screen->root_depth, pixmap, screen->root, width, height);
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, pixmap, 0, nullptr);

  const auto pixels = make_pattern(width, height);
  const unsigned rows_per_request = 64;
  for (unsigned y = 0; y < height; y += rows_per_request) {
    const unsigned rows = std::min(rows_per_request, height - y);
    xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, rows, 0, y, 0,
                  screen->root_depth, width * rows * 4,
                  reinterpret_cast<const std::uint8_t*>(pixels.data() + y * width));
  }
  const std::uint32_t background[] = {pixmap};
  xcb_change_window_attributes(connection, screen->root, XCB_CW_BACK_PIXMAP, background);
  xcb_clear_area(connection, 0, screen->root, 0, 0, 0, 0);
  xcb_free_pixmap(connection, pixmap);
  xcb_free_gc(connection, gc);
  free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  xcb_disconnect(connection);
  return true;
}

}  // namespace orvo::bench
