// What the window sees of the online updater: its state, the newer version a check found, and
// the status record that the window's thread and the update worker share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/poison_mutex.h"

namespace orvo::updater {

// The program's own release version (also "releaseVersion" of --version-json).
inline constexpr std::string_view kCurrentVersion = "0.1.5";
// The release line this build belongs to: a manifest of another channel or variant is refused,
// and --version-json reports both.
inline constexpr std::string_view kUpdateChannel = "experimental";
inline constexpr std::string_view kUpdateVariant = "gpu-nv12-v1-fmp4-no-jpeg";

// The kinds of UpdateState, in their declared order.
struct Disabled {
  friend bool operator==(const Disabled&, const Disabled&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Available {
  std::optional<std::uint64_t> installer_size;
  std::string display_version;
  std::string notes;
  friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
  std::optional<std::uint64_t> total_bytes;
  std::string display_version;
  std::uint64_t downloaded_bytes = 0;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Installing {
  std::string display_version;
  friend bool operator==(const Installing&, const Installing&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using UpdateState =
    std::variant<Disabled, Checking, UpToDate, Available, Downloading, Installing, Failed>;

// The newer version found by a check, and what an install downloads and hands over.
struct PendingUpdate {
  std::string version;  // the manifest's "version"
  std::string display_version;
  std::string notes;
  std::string installer_url;
  std::string sha256;  // 64 hexadecimal digits as the manifest wrote them
  std::uint64_t bytes = 0;
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

// The copy handed to the window (the pending update stays inside).
struct UpdateSnapshot {
  UpdateState state;
  std::string current_version;
  std::optional<std::string> notice;
  bool restart_pending = false;
  friend bool operator==(const UpdateSnapshot&, const UpdateSnapshot&) = default;
};

// How the window's install request came out of the status record.
struct InstallAlreadyRunning {};
using InstallClaim = std::variant<PendingUpdate, InstallAlreadyRunning, std::string>;

// The record shared by the window's thread and the update worker. One lock guards every field
// and is held only to read or replace them. A holder that threw leaves the lock poisoned; the
// record stays usable for everything but claim_install, which refuses then.
class UpdaterStatus {
 public:
  UpdaterStatus(UpdateState state, std::string current_version, std::optional<std::string> notice);

  UpdateSnapshot snapshot();
  // True (and the state becomes Checking) unless a check, download or install is under way.
  bool begin_check();
  void set_state(UpdateState state, bool restart_pending);
  // The end of a check, under one hold: the new state and the pending update it leaves.
  void finish_check(UpdateState state, std::optional<PendingUpdate> pending);
  // The window's install request: the pending update to send (the state is Downloading from
  // now on), nothing to do because one runs already, or the refusal text.
  InstallClaim claim_install();

  // For tests: the pending update as it stands.
  std::optional<PendingUpdate> pending();

 private:
  struct Fields {
    UpdateState state;
    std::string current_version;
    std::optional<std::string> notice;
    bool restart_pending = false;
    std::optional<PendingUpdate> pending;
  };
  platform::PoisonMutex<Fields> fields_;
};

}  // namespace orvo::updater
