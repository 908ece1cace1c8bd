// The program's dark theme, the same whatever the desktop's own theme.
#pragma once

#include <imgui.h>

#include "app/ui.h"

namespace orvo::ui {

namespace theme {
// The theme speaks of widget states that ImGui has no style slot for; the drawing helpers
// apply these themselves.
inline constexpr Colour hovered_border{150, 190, 255};  // 1 point, around hovered and open widgets
inline constexpr Colour not_interactive_fill{56, 70, 92};  // behind disabled widgets
inline constexpr float interactive_height = 32.0f;
}  // namespace theme

// Starts from ImGui's dark look and sets the program's colours, sizes and spacing.
void apply_theme(ImGuiStyle& style);

}  // namespace orvo::ui
