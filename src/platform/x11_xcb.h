// What the XCB backends (capture and input) share: ownership of connections and replies, a
// guard against SIGPIPE from a server that went away, and the monitor at the screen's origin.
// Used inside src/platform only.
#pragma once

#include <signal.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::platform::x11 {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

// libxcb writes with plain writev, so a write to a server that just went away raises SIGPIPE,
// which would end the whole program. This holds it back on the calling thread while it talks to
// the server, and discards it if it was raised meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock();

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// For threads that talk to the server for their whole life: SIGPIPE stays blocked on them.
void block_sigpipe_on_this_thread();

bool extension_present(xcb_connection_t* connection, xcb_extension_t* extension);

// RandR 1.5 or later, which reports monitors.
bool has_randr_monitors(xcb_connection_t* connection);

struct MonitorArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
  bool primary = false;
};

// The active RandR monitors with their names; none when RandR reports none.
std::vector<MonitorArea> randr_monitors(xcb_connection_t* connection, xcb_window_t root);

bool contains_origin(const MonitorArea& monitor);

// The monitor containing (0, 0), where the system has its primary monitor; among several, the
// one flagged primary.
std::optional<MonitorArea> monitor_at_origin(const std::vector<MonitorArea>& monitors);

}  // namespace orvo::platform::x11
