// orvo-gui: the desktop program.
#include <string>
#include <vector>

#include "app/window.h"
#include "bin/orvo-gui/gui_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const orvo::gui::WindowToolkit toolkit{orvo::ui::show_message_window,
                                         orvo::ui::run_desktop_window};
  return orvo::gui::gui_main(args, toolkit);
}
