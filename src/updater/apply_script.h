// The apply script, apply-update.ps1: run by Windows PowerShell with -PlanPath, it waits for this
// program to exit, checks the installer again, runs it silently, records the outcome in the
// result file and starts the program again.
#pragma once

#include <string>
#include <string_view>

namespace orvo::updater {

// The script's text with LF line ends and no byte order mark, as it is kept in the source.
std::string_view apply_script_text();

// The file's bytes: the UTF-8 byte order mark EF BB BF once, then the text with CR LF line ends.
std::string apply_script_file_bytes();

}  // namespace orvo::updater
