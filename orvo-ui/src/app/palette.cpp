#include "app/palette.h"

#include <algorithm>
#include <cmath>

namespace orvo::ui {
namespace {

std::uint8_t scaled_channel(std::uint8_t channel, double factor) {
  const double value = std::trunc(channel * factor + 0.5);
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

}  // namespace

Colour scaled(Colour colour, double factor) {
  return {scaled_channel(colour.r, factor), scaled_channel(colour.g, factor),
          scaled_channel(colour.b, factor), scaled_channel(colour.a, factor)};
}

Colour translucent(Colour colour, double factor) {
  return {colour.r, colour.g, colour.b, scaled_channel(colour.a, factor)};
}

}  // namespace orvo::ui
