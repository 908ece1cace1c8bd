#include "app/window_rules.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "text/fill.h"

namespace orvo::ui {
namespace {

using native::CaptureState;

bool waiting_for_public_address(const DesktopApp& app) {
  return app.snapshot.running && app.snapshot.internet_on && !app.snapshot.public_url;
}

bool is_start_notice(std::string_view notice) {
  return notice == kSharingStartedText || notice == kAutoStartedText;
}

constexpr std::string_view kInviteText = "共享这台电脑的画面，让远端浏览器安全地查看与控制。";
constexpr std::string_view kHandleErrorText = "请先处理下方错误；不会自动切换到其他通道。";
constexpr std::string_view kRunningText = "访客需要访问密码。停止共享将同时结束画面与控制。";

}  // namespace

std::optional<std::string> error_text(const DesktopApp& app) {
  if (app.snapshot.error) return app.snapshot.error;
  if (const auto* failed = std::get_if<CaptureState::Failed>(&app.snapshot.capture.value)) {
    return failed->text;
  }
  return app.last_error;
}

bool frp_with_internet(const native::ShareOptions& options) {
  return options.transport == settings::RemoteTransport::FrpInProcess && options.allow_internet;
}

std::optional<std::string> refusal_text(DesktopApp& app) {
  if (app.snapshot.running) return std::nullopt;
  return app.backend->check_transport(app.options);
}

ColouredText headline(const DesktopApp& app, const std::optional<std::string>& refusal) {
  const native::StatusSnapshot& snapshot = app.snapshot;
  if (error_text(app)) {
    return {snapshot.running ? "共享出错" : "启动失败", palette::error};
  }
  if (waiting_for_public_address(app)) {
    if (frp_with_internet(app.options)) return {"进程内 FRP · 入口未就绪", palette::warning};
    return {"本机服务运行中 · 远程未就绪", palette::warning};
  }
  if (!snapshot.running && refusal) return {"共享尚未就绪", palette::warning};
  if (snapshot.viewer_controlling) return {"正在被远程控制", palette::error};
  if (snapshot.viewer_connected) return {"远程已连接 · 仅查看", palette::warning};
  if (snapshot.running) return {"共享正在运行", palette::success};
  return {"共享未启动", palette::muted};
}

bool remote_not_ready(const DesktopApp& app, const std::optional<std::string>& error) {
  return waiting_for_public_address(app) && !error;
}

StatusCardText status_card_text(const std::optional<std::string>& refusal,
                                const std::optional<std::string>& error, bool running,
                                const DesktopApp& app) {
  if (error && running) return {"共享发生错误", kHandleErrorText};
  if (error) return {"共享启动失败", kHandleErrorText};
  if (refusal) return {"共享尚未就绪", kInviteText};
  if (remote_not_ready(app, error)) {
    if (frp_with_internet(app.options)) {
      return {"正在准备公网共享", "正在验证设备、领取会话并验证 HTTPS 入口；不开放本机端口。"};
    }
    return {"本机服务已启动，远程访问尚未就绪",
            "请等待设备码注册成功；采集就绪不代表已能从互联网连接。"};
  }
  if (running && app.snapshot.internet_on) return {"远程访问已开启", kRunningText};
  if (running) return {"本机共享已开启", kRunningText};
  return {"随时开始安全共享", kInviteText};
}

ColouredText viewer_line(const DesktopApp& app) {
  if (app.snapshot.viewer_controlling) {
    return {"⚠ 正在被远程控制：远端可以操作鼠标和键盘", palette::error};
  }
  if (app.snapshot.viewer_connected) {
    return {"远程用户已连接：当前仅查看，尚未开启控制", palette::warning};
  }
  return {"等待远程用户连接；HEVC 编码待机", palette::muted};
}

std::vector<ColouredText> status_messages(const DesktopApp& app,
                                          const std::optional<std::string>& refusal,
                                          const std::optional<std::string>& error) {
  std::vector<ColouredText> messages;
  if (error) {
    messages.push_back({*error, palette::error});
  } else if (refusal) {
    messages.push_back({*refusal, palette::warning});
  }
  if (app.notice == kTrayGoneText) messages.push_back({app.notice, palette::warning});
  return messages;
}

std::vector<ColouredText> capture_lines(const DesktopApp& app) {
  std::vector<ColouredText> lines;
  if (const auto* ready = std::get_if<CaptureState::Ready>(&app.snapshot.capture.value)) {
    lines.push_back({text::fill("采集就绪: {}×{} · 目标 {} FPS（非实测帧率）", ready->width,
                                ready->height, ready->target_fps),
                     palette::muted});
    if (app.snapshot.running && !app.snapshot.viewer_connected) {
      lines.push_back({"远程未连接：HEVC/MFT 编码器尚未启动", palette::muted});
    }
  } else if (const auto* failed = std::get_if<CaptureState::Failed>(&app.snapshot.capture.value)) {
    lines.push_back({text::fill("采集错误: {}", failed->text), palette::error});
  }
  return lines;
}

std::optional<std::string> notice_line(const DesktopApp& app) {
  if (app.notice.empty() || app.notice == app.last_error) return std::nullopt;
  if (app.notice == kTrayGoneText) return std::nullopt;
  if (!is_start_notice(app.notice)) return app.notice;
  if (error_text(app)) return std::nullopt;
  if (waiting_for_public_address(app)) {
    if (frp_with_internet(app.options)) {
      return "共享准备中：设备认证、自动申请及 HTTPS 入口验证通过后才可远程访问";
    }
    return "本机共享服务已启动；设备码注册成功后才能远程访问";
  }
  return app.notice;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return text::fill("{} B", bytes);
  constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char shown[48];
  std::snprintf(shown, sizeof shown, "%.1f %s", value, kUnits[unit]);
  return shown;
}

ProgressBar download_bar(const updater::Downloading& download) {
  const std::string received = format_size(download.downloaded_bytes);
  if (!download.total_bytes) return {0.0f, true, received};
  const std::string both = text::fill("{} / {}", received, format_size(*download.total_bytes));
  if (*download.total_bytes == 0) return {0.0f, true, both};
  const float fraction =
      static_cast<float>(download.downloaded_bytes) / static_cast<float>(*download.total_bytes);
  return {std::min(fraction, 1.0f), false, both};
}

void quit(DesktopApp& app) {
  if (app.quitting) return;
  app.backend->shutdown();
  app.quitting = true;
}

void copy_to_clipboard(DesktopApp& app, const std::string& value) {
  auto written =
      app.clipboard
          ? app.clipboard->write_text(value)
          : std::expected<void, std::string>(std::unexpected(std::string("没有可用的剪贴板")));
  app.notice =
      written ? text::fill("已复制: {}", value) : text::fill("复制失败: {}", written.error());
}

namespace {

void carry_out(DesktopApp& app, TrayCommand command, WindowCommands& commands) {
  switch (command) {
    case TrayCommand::Show:
      commands.show = true;
      break;
    case TrayCommand::Toggle:
      toggle_sharing(app);
      break;
    case TrayCommand::CopyAddr:
      if (app.snapshot.local_url) copy_to_clipboard(app, *app.snapshot.local_url);
      break;
    case TrayCommand::Quit:
      quit(app);
      break;
  }
}

}  // namespace

FrameRequests run_frame_steps(DesktopApp& app) {
  FrameRequests requests;
  const Clock::time_point now = app.now();
  if (now - app.last_poll >= STATUS_POLL_INTERVAL) {
    app.snapshot = app.backend->status();
    app.last_poll = now;
  }

  const updater::UpdateSnapshot update = app.updater->status();
  if (update.restart_pending && !app.quitting) quit(app);

  const bool nothing_changes_by_itself = !app.snapshot.running && !app.backend->frp_session() &&
                                         std::holds_alternative<updater::Disabled>(update.state);
  requests.timed_repaint = !nothing_changes_by_itself;

  if (app.tray) {
    if (const auto command = command_to_carry_out(app.tray->commands().take_all())) {
      // Every tray command brings the window back first (without taking the focus), as the
      // tray's own threads cannot: only this thread may change the window.
      requests.commands.show = true;
      carry_out(app, *command, requests.commands);
    }
  }
  if (const auto command = command_to_carry_out(app.requests->take_all())) {
    carry_out(app, *command, requests.commands);
  }

  const bool tray_shown = app.tray && app.tray->present();
  if (app.window_hidden && !tray_shown && !app.quitting) {
    requests.commands.show = true;
    app.notice = kTrayGoneText;
    app.scroll_to_top = true;
  }
  if (tray_shown && app.notice == kTrayGoneText) app.notice.clear();
  if (requests.commands.show) app.window_hidden = false;

  if (app.quitting) requests.commands.close = true;
  return requests;
}

WindowCommands hide_on_close(DesktopApp& app, bool close_requested) {
  WindowCommands commands;
  if (!close_requested || app.quitting) return commands;
  if (app.tray && app.tray->present()) {
    commands.cancel_close = true;
    commands.hide = true;
    app.window_hidden = true;
    return commands;
  }
  quit(app);
  return commands;
}

}  // namespace orvo::ui
