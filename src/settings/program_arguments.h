// The program's command line, copied once at start out of the process's argument area. Here any
// local user can read a process's arguments (/proc/<pid>/cmdline, ps), so the value of a secret
// option is blanked in that area as soon as it is copied; the option's name stays. The copies are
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
  // `argv` holds `argc` texts, the program path first. The value that `arg_value` would give for
  // each of `secret_options` is zeroed in place.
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
