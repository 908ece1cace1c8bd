// quillet-windows: the console host.
#include <unistd.h>

#include <string>
#include <vector>

#include "bin/quillet-windows/console_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto ran = orvo::console::console_main(args);
  if (ran) return 0;
  const std::string line = orvo::console::error_line(ran.error()) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
