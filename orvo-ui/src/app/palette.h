// The window's colours. Plain data, shared by the drawing code and the rules that choose what
// each state shows.
#pragma once

#include <cstdint>

namespace orvo::ui {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// Every channel, alpha included, times `factor`: c x factor + 0.5, truncated, kept within 0..255.
// That is a colour with premultiplied alpha: `factor` of the colour over what lies below.
Colour scaled(Colour colour, double factor);
// The same colour for a toolkit that blends straight alpha, as ImGui does: the colour itself,
// its alpha times `factor` (same rounding). Drawn, it gives what `scaled` means; `scaled` drawn
// as it is would give the square of the factor.
Colour translucent(Colour colour, double factor);

namespace palette {
inline constexpr Colour text{237, 243, 251};
inline constexpr Colour muted{186, 200, 220};
inline constexpr Colour warning{255, 208, 128};
inline constexpr Colour error{255, 159, 159};
inline constexpr Colour success{101, 223, 176};
inline constexpr Colour accent{50, 100, 201};
inline constexpr Colour panel_fill{11, 18, 32};
inline constexpr Colour card_fill{18, 30, 48};
inline constexpr Colour card_border{55, 75, 102};
}  // namespace palette

}  // namespace orvo::ui
