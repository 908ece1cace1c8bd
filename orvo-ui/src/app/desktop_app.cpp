#include "app/desktop_app.h"

#include <cstring>
#include <utility>

#include "app/secret_field.h"
#include "platform/secure_wipe.h"
#include "platform/x11_clipboard.h"
#include "settings/option_rules.h"
#include "settings/user_settings.h"
#include "text/fill.h"
#include "text/utf8.h"

namespace orvo::ui {

LeaseText::LeaseText() : bytes_(new char[kCapacity]()) {}

LeaseText::~LeaseText() {
  wipe();
}

std::string_view LeaseText::text() const {
  return std::string_view(bytes_.get(), ::strnlen(bytes_.get(), kCapacity));
}

void LeaseText::wipe() {
  platform::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(bytes_.get()), kCapacity));
}

DesktopApp::~DesktopApp() {
  // The controller goes first: its teardown stops sharing. The edited password wipes itself.
  backend.reset();
}

updater::UpdateSnapshot DisabledUpdater::status() {
  return {updater::Disabled{}, std::string(updater::kCurrentVersion), std::nullopt, false};
}

std::expected<void, std::string> DisabledUpdater::start_update() {
  return std::unexpected(std::string(kNoUpdatesText));
}

native::ShareOptions default_share_options() {
  native::ShareOptions options;
  options.password.clear();
  options.fps = 30;
  options.jpeg_width = 1920;
  options.port = 8787;
  options.allow_lan = false;
  options.allow_internet = true;
  options.transport = settings::RemoteTransport::DataChannel;
  options.codec = native::VideoCodecChoice::automatic;
  options.remember_password = false;
  options.encoder = hevc_engine::EncoderPreference::automatic;
  options.jpeg_quality = 75;
  return options;
}

AppParts system_app_parts(std::function<void()> drawing,
                          std::function<std::unique_ptr<Tray>()> tray) {
  AppParts parts;
  parts.prepare_drawing = std::move(drawing);
  parts.backend = [](native::ShareOptions defaults, std::optional<std::string> device_id) {
    return std::make_unique<native::ShareController>(std::move(defaults), std::move(device_id),
                                                     settings::settings_path());
  };
  parts.online_updater = [] {
    return std::make_unique<updater::OnlineUpdater>(updater::start_online_updater());
  };
  parts.tray = std::move(tray);
  parts.clipboard = [] { return platform::clipboard::make_x11_clipboard(); };
  return parts;
}

std::unique_ptr<DesktopApp> create_app(const AppParts& parts, gui::LaunchConfig config) {
  if (parts.prepare_drawing) parts.prepare_drawing();

  auto app = std::make_unique<DesktopApp>();
  app->now = parts.now;
  if (parts.requests) app->requests = parts.requests;
  app->backend = parts.backend(default_share_options(), config.device_id);
  app->snapshot = app->backend->status();
  app->last_poll = app->now();
  if (config.no_updates) {
    app->updater = std::make_unique<DisabledUpdater>();
  } else {
    app->updater = parts.online_updater();
  }
  app->options = std::move(config.options);
  if (parts.clipboard) app->clipboard = parts.clipboard();

  if (config.autostart && !app->snapshot.running) start_sharing(*app, true);
  if (parts.tray) app->tray = parts.tray();
  return app;
}

void set_error(DesktopApp& app, std::string text) {
  app.notice = text;
  app.last_error = std::move(text);
}

void start_sharing(DesktopApp& app, bool automatic) {
  const std::string_view label = automatic ? "自动开始共享失败" : "启动失败";
  app.last_error.reset();
  if (const auto refusal = app.backend->check_transport(app.options)) {
    set_error(app, text::fill("{}: {}", label, *refusal));
    return;
  }
  if (app.options.password.empty()) {
    auto generated = app.backend->generate_password();
    if (!generated) {
      set_error(app, text::fill("{}: 生成密码出错({})", label, generated.error()));
      return;
    }
    app.options.password = std::move(*generated);  // wipes what the text kept
  }
  if (auto started = app.backend->start(app.options); started) {
    app.notice = automatic ? kAutoStartedText : kSharingStartedText;
  } else {
    set_error(app, text::fill("{}: {}", label, started.error()));
  }
  app.snapshot = app.backend->status();
}

void toggle_sharing(DesktopApp& app) {
  if (!app.snapshot.running) {
    start_sharing(app, false);
    return;
  }
  app.backend->stop_by_user();
  app.last_error.reset();
  app.notice = kSharingStoppedText;
  app.snapshot = app.backend->status();
}

void submit_frp_lease(DesktopApp& app) {
  app.backend->clear_frp_session();
  std::optional<std::string> failure;
  const std::string_view lease = app.lease_text.text();
  if (lease.size() > LeaseText::kMaxImportBytes) {
    failure = "FRP 会话超过64KiB";
  } else {
    // A session, were one made, would live in the backend; this build refuses every lease.
    auto imported = app.backend->import_frp_session(text::trim_white_space(lease));
    if (!imported) failure = std::move(imported.error());
  }
  app.lease_text.wipe();
  if (failure) set_error(app, text::fill("FRP 会话导入失败: {}", *failure));
}

}  // namespace orvo::ui
