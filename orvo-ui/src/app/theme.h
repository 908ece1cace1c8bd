// The program's dark theme, the same whatever the desktop's own theme.
#pragma once

#include <imgui.h>

#include "app/ui.h"

namespace orvo::ui {

namespace theme {
// The widget states' colours. Some states have no ImGui style slot (the hovered border, the
// fill behind a disabled widget, the hovered fill of a text field); the drawing helpers apply
// those themselves.
inline constexpr Colour widget_fill{18, 30, 48};        // buttons, headers: every state's fill
inline constexpr Colour field_fill{13, 22, 37};         // text, number and check fields sit on it
inline constexpr Colour border{55, 75, 102};            // 1 point, every state
inline constexpr Colour hovered_fill{35, 53, 78};       // hovered and open
inline constexpr Colour hovered_border{150, 190, 255};  // 1 point, around hovered and open widgets
inline constexpr Colour pressed_fill{40, 61, 89};
inline constexpr Colour selection{50, 100, 201};  // the current entry of a list, selected text
inline constexpr Colour not_interactive_fill{56, 70, 92};  // behind disabled widgets
inline constexpr float interactive_height = 32.0f;
}  // namespace theme

// Starts from ImGui's dark look and sets the program's colours, sizes and spacing.
void apply_theme(ImGuiStyle& style);

}  // namespace orvo::ui
