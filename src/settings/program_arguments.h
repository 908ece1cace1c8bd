// The program's command line, copied once at start out of the process's argument area. Here any
// local user can read a process's arguments (/proc/<pid>/cmdline, ps), so every value the user
// typed for a secret option is blanked in that area as soon as it is copied: the argument after
// each occurrence of the option (only the first is the value the program reads, but a repeat is
// typed as a secret all the same) and what follows the "=" of an argument "<option>=..." (a form
// the program does not read). The option's name stays. The copies keep everything, and are
// wiped, whole capacity, once the program has read its options, or when they go.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::settings {

// The options of both programs whose value is a secret.
inline constexpr std::string_view kSecretOptions[] = {"--password"};

class ProgramArguments {
 public:
  // `argv` holds `argc` texts, the program path first. Every value of each of `secret_options`
  // is zeroed in place, as above.
  ProgramArguments(int argc, char** argv, std::span<const std::string_view> secret_options);
  // A command line that is in no argument area (tests).
  explicit ProgramArguments(std::vector<std::string> list) : list_(std::move(list)) {}
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;
  ~ProgramArguments() { wipe(); }

  std::span<const std::string> list() const { return list_; }
  // Every copy zeroed and the list emptied: call it once the options have been read.
  void wipe();

 private:
  std::vector<std::string> list_;
};

}  // namespace orvo::settings
