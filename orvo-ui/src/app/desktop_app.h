// The desktop program's application state, as the window loop drives it: the options being
// edited, the share controller's last status, the notice line, the updater and the tray. Made
// once when the window exists; destroying it stops sharing.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bin/orvo-gui/launch_config.h"
#include "native/share_controller.h"
#include "platform/clipboard.h"
#include "tray/tray.h"
#include "updater/online_updater.h"

namespace orvo::ui {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kNoUpdatesText = "当前构建未启用在线更新";

// The updater of a launch with --no-updates: always Disabled, never checks.
class DisabledUpdater final : public updater::Updater {
 public:
  updater::UpdateSnapshot status() override;
  void check() override {}
  std::expected<void, std::string> start_update() override;
};

// The text of the debug import of an FRP session lease, which may hold credentials: one buffer
// of the field's largest size (65,536 characters of up to 4 bytes, and the terminating zero),
// allocated once so that no growth leaves a copy behind, and wiped whole after every import and
// when it goes. The field edits it in place.
class LeaseText {
 public:
  static constexpr std::size_t kMaxCharacters = 65536;
  static constexpr std::size_t kMaxImportBytes = 65536;
  static constexpr std::size_t kCapacity = kMaxCharacters * 4 + 1;

  LeaseText();
  ~LeaseText();
  LeaseText(const LeaseText&) = delete;
  LeaseText& operator=(const LeaseText&) = delete;

  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return kCapacity; }
  // The text up to its terminating zero.
  std::string_view text() const;
  // Every byte of the buffer zeroed: the text is empty.
  void wipe();

 private:
  std::unique_ptr<char[]> bytes_;
};

struct DesktopApp {
  // Empty when the desktop has no notification area.
  std::unique_ptr<Tray> tray;
  // Commands from outside both the window and the tray (the quit signals), carried out as the
  // tray's are but without showing the window.
  std::shared_ptr<TrayChannel> requests = std::make_shared<TrayChannel>();
  native::ShareOptions options;
  native::StatusSnapshot snapshot;
  std::string notice;
  LeaseText lease_text;
  std::optional<std::string> last_error;
  Clock::time_point last_poll;
  std::unique_ptr<native::HostBackend> backend;
  std::unique_ptr<updater::Updater> updater;
  // Set once, by the tray's Quit, a pending update restart or (without a tray) a close request,
  // always together with the controller's shutdown.
  bool quitting = false;
  // A close hid the window, for the tray's icon to bring it back.
  bool window_hidden = false;
  bool open_import_request = false;
  // The next frame shows the panel from its top, where the status card is.
  bool scroll_to_top = false;
  bool show_password = false;
  // One clipboard for the window's life: an X selection lasts only as long as its holder.
  std::unique_ptr<platform::clipboard::Clipboard> clipboard;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  ~DesktopApp();
};

// What create_app builds; the program uses the system's, tests their own.
struct AppParts {
  // Installs the fonts and the theme in the drawing context.
  std::function<void()> prepare_drawing;
  std::function<std::unique_ptr<native::HostBackend>(native::ShareOptions defaults,
                                                     std::optional<std::string> device_id)>
      backend;
  std::function<std::unique_ptr<updater::Updater>()> online_updater;
  std::function<std::unique_ptr<Tray>()> tray;
  std::function<std::unique_ptr<platform::clipboard::Clipboard>()> clipboard;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Where the app's requests channel comes from (the quit signals send on it); none: a channel
  // of the app's own that wakes nothing.
  std::shared_ptr<TrayChannel> requests;
};

// The share controller with the settings file, the online updater, the X clipboard; `drawing`
// prepares the fonts and theme, `tray` makes the notification-area icon.
AppParts system_app_parts(std::function<void()> drawing,
                          std::function<std::unique_ptr<Tray>()> tray);

// The default options the controller starts from: empty password, 30 FPS, JPEG width 1920,
// port 8787, LAN off, internet on, DataChannel, automatic codec, remember off, automatic
// encoder, JPEG quality 75.
native::ShareOptions default_share_options();

// In order: fonts and theme, the share controller and its first status, the updater
// (disabled with --no-updates), the app itself, the automatic start, the tray.
std::unique_ptr<DesktopApp> create_app(const AppParts& parts, gui::LaunchConfig config);

// Checks the transport, makes a password when there is none, starts, and refreshes the
// snapshot; a failure goes to the notice and the last error, labelled by how the start came.
void start_sharing(DesktopApp& app, bool automatic);
// The notice and the last error both become the text.
void set_error(DesktopApp& app, std::string text);
// Starts when the snapshot shows nothing running, else stops as the user asked.
void toggle_sharing(DesktopApp& app);
// The debug import of an FRP session lease: drops any session, passes the trimmed lease to the
// backend unless it is over 65,536 bytes, wipes the lease whatever came of it, and reports the
// failure through set_error.
void submit_frp_lease(DesktopApp& app);

inline constexpr std::string_view kSharingStartedText = "共享已开始";
inline constexpr std::string_view kAutoStartedText = "已自动开始共享";
inline constexpr std::string_view kSharingStoppedText = "共享已停止";

}  // namespace orvo::ui
