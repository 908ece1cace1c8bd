#include "updater/online_updater.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "json/strict_reader.h"
#include "platform/files.h"
#include "platform/thread_name.h"
#include "text/utf8.h"
#include "updater/installer_download.h"
#include "updater/manifest_check.h"
#include "updater/update_fetch.h"

namespace orvo::updater {
namespace {

constexpr std::string_view kWorkerThreadName = "orvo-update-worker";
constexpr std::string_view kWorkerGone = "更新线程已退出";
constexpr std::size_t kMaxResultFileBytes = 16384;

// Turns anything a check or install throws into its failure text, so the worker lives on.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    return std::unexpected(text::to_valid_utf8(error.what()));
  } catch (...) {
    return std::unexpected(std::string("未知错误"));
  }
}

void run_check(const std::string& manifest_url, UpdaterStatus& status,
               const UpdateWorkerActions& actions) {
  const CheckOutcome outcome =
      guarded([&]() -> CheckOutcome { return actions.check(manifest_url); });
  if (!outcome) {
    status.finish_check(Failed{outcome.error()}, std::nullopt);
  } else if (const auto& newer = *outcome) {
    status.finish_check(Available{newer->bytes, newer->display_version, newer->notes}, *newer);
  } else {
    status.finish_check(UpToDate{}, std::nullopt);
  }
}

// True when the worker must end: the install was handed over.
bool run_install(const PendingUpdate& update, UpdaterStatus& status,
                 const UpdateWorkerActions& actions) {
  const auto installed = guarded(
      [&]() -> std::expected<void, std::string> { return actions.install(status, update); });
  if (!installed) {
    status.set_state(Failed{installed.error()}, false);
    return false;
  }
  status.set_state(Installing{update.display_version}, true);
  return true;
}

void start_detached_worker(std::function<void()> body) {
  std::thread([body = std::move(body)] {
    platform::set_current_thread_name(kWorkerThreadName);
    body();
  }).detach();
}

std::string string_member_or(const json::Node& object, std::string_view key,
                             std::string_view fallback) {
  if (object.kind() == json::Node::Kind::object) {
    const json::Node* member = object.find(key);
    if (member != nullptr && member->kind() == json::Node::Kind::string) return member->string();
  }
  return std::string(fallback);
}

}  // namespace

bool UpdateChannel::send(UpdateCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (state_.receiver_closed) return false;
    state_.queue.push_back(std::move(command));
  }
  changed_.notify_one();
  return true;
}

UpdateChannel::Received UpdateChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const bool ready = changed_.wait_until(
      lock, deadline, [&] { return !state_.queue.empty() || state_.sender_closed; });
  if (!ready) return TimedOut{};
  if (state_.queue.empty()) return Closed{};
  UpdateCommand command = std::move(state_.queue.front());
  state_.queue.pop_front();
  return command;
}

void UpdateChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    state_.sender_closed = true;
  }
  changed_.notify_all();
}

void UpdateChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  state_.receiver_closed = true;
  state_.queue.clear();
}

UpdateWorkerActions production_worker_actions(const UpdateTransport& transport) {
  UpdateWorkerActions actions;
  actions.check = [transport](std::string_view url) { return check_for_update(url, transport); };
  actions.install = [transport](UpdaterStatus& status, const PendingUpdate& update) {
    return install_update(status, update, transport);
  };
  actions.start_thread = start_detached_worker;
  return actions;
}

OnlineUpdater::OnlineUpdater(std::shared_ptr<UpdateChannel> channel,
                             std::shared_ptr<UpdaterStatus> status)
    : channel_(std::move(channel)), status_(std::move(status)) {}

OnlineUpdater::~OnlineUpdater() {
  if (channel_) channel_->close_sender();
}

UpdateSnapshot OnlineUpdater::status() {
  return status_->snapshot();
}

void OnlineUpdater::check() {
  if (!status_->begin_check()) return;
  if (!channel_->send(CheckCommand{})) status_->set_state(Failed{std::string(kWorkerGone)}, false);
}

