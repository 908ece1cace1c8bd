#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "updater/apply_script.h"
#include "updater/update_helper.h"

namespace orvo::updater {
namespace {

TEST(UpdatePlan, PlanFileIsIndentedWithTheKeysInOrderAndNoTrailingLineFeed) {
  UpdatePlan plan;
  plan.parent_pid = 4294967295u;
  plan.installer =
      R"(C:\Users\李雷\AppData\Local\Orvo\updates\0.2.0-00000000000000ff\installer.exe)";
  plan.install_dir = R"(C:\Users\李雷\AppData\Local\Programs\Orvo)";
  plan.app_exe = R"(C:\Users\李雷\AppData\Local\Programs\Orvo\Orvo.exe)";
  plan.sha256 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  plan.bytes = 18446744073709551615u;
  plan.version = "0.2.0";
  plan.ready_file = "/tmp/cache/ready";
  plan.log_file = "/tmp/cache/installer.log";
  plan.result_file = "/tmp/updates/last-result.json";
  EXPECT_EQ(plan_json_text(plan),
            "{\n"
            "  \"parentPid\": 4294967295,\n"
            "  \"installer\": "
            "\"C:\\\\Users\\\\李雷\\\\AppData\\\\Local\\\\Orvo\\\\updates\\\\0.2.0-"
            "00000000000000ff\\\\installer.exe\",\n"
            "  \"installDir\": \"C:\\\\Users\\\\李雷\\\\AppData\\\\Local\\\\Programs\\\\Orvo\",\n"
            "  \"appExe\": "
            "\"C:\\\\Users\\\\李雷\\\\AppData\\\\Local\\\\Programs\\\\Orvo\\\\Orvo.exe\",\n"
            "  \"sha256\": "
            "\"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789\",\n"
            "  \"bytes\": 18446744073709551615,\n"
            "  \"version\": \"0.2.0\",\n"
            "  \"readyFile\": \"/tmp/cache/ready\",\n"
            "  \"logFile\": \"/tmp/cache/installer.log\",\n"
            "  \"resultFile\": \"/tmp/updates/last-result.json\"\n"
            "}");
}

TEST(UpdatePlan, PathTextsRefuseInvalidUtf8QuotesAndLineBreaks) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"/home/user/.local/share/Orvo/updates/0.2.0-0123456789abcdef/installer.exe", true},
      {"/home/用户/下载/Orvo 更新/ready", true},
      {"/opt/with space/and'apostrophe/$dollar`tick", true},
      {"/bad\xFFname", false},
      {"/overlong\xC0\xAF", false},
      {"/cut\xE4\xB8", false},
      {"/with\"quote", false},
      {"/with\rreturn", false},
      {"/with\nfeed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto text = plan_path_text(std::filesystem::path(c.path));
    if (c.accepted) {
      ASSERT_TRUE(text.has_value()) << text.error();
      EXPECT_EQ(*text, c.path);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), "更新路径包含不支持的字符");
    }
  }
}

TEST(ApplyScript, FileHasOneByteOrderMarkAndCrLfLineEnds) {
  const std::string bytes = apply_script_file_bytes();
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(bytes.find("\xEF\xBB\xBF", 3), std::string::npos);
  EXPECT_EQ(bytes.substr(3, 6), "param(");
  std::size_t line_feeds = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line_feeds;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(bytes[i - 1], '\r') << "lone line feed at byte " << i;
    } else if (bytes[i] == '\r') {
      ASSERT_LT(i + 1, bytes.size());
      EXPECT_EQ(bytes[i + 1], '\n') << "lone carriage return at byte " << i;
    }
  }
  EXPECT_GT(line_feeds, 100u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  // The text kept in the program is the same script with LF line ends.
  std::string text(apply_script_text());
  std::string expected = "\xEF\xBB\xBF";
  for (char c : text) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(bytes, expected);
}

TEST(ApplyScript, NamesItsParameterSwitchesAndMessages) {
  const std::string_view text = apply_script_text();
  const char* const needed[] = {
      "[Parameter(Mandatory = $true)]",
      "[string]$PlanPath",
      "Set-StrictMode -Version Latest",
      "$ErrorActionPreference = 'Stop'",
      "function Write-Result",
      "[System.Security.Cryptography.SHA256]::Create()",
      "Start-Process",
      "-WindowStyle Hidden",
      "WaitForExit(120000)",
      "'/SP-'",
      "'/VERYSILENT'",
      "'/SUPPRESSMSGBOXES'",
      "'/NORESTART'",
      "'/DIR=\"' + $installDir + '\"'",
      "'/LOG=\"' + $logFile + '\"'",
      "\"Invalid update path: $key\"",
      "'Installer not found'",
      "'Application not found'",
      "'The application did not exit within 120 seconds; installation was not started'",
      "'Installer size verification failed'",
      "'Installer SHA-256 verification failed'",
      "\"Installer exited with code $exitCode\"",
      "'Update installed successfully'",
      "'ready'",
      "exit 0",
      "exit 1",
  };
  for (const char* piece : needed) {
    SCOPED_TRACE(piece);
    EXPECT_NE(text.find(piece), std::string_view::npos);
  }
  // Every key the script reads from the plan and writes to the result.
  for (const char* key : {"'installer'", "'installDir'", "'appExe'", "'readyFile'", "'logFile'",
                          "'resultFile'", "'parentPid'", "'bytes'", "'sha256'", "'version'",
                          "success =", "message =", "version =", "logFile =", "time    ="}) {
    SCOPED_TRACE(key);
    EXPECT_NE(text.find(key), std::string_view::npos);
  }
  // The digest comes from .NET directly, not from PowerShell's module commands.
  EXPECT_EQ(text.find("Get-FileHash"), std::string_view::npos);
  // The script is plain ASCII, so no code page can misread it.
  for (char c : text)
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

}  // namespace
}  // namespace orvo::updater
