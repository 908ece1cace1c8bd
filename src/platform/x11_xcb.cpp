#include "platform/x11_xcb.h"

#include <pthread.h>

#include <ctime>

namespace orvo::platform::x11 {
namespace {

std::string atom_name(xcb_connection_t* connection, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
}

SigpipeBlock::~SigpipeBlock() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      sigtimedwait(&pipe_, nullptr, &no_wait);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void block_sigpipe_on_this_thread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool extension_present(xcb_connection_t* connection, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
  return data != nullptr && data->present;
}

bool has_randr_monitors(xcb_connection_t* connection) {
  if (!extension_present(connection, &xcb_randr_id)) return false;
  Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      connection, xcb_randr_query_version(connection, 1, 5), nullptr));
  return version && (version->major_version > 1 ||
                     (version->major_version == 1 && version->minor_version >= 5));
}

std::vector<MonitorArea> randr_monitors(xcb_connection_t* connection, xcb_window_t root) {
  std::vector<MonitorArea> monitors;
  if (!has_randr_monitors(connection)) return monitors;
  Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
      connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
  if (!reply) return monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& info = *it.data;
    if (info.width == 0 || info.height == 0) continue;
    monitors.push_back(MonitorArea{info.x, info.y, info.width, info.height,
                                   atom_name(connection, info.name), info.primary != 0});
  }
  return monitors;
}

bool contains_origin(const MonitorArea& monitor) {
  return monitor.x <= 0 && monitor.y <= 0 &&
         static_cast<std::int64_t>(monitor.x) + monitor.width > 0 &&
         static_cast<std::int64_t>(monitor.y) + monitor.height > 0;
}

std::optional<MonitorArea> monitor_at_origin(const std::vector<MonitorArea>& monitors) {
  std::optional<MonitorArea> found;
  for (const MonitorArea& monitor : monitors) {
    if (!contains_origin(monitor)) continue;
    if (!found || monitor.primary) found = monitor;
    if (monitor.primary) break;
  }
  return found;
}

}  // namespace orvo::platform::x11
