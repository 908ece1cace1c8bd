#include "settings/program_arguments.h"

#include <cstring>

#include "platform/secure_wipe.h"

namespace orvo::settings {

namespace {

void zero_from(char* argument, std::size_t offset) {
  const std::size_t length = std::strlen(argument);
  if (offset >= length) return;
  platform::secure_wipe(argument + offset, length - offset);
}

}  // namespace

ProgramArguments::ProgramArguments(int argc, char** argv,
                                   std::span<const std::string_view> secret_options) {
  // Reserved up front: a vector that grows moves short texts and leaves them in its old buffer.
  list_.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    list_.emplace_back(argv[i]);
  // Judged on the copies, so that a value already zeroed (the option's name given as its own
  // value) still hides the argument after it.
  for (const std::string_view option : secret_options) {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      const std::string_view argument = list_[i];
      if (argument == option && i + 1 < list_.size()) zero_from(argv[i + 1], 0);
      if (argument.starts_with(option) && argument.substr(option.size()).starts_with('='))
        zero_from(argv[i], option.size() + 1);
    }
  }
}

void ProgramArguments::wipe() {
  for (std::string& argument : list_)
    platform::secure_wipe(argument);
  list_.clear();
}

}  // namespace orvo::settings
