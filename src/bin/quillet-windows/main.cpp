// quillet-windows: the console host.
#include <unistd.h>

#include <string>

#include "bin/quillet-windows/console_main.h"
#include "settings/program_arguments.h"

int main(int argc, char** argv) {
  orvo::settings::ProgramArguments args(argc, argv, orvo::settings::kSecretOptions);
  auto ran = orvo::console::console_main(args);
  if (ran) return 0;
  const std::string line = orvo::console::error_line(ran.error()) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
