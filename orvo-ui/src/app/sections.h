// The main window's sections and the drawing helpers they share. Each section lays itself out
// afresh every frame from the app and writes the user's edits straight into its options; none
// keeps state of its own beyond what ImGui keeps per widget id (an open combo, a focused field).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop_app.h"
#include "app/ui.h"
#include "app/window_rules.h"

namespace orvo::ui {

// Heading of a section: the text at 14 points in the text colour, strong, then 6 points.
void section_title(Ui& ui, std::string_view text);
// A button in the compact style; true when clicked.
bool small_button(Ui& ui, std::string_view text);

struct GridRow {
  std::string label;
  std::string value;
};
// A read-only grid of two columns (labels muted, values wrapping), rows at least 20 points tall,
// 18 points between columns and 12 between rows.
void locked_grid(Ui& ui, std::string_view id, const std::vector<GridRow>& rows);

void draw_connection_settings(Ui& ui, bool running, DesktopApp& app);
void draw_address_card(Ui& ui, DesktopApp& app);

// The collapsible picture settings for the next start (locked while sharing runs).
void draw_display_settings(Ui& ui, bool running, native::ShareOptions& options);
// The in-process FRP transport's section; `open_import` opens its import section.
void draw_frp_session(Ui& ui, DesktopApp& app, bool open_import);
// The debug import of a session lease: a masked field and its button.
void import_frp_lease(Ui& ui, DesktopApp& app);
// The online updater's state and actions.
void draw_update_panel(Ui& ui, const updater::UpdateSnapshot& update, bool running,
                       DesktopApp& app);

// The top of the main panel: the header row and the first card.
void draw_header(Ui& ui, const ColouredText& headline, WindowCommands& commands);
void draw_version_block(Ui& ui);
void draw_status_pill(Ui& ui, const ColouredText& headline);
void draw_status_card(Ui& ui, const std::optional<std::string>& refusal,
                      const std::optional<std::string>& error, bool running, DesktopApp& app);
void draw_message_box(Ui& ui, std::string_view text, Colour colour);

// The whole panel: header, sections in their cards, and the lines below them.
void draw_main_panel(Ui& ui, DesktopApp& app, WindowCommands& commands);
// The window's one full-size panel with its fill and margin, holding a vertical scroll area.
void draw_central_panel(Ui& ui, DesktopApp& app, WindowCommands& commands);

// Labels of the transports, as the combo box and the locked grid show them.
std::string_view transport_label(settings::RemoteTransport transport);

}  // namespace orvo::ui
