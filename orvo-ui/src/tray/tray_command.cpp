#include "tray/tray_command.h"

namespace orvo::ui {

std::optional<TrayCommand> command_to_carry_out(const std::vector<TrayCommand>& taken) {
  std::optional<TrayCommand> chosen;
  for (const TrayCommand command : taken) {
    chosen = command;
    if (command == TrayCommand::Quit) break;
  }
  return chosen;
}

}  // namespace orvo::ui
