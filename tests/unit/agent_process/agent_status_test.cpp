#include "agent_process/agent_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::agent_process {
namespace {

const std::string kMissingComponent =
    "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）";
const std::string kNativeModule =
    "隧道原生模块无法加载：请使用 Windows x64 完整安装包并检查系统运行库";
const std::string kAccess = "隧道组件或设备身份目录不可访问，请检查当前用户权限和安全软件";

std::string repeat(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

AgentStatus after_lines(AgentStatus status, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (auto update = parse_status_line(line)) apply_status_update(status, std::move(*update));
  }
  return status;
}

AgentStatus status_of(bool online, std::optional<std::string> device, std::string message,
                      std::optional<std::string> error) {
  AgentStatus status;
  status.online = online;
  status.device = std::move(device);
  status.message = std::move(message);
  status.error = std::move(error);
  return status;
}

void expect_status(const AgentStatus& actual, const AgentStatus& expected) {
  EXPECT_EQ(actual.online, expected.online);
  EXPECT_EQ(actual.device, expected.device);
  EXPECT_EQ(actual.message, expected.message);
  EXPECT_EQ(actual.error, expected.error);
}

TEST(AgentStatus, StartsOfflineAskingForADeviceCode) {
  expect_status(AgentStatus{}, status_of(false, std::nullopt, "正在申请唯一设备码…", std::nullopt));
}

TEST(AgentStatus, StatusLinesChangeTheStatusAsTheTableSays) {
  const std::string start = "正在申请唯一设备码…";
  const std::string earlier_error = "ORVO_STATUS {\"online\":false,\"error\":\"断开\"}";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    AgentStatus expected;
  };
  const Case cases[] = {
      {"online with a device code",
       {R"(ORVO_STATUS {"online":true,"device":"12345678","message":"在线"})"},
       status_of(true, "12345678", "在线", std::nullopt)},
      {"nine digits give no device code",
       {R"(ORVO_STATUS {"online":true,"device":"123456789"})"},
       status_of(true, std::nullopt, start, std::nullopt)},
      {"a letter gives no device code",
       {R"(ORVO_STATUS {"online":true,"device":"1234a"})"},
       status_of(true, std::nullopt, start, std::nullopt)},
      {"an empty device gives none",
       {R"(ORVO_STATUS {"online":true,"device":""})"},
       status_of(true, std::nullopt, start, std::nullopt)},
      {"a device that is a number gives none",
       {R"(ORVO_STATUS {"online":true,"device":1234})"},
       status_of(true, std::nullopt, start, std::nullopt)},
      {"full-width digits are not ASCII digits",
       {R"(ORVO_STATUS {"online":true,"device":"１２"})"},
       status_of(true, std::nullopt, start, std::nullopt)},
      {"offline never keeps a device code",
       {R"(ORVO_STATUS {"online":true,"device":"42"})", R"(ORVO_STATUS {"device":"42"})"},
       status_of(false, std::nullopt, start, std::nullopt)},
      {"online only for the value true",
       {R"(ORVO_STATUS {"online":"true","device":"42"})"},
       status_of(false, std::nullopt, start, std::nullopt)},
      {"the prefix with nothing after it changes nothing",
       {R"(ORVO_STATUS {"online":true,"device":"42"})", "ORVO_STATUS "},
       status_of(true, "42", start, std::nullopt)},
      {"text that is not JSON changes nothing",
       {R"(ORVO_STATUS {"online":true,"device":"42"})", "ORVO_STATUS online", "ORVO_STATUS {"},
       status_of(true, "42", start, std::nullopt)},
      {"lines without the prefix are ignored",
       {R"(ORVO_STATUS {"online":true,"device":"42"})", R"(ORVO_STATUS{"online":false})",
        R"( ORVO_STATUS {"online":false})", R"(orvo_status {"online":false})", ""},
       status_of(true, "42", start, std::nullopt)},
      {"JSON that is not an object counts as offline",
       {R"(ORVO_STATUS {"online":true,"device":"42","message":"m"})", "ORVO_STATUS 5"},
       status_of(false, std::nullopt, "m", std::nullopt)},
      {"an offline line without error keeps an earlier error",
       {earlier_error, R"(ORVO_STATUS {"online":false,"message":"重试"})"},
       status_of(false, std::nullopt, "重试", "断开")},
      {"an online line without error clears it",
       {earlier_error, R"(ORVO_STATUS {"online":true})"},
       status_of(true, std::nullopt, start, std::nullopt)},
      {"an online line with an error keeps that error",
       {R"(ORVO_STATUS {"online":true,"error":"慢"})"},
       status_of(true, std::nullopt, start, "慢")},
      {"message and error that are not strings are left alone",
       {earlier_error, R"(ORVO_STATUS {"online":false,"message":7,"error":null})"},
       status_of(false, std::nullopt, start, "断开")},
      {"other keys are ignored, space around the object too",
       {"ORVO_STATUS  {\"online\":true,\"device\":\"9\",\"extra\":[1,2]}  "},
       status_of(true, "9", start, std::nullopt)},
      {"a repeated key takes its last value",
       {R"(ORVO_STATUS {"online":false,"online":true,"device":"3"})"},
       status_of(true, "3", start, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_status(after_lines(AgentStatus{}, c.lines), c.expected);
  }
}

TEST(AgentStatus, MessageAndErrorKeepTheirFirst240Characters) {
  const std::string long_text = repeat("设", 300);
  const std::string line = R"(ORVO_STATUS {"online":false,"message":")" + long_text +
                           R"(","error":")" + repeat("e", 300) + R"("})";
  const AgentStatus status = after_lines(AgentStatus{}, {line});
  EXPECT_EQ(status.message, repeat("设", 240));
  EXPECT_EQ(status.error, repeat("e", 240));
  // Exactly 240 characters stay whole.
  const AgentStatus exact =
      after_lines(AgentStatus{}, {R"(ORVO_STATUS {"message":")" + repeat("😀", 240) + R"("})"});
  EXPECT_EQ(exact.message, repeat("😀", 240));
}

