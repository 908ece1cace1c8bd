// The online updater as the window holds it, and the worker thread behind it.
//
// The window's thread calls the three Updater operations; the thread "orvo-update-worker"
// takes commands one at a time from an unbounded channel, checks for a newer version on its
// own every six hours without a command, downloads and hands over an install, and publishes
// every step through the shared UpdaterStatus. The worker is never joined: it holds only
// heap state it co-owns (the channel, the status, its own copies), so a program may end while
// it sits in a download.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "updater/update_fetch.h"
#include "updater/update_state.h"

namespace orvo::updater {

class Updater {
 public:
  virtual ~Updater() = default;
  virtual UpdateSnapshot status() = 0;
  virtual void check() = 0;
  virtual std::expected<void, std::string> start_update() = 0;
};

struct CheckCommand {};
struct InstallCommand {
  PendingUpdate update;
};
using UpdateCommand = std::variant<CheckCommand, InstallCommand>;

// Unbounded first-in first-out channel with one sender and one receiver. Closing the sending
// side lets the receiver drain what was sent and then see the end; closing the receiving side
// makes every later send fail.
class UpdateChannel {
 public:
  struct TimedOut {};
  struct Closed {};
  using Received = std::variant<UpdateCommand, TimedOut, Closed>;

  // False when the receiver has gone.
  bool send(UpdateCommand command);
  Received receive_until(std::chrono::steady_clock::time_point deadline);
  void close_sender();
  void close_receiver();

 private:
  struct State {
    std::deque<UpdateCommand> queue;
    bool sender_closed = false;
    bool receiver_closed = false;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
};

// The outcome of a manifest check: a newer version, none (empty), or the failure text.
using CheckOutcome = std::expected<std::optional<PendingUpdate>, std::string>;

// What the worker does; tests replace the network, the disk and the schedule.
struct UpdateWorkerActions {
  std::function<CheckOutcome(std::string_view manifest_url)> check;
  std::function<std::expected<void, std::string>(UpdaterStatus&, const PendingUpdate&)> install;
  std::chrono::milliseconds check_interval = std::chrono::hours(6);
  // Starts the worker's body on a detached thread; throws std::system_error when it cannot.
  std::function<void(std::function<void()>)> start_thread;
};

// The real check, install and thread start, with the six-hour schedule. The programs use the
// default transport; tests pass one that reaches their local server.
UpdateWorkerActions production_worker_actions(const UpdateTransport& transport = UpdateTransport{});

class OnlineUpdater final : public Updater {
 public:
  OnlineUpdater(std::shared_ptr<UpdateChannel> channel, std::shared_ptr<UpdaterStatus> status);
  OnlineUpdater(OnlineUpdater&&) noexcept = default;
  OnlineUpdater& operator=(OnlineUpdater&&) = delete;
  OnlineUpdater(const OnlineUpdater&) = delete;
  OnlineUpdater& operator=(const OnlineUpdater&) = delete;
  // Closes the channel: the worker ends once it has handled what was sent before.
  ~OnlineUpdater() override;

  UpdateSnapshot status() override;
  void check() override;
  std::expected<void, std::string> start_update() override;

 private:
  std::shared_ptr<UpdateChannel> channel_;
  std::shared_ptr<UpdaterStatus> status_;
};

OnlineUpdater start_online_updater();
OnlineUpdater start_online_updater(UpdateWorkerActions actions);

// The notice of a failed last install, read from last-result.json in the updates folder.
std::optional<std::string> last_install_notice();
std::optional<std::string> last_install_notice(const std::filesystem::path& updates_folder);

// ORVO_UPDATE_MANIFEST_URL when it is set and valid UTF-8 (also when empty), else the update
// service's own manifest address.
std::string manifest_url_from_environment();

// Ends the program while the worker may still be inside a check or a download: flushes the
// standard streams and exits without static destructors or exit handlers (TLS and curl
// cleanup among them), which would otherwise run under the worker's feet.
[[noreturn]] void exit_leaving_update_worker(int exit_code);

// The worker's body: runs until the channel's sender closes or an install has been handed
// over. Closes the receiving side when it ends.
void run_update_worker(const std::shared_ptr<UpdateChannel>& channel,
                       const std::string& manifest_url,
                       const std::shared_ptr<UpdaterStatus>& status,
                       const UpdateWorkerActions& actions);

}  // namespace orvo::updater
