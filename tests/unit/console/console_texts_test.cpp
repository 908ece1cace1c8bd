// The console program's own texts: the quoted error line and the Ctrl+C handler's error.
#include <gtest/gtest.h>

#include "bin/quillet-windows/console_main.h"

namespace orvo::console {
namespace {

TEST(ConsoleTexts, ErrorLinesEscapeQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"端口无效", R"(Error: "端口无效")"},
      {R"(say "hi" \ bye)", R"(Error: "say \"hi\" \\ bye")"},
      {"tab\there\r\nend", R"(Error: "tab\there\r\nend")"},
      {std::string("nul\0byte", 8), R"(Error: "nul\0byte")"},
      {"bell\x07 esc\x1b del\x7f", R"(Error: "bell\u{7} esc\u{1b} del\u{7f}")"},
      {"", R"(Error: "")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_line(c.text), c.line);
}

TEST(ConsoleTexts, TheCtrlCHandlerErrorCarriesItsDescription) {
  EXPECT_EQ(ctrl_c_install_error("no thread"), "无法安装 Ctrl+C 处理器：no thread");
}

}  // namespace
}  // namespace orvo::console
