// The program's icon, drawn in code: a blue rounded square with a white outlined monitor.
// The window uses it at 128 x 128, the notification area at 32 x 32; both are drawn from the
// same design at their own size, not scaled from one another, so the small one stays crisp.
#pragma once

#include <cstdint>
#include <vector>

namespace orvo::ui {

inline constexpr int kWindowIconSize = 128;
inline constexpr int kTrayIconSize = 32;

// size x size pixels, row by row from the top left, 4 bytes each: red, green, blue, alpha
// (alpha not premultiplied). A 128-pixel icon is 65,536 bytes.
std::vector<std::uint8_t> icon_rgba(int size);

}  // namespace orvo::ui
