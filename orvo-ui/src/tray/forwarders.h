// The tray's two forwarder threads' bodies: each waits on its event stream, turns what it takes
// into a command and sends it to the window (the channel's send wakes the window loop). Each
// returns when its stream is closed.
#pragma once

#include <string>

#include "tray/event_stream.h"
#include "tray/tray_command.h"
#include "tray/tray_menu.h"

namespace orvo::ui {

// A chosen menu item, by its item id ("show", ...).
struct MenuEvent {
  std::string item_id;
};

void forward_tray_clicks(EventStream<IconEvent>& events, TrayChannel& commands);
void forward_menu_events(EventStream<MenuEvent>& events, TrayChannel& commands);

}  // namespace orvo::ui
