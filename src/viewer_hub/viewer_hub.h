// The viewer hub stands between the viewer sessions (up to 16) and the one desktop service:
// it registers viewers, lets exactly one of them hold control, runs the shared stream in HEVC
// while any viewer wants it, serves JPEG pictures from a 40 ms cache and HEVC packets from a
// replay ring, and begins the desktop session with the first viewer and ends it after the last.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/desktop_service.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "sync/blocking_pool.h"
#include "sync/shared_buffer.h"
#include "sync/watch.h"
#include "viewer_hub/replay_ring.h"

namespace orvo::viewer_hub {

using Bytes = std::vector<std::uint8_t>;

// A reply of the hub: JSON text, a JPEG picture, one video packet, or nothing.
using HubReply = std::expected<sync::SharedBuffer, std::string>;

inline constexpr std::size_t kMaxViewers = 16;
inline constexpr std::chrono::milliseconds kJpegCacheMaxAge{40};
inline constexpr std::size_t kMaxFrameBytes = 16'777'216;

struct ViewerEntry {
  std::optional<std::uint64_t> cursor;  // the next replay sequence this viewer is to receive
  bool wants_hevc = false;              // its stream format is "hevc-fmp4" (else "jpeg")
};

struct HubState {
  ReplayRing replay;
  std::optional<platform::MonotonicInstant> jpeg_cache_at;
  // Handed out as it is: a cached picture goes to every viewer without a copy.
  std::optional<sync::SharedBuffer> jpeg_cache;
  std::unordered_map<std::uint64_t, ViewerEntry> viewers;
  std::uint64_t last_connection_id = 0;
  std::uint64_t controller = 0;  // 0: nobody
  bool began = false;
  bool hevc_active = false;
};

// Completes once the hub has released a viewer.
class ReleaseSignal {
 public:
  bool done() const;
  void wait() const;
  // Runs `callback` once released: at once when it already is, else on the releasing thread.
  // It must not drop the last reference to the hub: the releasing thread may be the hub's own.
  void on_done(std::function<void()> callback);
  void complete();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
  std::vector<std::function<void()>> callbacks_;
};

class ViewerHub;

// One viewer's registration, shared by its session and every request it has in flight. When the
// last reference goes, the viewer's release is posted to the hub's blocking executor, or, when
// that refuses, to the hub's own release thread: dropping a lease never blocks, never throws,
// never releases inline, and is safe while the hub lock is held.
class ViewerLease {
  struct Registration {
    explicit Registration() = default;
  };

 public:
  // Made by ViewerHub::register_viewer only.
  ViewerLease(Registration, std::shared_ptr<ViewerHub> hub, std::uint64_t connection_id);
  ViewerLease(const ViewerLease&) = delete;
  ViewerLease& operator=(const ViewerLease&) = delete;
  ~ViewerLease();

  std::uint64_t connection_id() const { return connection_id_; }
  const std::shared_ptr<ViewerHub>& hub() const { return hub_; }
  const std::shared_ptr<ReleaseSignal>& released() const { return released_; }

 private:
  std::shared_ptr<ViewerHub> hub_;
  std::uint64_t connection_id_;
  std::shared_ptr<ReleaseSignal> released_ = std::make_shared<ReleaseSignal>();
  friend class ViewerHub;
};

class ViewerHub : public std::enable_shared_from_this<ViewerHub> {
 public:
  // `cleanup` runs viewer releases (which may end the desktop session) on blocking threads.
  // Releases it refuses run on the hub's release thread, which the hub joins when it goes.
  static std::shared_ptr<ViewerHub> create(std::shared_ptr<desktop::DesktopBackend> backend,
                                           sync::BlockingExecutor cleanup,
                                           std::shared_ptr<const platform::Clock> clock);

  std::expected<std::shared_ptr<ViewerLease>, std::string> register_viewer();

  // One desktop request of a viewer. Blocks on the hub lock and the desktop service: call it on
  // a blocking thread.
  HubReply handle_hub_request(const std::shared_ptr<ViewerLease>& lease,
                              std::span<const std::uint8_t> request);

  // Registered viewers, without waiting for the hub lock; 0 when the hub lock is unusable.
  std::size_t viewer_count() const;

  // The controlling viewer's connection id, 0 for none.
  sync::Watch<std::uint64_t>& controller_watch() { return controller_watch_; }
  const std::shared_ptr<desktop::DesktopBackend>& backend() const { return backend_; }

  ViewerHub(std::shared_ptr<desktop::DesktopBackend> backend, sync::BlockingExecutor cleanup,
            std::shared_ptr<const platform::Clock> clock);

 private:
  friend class ViewerLease;
  void post_release(std::uint64_t connection_id, std::shared_ptr<ReleaseSignal> released);
  void run_release(std::uint64_t connection_id, ReleaseSignal& released);
  void release_viewer(std::uint64_t connection_id);
  void release_without_state(bool last_viewer);

  std::expected<nlohmann::json, std::string> call_desktop(const nlohmann::json& request);
  std::expected<Bytes, std::string> pass_bytes(std::span<const std::uint8_t> request);
  HubReply pass_shared(std::span<const std::uint8_t> request);
  void set_controller(HubState& state, std::uint64_t id);
  std::expected<void, std::string> switch_hub_stream(HubState& state, bool hevc);

  std::expected<Bytes, std::string> other_request(HubState& state, std::uint64_t id,
                                                  ViewerEntry& viewer, std::string_view type,
                                                  const nlohmann::json& parsed,
                                                  std::span<const std::uint8_t> request);
  HubReply frame(HubState& state, std::span<const std::uint8_t> request);
  std::expected<Bytes, std::string> video_packet(HubState& state, ViewerEntry& viewer,
                                                 std::span<const std::uint8_t> request);
  std::expected<Bytes, std::string> stream(HubState& state, std::uint64_t id,
                                           const nlohmann::json& request);
  std::expected<Bytes, std::string> status(HubState& state, std::uint64_t id,
                                           const nlohmann::json& request);
  std::expected<Bytes, std::string> control(HubState& state, std::uint64_t id,
                                            const nlohmann::json& request);
  std::expected<Bytes, std::string> begin(HubState& state);

  std::shared_ptr<desktop::DesktopBackend> backend_;
  sync::BlockingExecutor cleanup_;
  std::shared_ptr<const platform::Clock> clock_;
  sync::Watch<std::uint64_t> controller_watch_{0};
  platform::PoisonMutex<HubState> state_;
  // Registered viewers, kept beside the state so that clean-up still knows who is left when a
  // failed request has made the state unusable, and so that counting viewers needs no lock.
  std::atomic<std::size_t> registered_{0};
  // Started by the first release the executor refuses: most hubs never need it, and a thread
  // for each hub made its creation costly. Last members, so that it is joined (running what it
  // still holds) before anything a release uses is destroyed.
  std::once_flag release_thread_started_;
  std::optional<sync::BlockingPool> release_thread_;
};

}  // namespace orvo::viewer_hub
