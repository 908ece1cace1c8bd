#include "app/theme.h"

namespace orvo::ui {
namespace {

ImVec4 hex(unsigned rgb, float alpha = 1.0f) {
  return ImVec4(((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f,
                alpha);
}

}  // namespace

void apply_theme(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;

  // Text colour, for all text; also the text cursor's colour (ImGui 1.86 draws the cursor one
  // pixel wide and has no setting for its width).
  c[ImGuiCol_Text] = hex(0xEDF3FB);

  // Every widget state: border 1 point #374B66, fills #121E30, corner radius 8. (Headers of
  // collapsing sections take the fill from the drawing helpers: ImGui's Header colour is also
  // the mark of a list's current entry, the selection below.)
  style.FrameBorderSize = 1.0f;
  c[ImGuiCol_Border] = float_colour(theme::border);
  c[ImGuiCol_Button] = float_colour(theme::widget_fill);
  c[ImGuiCol_Tab] = float_colour(theme::widget_fill);
  style.FrameRounding = 8.0f;
  style.GrabRounding = 8.0f;
  style.TabRounding = 8.0f;

  // Not interactive, weak background #38465C: ImGui has no state of its own for it; the
  // drawing helpers fill disabled widgets with theme::not_interactive_fill.

  // Hovered and open: fills #23354E, border 1 point #96BEFF (drawn by the helpers as
  // theme::hovered_border, one point outside the widget, which stands for the 1-point
  // expansion ImGui cannot give a widget).
  c[ImGuiCol_ButtonHovered] = float_colour(theme::hovered_fill);
  c[ImGuiCol_FrameBgHovered] = float_colour(theme::hovered_fill);
  c[ImGuiCol_HeaderHovered] = float_colour(theme::hovered_fill);
  c[ImGuiCol_TabHovered] = float_colour(theme::hovered_fill);

  // Pressed: fills #283D59.
  c[ImGuiCol_ButtonActive] = float_colour(theme::pressed_fill);
  c[ImGuiCol_FrameBgActive] = float_colour(theme::pressed_fill);
  c[ImGuiCol_HeaderActive] = float_colour(theme::pressed_fill);
  c[ImGuiCol_TabActive] = float_colour(theme::pressed_fill);

  // Selection: background #3264C9, stroke #EDF3FB: the current entry of a combo box's list
  // (ImGui fills a selected entry with the Header colour) and selected text (drawn under it).
  c[ImGuiCol_Header] = float_colour(theme::selection);
  c[ImGuiCol_TextSelectedBg] = float_colour(theme::selection);
  c[ImGuiCol_CheckMark] = hex(0xEDF3FB);
  c[ImGuiCol_SliderGrab] = hex(0x3264C9);
  c[ImGuiCol_SliderGrabActive] = hex(0x3264C9);

  // Hyperlinks #96BEFF: the window draws none; keyboard focus takes that colour.
  c[ImGuiCol_NavHighlight] = hex(0x96BEFF);

  // Faint background #121E30: alternate rows.
  c[ImGuiCol_TableRowBgAlt] = hex(0x121E30);

  // Extreme and code background #0D1625: text and number fields, check boxes and progress
  // bars sit on it.
  c[ImGuiCol_FrameBg] = float_colour(theme::field_fill);

  // Warning #FFD080 and error #FF9F9F text are the palette's (app/ui.h).

  // Window fill and border: #121E30, 1 point #374B66 (pop-ups, combo lists, tooltips).
  c[ImGuiCol_PopupBg] = hex(0x121E30);
  style.WindowBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;

  // Panel fill #0B1220: the main window's background.
  c[ImGuiCol_WindowBg] = hex(0x0B1220);
  c[ImGuiCol_ChildBg] = hex(0x0B1220, 0.0f);

  // Window and menu corner radius 6.
  style.WindowRounding = 6.0f;
  style.PopupRounding = 6.0f;
  style.ChildRounding = 6.0f;

  // Item spacing 10 x 10.
  style.ItemSpacing = ImVec2(10.0f, 10.0f);

  // Space between a button's border and its text 12 x 7, and interactive widgets 32 points
  // tall: with 14-point text, 9 points above and below make the 32 (7 would give 28).
  style.FramePadding = ImVec2(12.0f, (theme::interactive_height - 14.0f) / 2.0f);

  // Text sizes (body 14, button 14, small 12) are the font set's (fonts/fonts.h).
  // Shadows, the resize corner, clipping and the cursor's blinking keep ImGui's defaults.
}

}  // namespace orvo::ui
