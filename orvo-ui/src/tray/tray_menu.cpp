#include "tray/tray_menu.h"

#include "icon/icon.h"

namespace orvo::ui {

std::optional<TrayCommand> command_for_menu_item(std::string_view item_id) {
  if (item_id == "show") return TrayCommand::Show;
  if (item_id == "toggle") return TrayCommand::Toggle;
  if (item_id == "copy_addr") return TrayCommand::CopyAddr;
  if (item_id == "quit") return TrayCommand::Quit;
  return std::nullopt;
}

std::optional<TrayCommand> command_for_icon_event(IconEvent event) {
  if (event == IconEvent::Activate) return TrayCommand::Show;
  return std::nullopt;
}

std::vector<std::uint8_t> rgba_to_network_argb(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> argb(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

std::vector<std::uint8_t> tray_icon_argb() {
  return rgba_to_network_argb(icon_rgba(kTrayIconSize));
}

}  // namespace orvo::ui
