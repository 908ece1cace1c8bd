#include "tray/forwarders.h"

namespace orvo::ui {

void forward_tray_clicks(EventStream<IconEvent>& events, TrayChannel& commands) {
  while (const std::optional<IconEvent> event = events.next()) {
    if (const auto command = command_for_icon_event(*event)) commands.send(*command);
  }
}

void forward_menu_events(EventStream<MenuEvent>& events, TrayChannel& commands) {
  while (const std::optional<MenuEvent> event = events.next()) {
    if (const auto command = command_for_menu_item(event->item_id)) commands.send(*command);
  }
}

}  // namespace orvo::ui