TEST(AgentStatus, TheEndOfTheStreamMarksTheAgentOffline) {
  AgentStatus running = status_of(true, "42", "在线", std::nullopt);
  mark_agent_ended(running);
  expect_status(running, status_of(false, std::nullopt, "在线", "隧道 agent 已退出"));

  AgentStatus failed = status_of(false, std::nullopt, "m", "令牌无效");
  mark_agent_ended(failed);
  expect_status(failed, status_of(false, std::nullopt, "m", "令牌无效"));
}

TEST(AgentStatus, StandardErrorLinesGiveTheFirstMatchingHint) {
  struct Case {
    std::string line;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"Error: Cannot find module 'wrtc'", kMissingComponent},
      {"code: 'MODULE_NOT_FOUND'", kMissingComponent},
      {"Error: ERR_DLOPEN_FAILED", kNativeModule},
      {"%1 is not a valid Win32 application.", kNativeModule},
      {"Error: EACCES: permission denied, open 'x'", kAccess},
      {"Error: EPERM: operation not permitted", kAccess},
      // The missing component rule comes first, wherever the words stand in the line.
      {"EPERM while loading: MODULE_NOT_FOUND", kMissingComponent},
      {"EACCES ERR_DLOPEN_FAILED", kNativeModule},
      {"Cannot find module and not a valid Win32", kMissingComponent},
      {"eperm", std::nullopt},
      {"cannot find module", std::nullopt},
      {"Warning: something harmless", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto hint = stderr_hint(c.line);
    EXPECT_EQ(hint ? std::optional<std::string>(std::string(*hint)) : std::nullopt, c.hint);
  }
}

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  AgentLineSplitter splitter;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& chunk : chunks)
    splitter.feed(chunk, collect);
  splitter.finish(collect);
  return lines;
}

std::vector<std::string> split_byte_by_byte(const std::string& text) {
  std::vector<std::string> chunks;
  for (char c : text)
    chunks.emplace_back(1, c);
  return split(chunks);
}

TEST(AgentLineSplitter, SplitsLinesAsTheReadersNeed) {
  const std::size_t limit = AgentLineSplitter::kMaxLineBytes;
  const std::string at_limit(limit, 'a');
  const std::string over_limit(limit + 1, 'b');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"line feeds", "one\ntwo\n", {"one", "two"}},
      {"CR LF loses both", "one\r\ntwo\r\n", {"one", "two"}},
      {"a CR elsewhere stays", "a\rb\n\r\r\n", {"a\rb", "\r"}},
      {"a last line without line feed counts", "one\ntwo", {"one", "two"}},
      {"a last CR without line feed stays", "one\r", {"one\r"}},
      {"empty lines are lines", "\n\n", {"", ""}},
      {"nothing after the last line feed is no line", "one\n", {"one"}},
      {"an invalid line is skipped, reading goes on", "ok\n\xff\xfe\nstill\n", {"ok", "still"}},
      {"a truncated sequence is invalid", "a\xe4\xbd\nb\n", {"b"}},
      {"a valid multibyte line", "设备\n", {"设备"}},
      {"an invalid last line is skipped", "ok\n\xc3\x28", {"ok"}},
      {"a line at the limit is kept", at_limit + "\nnext\n", {at_limit, "next"}},
      {"a line at the limit with CR LF is kept", at_limit + "\r\n", {at_limit}},
      {"a line over the limit is dropped up to its line feed",
       over_limit + "ORVO_STATUS {}\nnext\n",
       {"next"}},
      {"an overlong last line is dropped", "first\n" + over_limit, {"first"}},
      {"an overlong line whose CR falls at the limit",
       std::string(limit, 'c') + "d\r\nnext\n",
       {"next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split({c.input}), c.lines);
    // However the pipe cuts the bytes, the lines are the same.
    EXPECT_EQ(split_byte_by_byte(c.input), c.lines);
    if (c.input.size() > 8192) {
      std::vector<std::string> reads;
      for (std::size_t at = 0; at < c.input.size(); at += 8192)
        reads.push_back(c.input.substr(at, 8192));
      EXPECT_EQ(split(reads), c.lines);
    }
  }
}

}  // namespace
}  // namespace orvo::agent_process
