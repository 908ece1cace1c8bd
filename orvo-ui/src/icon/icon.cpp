#include "icon/icon.h"

#include <algorithm>
#include <cmath>

namespace orvo::ui {
namespace {

// The design lives on a 128-unit square; shapes are tested per sample point.
struct Box {
  double left, top, right, bottom, radius;
};

// Inside a rounded rectangle: the distance to the rectangle shrunk by the radius is at most the
// radius.
bool inside(const Box& box, double x, double y) {
  const double cx = std::clamp(x, box.left + box.radius, box.right - box.radius);
  const double cy = std::clamp(y, box.top + box.radius, box.bottom - box.radius);
  const double dx = x - cx;
  const double dy = y - cy;
  return x >= box.left && x <= box.right && y >= box.top && y <= box.bottom &&
         dx * dx + dy * dy <= box.radius * box.radius;
}

constexpr Box kTile{4, 4, 124, 124, 26};
// The monitor: an outlined screen, a neck and a foot.
constexpr Box kScreenOuter{24, 30, 104, 84, 8};
constexpr Box kScreenInner{32, 38, 96, 76, 3};
constexpr Box kNeck{57, 84, 71, 96, 0};
constexpr Box kFoot{42, 94, 86, 102, 4};

bool monitor_at(double x, double y) {
  const bool frame = inside(kScreenOuter, x, y) && !inside(kScreenInner, x, y);
  return frame || inside(kNeck, x, y) || inside(kFoot, x, y);
}

// The tile's blue, a little lighter at the top.
void tile_colour(double y, double rgb[3]) {
  const double t = std::clamp((y - kTile.top) / (kTile.bottom - kTile.top), 0.0, 1.0);
  rgb[0] = 70 + (40 - 70) * t;
  rgb[1] = 130 + (92 - 130) * t;
  rgb[2] = 235 + (196 - 235) * t;
}

}  // namespace

std::vector<std::uint8_t> icon_rgba(int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
  const double unit = 128.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double tile = 0;
      double white = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) * unit;
          const double y = (py + (sy + 0.5) / kSamples) * unit;
          if (!inside(kTile, x, y)) continue;
          tile += 1;
          if (monitor_at(x, y)) white += 1;
        }
      }
      constexpr double kCount = kSamples * kSamples;
      if (tile == 0) continue;
      double rgb[3];
      tile_colour((py + 0.5) * unit, rgb);
      const double w = white / tile;  // share of white within the covered part
      std::uint8_t* out = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
      for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<std::uint8_t>(std::lround(rgb[c] * (1 - w) + 255 * w));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255 * tile / kCount));
    }
  }
  return pixels;
}

}  // namespace orvo::ui
