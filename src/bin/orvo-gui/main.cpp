// orvo-gui: the desktop program.
#include "app/window.h"
#include "bin/orvo-gui/gui_main.h"
#include "settings/program_arguments.h"

int main(int argc, char** argv) {
  orvo::settings::ProgramArguments args(argc, argv, orvo::settings::kSecretOptions);
  const orvo::gui::WindowToolkit toolkit{orvo::ui::show_message_window,
                                         orvo::ui::run_desktop_window};
  return orvo::gui::gui_main(args, toolkit);
}
