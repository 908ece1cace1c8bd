#include "support/x11_windows.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace orvo::testing {
namespace {

struct Connection {
  explicit Connection(const std::string& display) : handle(xcb_connect(display.c_str(), nullptr)) {}
  ~Connection() { xcb_disconnect(handle); }
  bool usable() const { return handle && !xcb_connection_has_error(handle); }
  xcb_connection_t* handle;
};

template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  ReplyPtr<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name),
                            nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<xcb_window_t> top_level_windows(xcb_connection_t* connection) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  ReplyPtr<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr),
      &std::free);
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return {children, children + xcb_query_tree_children_length(tree.get())};
}

std::optional<std::vector<std::uint8_t>> property(xcb_connection_t* connection, xcb_window_t window,
                                                  xcb_atom_t name) {
  ReplyPtr<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(
          connection,
          xcb_get_property(connection, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
          nullptr),
      &std::free);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  return std::vector<std::uint8_t>(value, value + xcb_get_property_value_length(reply.get()));
}

std::optional<WindowId> find_window(
    const std::string& display, const std::function<bool(xcb_connection_t*, xcb_window_t)>& match) {
  Connection connection(display);
  if (!connection.usable()) return std::nullopt;
  for (const xcb_window_t window : top_level_windows(connection.handle)) {
    if (match(connection.handle, window)) return window;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WindowId> find_window_named(const std::string& display, const std::string& name) {
  return find_window(display, [&](xcb_connection_t* connection, xcb_window_t window) {
    const auto value = property(connection, window, XCB_ATOM_WM_NAME);
    return value && std::string(value->begin(), value->end()) == name;
  });
}

std::optional<WindowId> find_window_of_process(const std::string& display, pid_t pid) {
  return find_window(display, [&](xcb_connection_t* connection, xcb_window_t window) {
    const auto value = property(connection, window, atom(connection, "_NET_WM_PID"));
    if (!value || value->size() != 4) return false;
    std::uint32_t owner = 0;
    std::memcpy(&owner, value->data(), 4);
    return owner == static_cast<std::uint32_t>(pid);
  });
}

bool request_close(const std::string& display, WindowId window) {
  Connection connection(display);
  if (!connection.usable()) return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom(connection.handle, "WM_PROTOCOLS");
  event.data.data32[0] = atom(connection.handle, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  const xcb_void_cookie_t sent = xcb_send_event_checked(
      connection.handle, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // Waits until the server has handled the request, so closing the connection cannot lose it.
  ReplyPtr<xcb_generic_error_t> error(xcb_request_check(connection.handle, sent), &std::free);
  return !error;
}

bool window_mapped(const std::string& display, WindowId window) {
  Connection connection(display);
  if (!connection.usable()) return false;
  ReplyPtr<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(
          connection.handle, xcb_get_window_attributes(connection.handle, window), nullptr),
      &std::free);
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::optional<std::uint32_t> window_pixel(const std::string& display, WindowId window, int x,
                                          int y) {
  Connection connection(display);
  if (!connection.usable()) return std::nullopt;
  ReplyPtr<xcb_get_image_reply_t> image(
      xcb_get_image_reply(
          connection.handle,
          xcb_get_image(connection.handle, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, 1, 1, ~0u),
          nullptr),
      &std::free);
  if (!image || xcb_get_image_data_length(image.get()) < 4) return std::nullopt;
  const std::uint8_t* data = xcb_get_image_data(image.get());
  return (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[1]} << 8) | data[0];
}

MapEvents::MapEvents(const std::string& display, WindowId window)
    : connection_(xcb_connect(display.c_str(), nullptr)), window_(window) {
  if (!usable()) return;
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  const xcb_void_cookie_t selected =
      xcb_change_window_attributes_checked(connection_, window_, XCB_CW_EVENT_MASK, &mask);
  // Selected for certain before the test goes on to cause the change.
  std::free(xcb_request_check(connection_, selected));
}

MapEvents::~MapEvents() {
  if (connection_) xcb_disconnect(connection_);
}

bool MapEvents::usable() const {
  return connection_ && !xcb_connection_has_error(connection_);
}

bool MapEvents::wait_for(bool mapped, std::chrono::milliseconds limit) {
  if (!usable()) return false;
  const std::uint8_t wanted = mapped ? XCB_MAP_NOTIFY : XCB_UNMAP_NOTIFY;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const bool found = (event->response_type & 0x7f) == wanted;
      std::free(event);
      if (found) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(connection_)) return false;
    pollfd ready{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

}  // namespace orvo::testing
