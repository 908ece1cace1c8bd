// What a core X client of a test sees of the keyboard: a mapped window of its own, its copy of
// the keyboard mapping, translated as core clients do, and a marker event that tells when
// earlier events have arrived.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

namespace orvo::testing {

// Lower and upper case of the Latin-1 letters, for the core rule below.
inline std::pair<std::uint32_t, std::uint32_t> latin1_cases(std::uint32_t keysym) {
  const bool upper = (keysym >= 'A' && keysym <= 'Z') || (keysym >= 0xC0 && keysym <= 0xDE);
  const bool lower = (keysym >= 'a' && keysym <= 'z') || (keysym >= 0xE0 && keysym <= 0xFE);
  if (upper && keysym != 0xD7) return {keysym + 0x20, keysym};
  if (lower && keysym != 0xF7) return {keysym, keysym - 0x20};
  return {keysym, keysym};
}

// The client's copy of the keyboard mapping, translated as core X clients do: the first group,
// the second keysym with Shift, and a lone letter stands for its lower and upper case.
class ClientKeymap {
 public:
  bool read(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    first_ = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, first_, count), nullptr);
    if (reply == nullptr) return false;
    per_keycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return true;
  }

  std::uint32_t translate(xcb_keycode_t keycode, std::uint16_t state) const {
    std::uint32_t unshifted = at(keycode, 0);
    std::uint32_t shifted = at(keycode, 1);
    if (shifted == 0) std::tie(unshifted, shifted) = latin1_cases(unshifted);
    return (state & XCB_MOD_MASK_SHIFT) ? shifted : unshifted;
  }

 private:
  std::uint32_t at(xcb_keycode_t keycode, std::size_t column) const {
    const std::size_t index = static_cast<std::size_t>(keycode - first_) * per_keycode_ + column;
    return keycode >= first_ && column < per_keycode_ && index < keysyms_.size() ? keysyms_[index]
                                                                                 : 0;
  }

  xcb_keycode_t first_ = 0;
  std::size_t per_keycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
};

// Creates a top-level window that reports `events`, maps it and waits until it is mapped.
inline xcb_window_t map_test_window(xcb_connection_t* connection, std::uint32_t events,
                                    std::uint16_t width, std::uint16_t height) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  const std::uint32_t values[] = {events | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, values);
  xcb_map_window(connection, window);
  xcb_flush(connection);
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
    std::free(event);
    if (mapped) break;
  }
  return window;
}

// A client message to the test's own window: once it arrives, so have the events sent before it.
inline void send_marker_event(xcb_connection_t* connection, xcb_window_t window,
                              std::uint32_t value) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = XCB_ATOM_INTEGER;
  message.data.data32[0] = value;
  xcb_send_event(connection, false, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
}

}  // namespace orvo::testing
