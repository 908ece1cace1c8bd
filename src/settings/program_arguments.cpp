#include "settings/program_arguments.h"

#include <cstdint>
#include <cstring>

#include "platform/secure_wipe.h"
#include "settings/option_rules.h"

namespace orvo::settings {

ProgramArguments::ProgramArguments(int argc, char** argv,
                                   std::span<const std::string_view> secret_options) {
  // Reserved up front: a vector that grows moves short texts and leaves them in its old buffer.
  list_.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    list_.emplace_back(argv[i]);
  for (const std::string_view option : secret_options) {
    if (const auto at = arg_value_index(list_, option)) {
      platform::secure_wipe(
          std::span(reinterpret_cast<std::uint8_t*>(argv[*at]), std::strlen(argv[*at])));
    }
  }
}

void ProgramArguments::wipe() {
  for (std::string& argument : list_)
    platform::secure_wipe(argument);
  list_.clear();
}

}  // namespace orvo::settings
