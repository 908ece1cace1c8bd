// orvo-gui: the desktop program.
#include <string>
#include <vector>

#include "bin/orvo-gui/gui_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return orvo::gui::gui_main(args);
}
