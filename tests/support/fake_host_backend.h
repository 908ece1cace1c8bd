// Scripted stand-ins for the window's two services: a host backend whose status, refusals and
// start results the test sets, recording every call, and an updater with a state of the test's
// choosing.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/share_controller.h"
#include "updater/online_updater.h"

namespace orvo::testing {

struct FakeBackendScript {
  native::StatusSnapshot snapshot;
  std::optional<std::string> refusal;  // check_transport's answer
  std::optional<std::string> start_error;
  std::optional<std::string> password_error;
  std::string generated_password = "0123456789abcdef01234567";
  std::vector<settings::RemoteTransport> supported = {settings::RemoteTransport::DataChannel};
  // A successful start makes the snapshot running with this local address.
  std::string local_url = "http://127.0.0.1:8787";

  std::vector<std::string> calls;
  std::vector<native::ShareOptions> started;
  std::vector<std::string> imported_leases;
  int status_calls = 0;
};

class FakeHostBackend final : public native::HostBackend {
 public:
  explicit FakeHostBackend(std::shared_ptr<FakeBackendScript> script)
      : script_(std::move(script)) {}

  std::vector<settings::RemoteTransport> supported_transports() override {
    return script_->supported;
  }
  std::expected<native::FrpSession, std::string> import_frp_session(
      std::string_view lease) override {
    script_->calls.push_back("import_frp_session");
    script_->imported_leases.emplace_back(lease);
    return std::unexpected(std::string(native::kNoFrpInBuild));
  }
  void clear_frp_session() override { script_->calls.push_back("clear_frp_session"); }
  std::optional<native::FrpSession> frp_session() override { return std::nullopt; }
  bool auto_provisioning_available() override { return false; }
  bool second_frp_probe() override { return false; }
  std::optional<std::string> check_transport(const native::ShareOptions&) override {
    return script_->refusal;
  }
  std::expected<void, std::string> start(native::ShareOptions options) override {
    script_->calls.push_back("start");
    script_->started.push_back(options);
    if (script_->start_error) return std::unexpected(*script_->start_error);
    script_->snapshot.running = true;
    script_->snapshot.local_url = script_->local_url;
    script_->snapshot.internet_on = options.allow_internet;
    script_->snapshot.lan_on = options.allow_lan;
    return {};
  }
  void stop_by_user() override {
    script_->calls.push_back("stop_by_user");
    script_->snapshot = native::StatusSnapshot{};
  }
  void shutdown() override {
    script_->calls.push_back("shutdown");
    script_->snapshot = native::StatusSnapshot{};
  }
  std::expected<std::string, std::string> generate_password() override {
    script_->calls.push_back("generate_password");
    if (script_->password_error) return std::unexpected(*script_->password_error);
    return script_->generated_password;
  }
  native::StatusSnapshot status() override {
    ++script_->status_calls;
    return script_->snapshot;
  }

 private:
  std::shared_ptr<FakeBackendScript> script_;
};

struct FakeUpdaterScript {
  updater::UpdateSnapshot snapshot{updater::Disabled{}, "0.1.5", std::nullopt, false};
  std::optional<std::string> start_error;
  int checks = 0;
  int starts = 0;
};

class FakeUpdater final : public updater::Updater {
 public:
  explicit FakeUpdater(std::shared_ptr<FakeUpdaterScript> script) : script_(std::move(script)) {}
  updater::UpdateSnapshot status() override { return script_->snapshot; }
  void check() override { ++script_->checks; }
  std::expected<void, std::string> start_update() override {
    ++script_->starts;
    if (script_->start_error) return std::unexpected(*script_->start_error);
    return {};
  }

 private:
  std::shared_ptr<FakeUpdaterScript> script_;
};

}  // namespace orvo::testing