std::expected<void, std::string> OnlineUpdater::start_update() {
  InstallClaim claim = status_->claim_install();
  if (std::holds_alternative<InstallAlreadyRunning>(claim)) return {};
  if (auto* refusal = std::get_if<std::string>(&claim)) return std::unexpected(std::move(*refusal));
  if (!channel_->send(InstallCommand{std::move(std::get<PendingUpdate>(claim))})) {
    status_->set_state(Failed{std::string(kWorkerGone)}, false);
    return std::unexpected(std::string(kWorkerGone));
  }
  return {};
}

void run_update_worker(const std::shared_ptr<UpdateChannel>& channel,
                       const std::string& manifest_url,
                       const std::shared_ptr<UpdaterStatus>& status,
                       const UpdateWorkerActions& actions) {
  struct ReceiverCloser {
    UpdateChannel& channel;
    ~ReceiverCloser() { channel.close_receiver(); }
  } closer{*channel};

  for (;;) {
    // A fresh deadline before every wait: any handled command puts the scheduled check off.
    const auto deadline = std::chrono::steady_clock::now() + actions.check_interval;
    UpdateChannel::Received received = channel->receive_until(deadline);
    if (std::holds_alternative<UpdateChannel::Closed>(received)) return;
    if (std::holds_alternative<UpdateChannel::TimedOut>(received)) {
      if (status->begin_check()) run_check(manifest_url, *status, actions);
      continue;
    }
    auto& command = std::get<UpdateCommand>(received);
    if (std::holds_alternative<CheckCommand>(command)) {
      run_check(manifest_url, *status, actions);
    } else if (run_install(std::get<InstallCommand>(command).update, *status, actions)) {
      return;
    }
  }
}

void exit_leaving_update_worker(int exit_code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(exit_code);
}

std::string manifest_url_from_environment() {
  const char* value = std::getenv("ORVO_UPDATE_MANIFEST_URL");
  if (value != nullptr && text::is_valid_utf8(value)) return value;
  return default_manifest_url();
}

std::optional<std::string> last_install_notice(const std::filesystem::path& updates_folder) {
  const auto bytes =
      platform::read_file_head(updates_folder / "last-result.json", kMaxResultFileBytes);
  if (!bytes) return std::nullopt;
  const auto document = json::parse(*bytes);
  if (!document) return std::nullopt;
  if (document->kind() == json::Node::Kind::object) {
    const json::Node* success = document->find("success");
    if (success != nullptr && success->kind() == json::Node::Kind::boolean && success->boolean()) {
      return std::nullopt;
    }
  }
  return "上次安装未完成: " + string_member_or(*document, "message", "未知错误") +
         "。安装日志: " + string_member_or(*document, "logFile", "不可用");
}

std::optional<std::string> last_install_notice() {
  const auto folder = updates_dir();
  if (!folder) return std::nullopt;
  return last_install_notice(*folder);
}

namespace {

OnlineUpdater failed_start(std::shared_ptr<UpdateChannel> channel,
                           std::shared_ptr<UpdaterStatus> status, std::string_view reason) {
  status->set_state(Failed{"无法启动更新线程: " + text::to_valid_utf8(reason)}, false);
  channel->close_receiver();
  return OnlineUpdater(std::move(channel), std::move(status));
}

}  // namespace

OnlineUpdater start_online_updater() {
  return start_online_updater(production_worker_actions());
}

OnlineUpdater start_online_updater(UpdateWorkerActions actions) {
  auto status = std::make_shared<UpdaterStatus>(Checking{}, std::string(kCurrentVersion),
                                                last_install_notice());
  auto channel = std::make_shared<UpdateChannel>();
  auto body = [channel, status, url = manifest_url_from_environment(), actions]() {
    run_update_worker(channel, url, status, actions);
  };
  try {
    actions.start_thread(std::move(body));
  } catch (const std::system_error& error) {
    return failed_start(std::move(channel), std::move(status), error.code().message());
  } catch (const std::exception& error) {
    return failed_start(std::move(channel), std::move(status), error.what());
  }
  // The first check begins right after start.
  channel->send(CheckCommand{});
  return OnlineUpdater(std::move(channel), std::move(status));
}

}  // namespace orvo::updater
