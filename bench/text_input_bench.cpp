// Typed text through the "text" input request into an Xvfb display of its own, as the host sends
// it (records in calls of 64) with XTest behind: distinct CJK characters (none on the keyboard,
// each needing a keycode mapped to it) and code-like ASCII (mostly on the keyboard, capitals and
// signs of the shifted level not), 100 and 2000 characters each. An X client of the bench logs
// what arrives, and each run is checked against the text character by character.
//
//   text_input_bench [runs per case, default 3]

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/input_requests.h"
#include "platform/x11_input.h"
#include "support/client_keymap.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The keysym X gives a character typed as text.
std::uint32_t keysym_of(char32_t character) {
  switch (character) {
    case U'\n':
      return 0xff0d;
    case U'\t':
      return 0xff09;
    default:
      break;
  }
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) {
    return character;
  }
  return 0x01000000 | character;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string distinct_cjk(std::size_t count) {
  std::u32string text;
  for (std::size_t i = 0; i < count; ++i)
    text.push_back(static_cast<char32_t>(0x4E00 + i));
  return text;
}

std::u32string code_like_ascii(std::size_t count) {
  static constexpr char32_t kSnippet[] =
      U"if (Value.Size() > MaxItems && !Options[\"Strict\"]) {\n"
      U"\treturn Status::Error(\"Too many: %d\", Count * 2 + 1);\n"
      U"} // TODO(Pat): handle <T> & {A|B} ~= $X @ 100%; ^_^ ?\n";
  std::u32string text;
  while (text.size() < count)
    text += kSnippet;
  text.resize(count);
  return text;
}

// A window with the input focus that logs the keysyms of the key presses it gets, translated
// with the keyboard mapping it re-reads on every MappingNotify, as core clients do.
class Observer {
 public:
  explicit Observer(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    window_ = orvo::testing::map_test_window(connection_, XCB_EVENT_MASK_KEY_PRESS, 64, 64);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    keymap_.read(connection_);
    thread_ = std::thread([this] { run(); });
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer() {
    send_marker(0);
    thread_.join();
    xcb_disconnect(connection_);
  }

  // The keysyms typed since the last call, once the events before now have arrived.
  std::vector<std::uint32_t> take() {
    const std::uint32_t marker = ++markers_;
    send_marker(marker);
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return seen_ >= marker; });
    return std::exchange(typed_, {});
  }

 private:
  void send_marker(std::uint32_t value) {
    orvo::testing::send_marker_event(connection_, window_, value);
  }

  void run() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      const std::uint8_t type = event->response_type & 0x7F;
      bool go_on = true;
      if (type == XCB_KEY_PRESS) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        std::lock_guard lock(mutex_);
        typed_.push_back(keymap_.translate(key->detail, key->state));
      } else if (type == XCB_MAPPING_NOTIFY) {
        if (reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request ==
            XCB_MAPPING_KEYBOARD) {
          keymap_.read(connection_);
        }
      } else if (type == XCB_CLIENT_MESSAGE) {
        const std::uint32_t marker =
            reinterpret_cast<const xcb_client_message_event_t*>(event)->data.data32[0];
        go_on = marker != 0;
        std::lock_guard lock(mutex_);
        seen_ = marker;
        arrived_.notify_all();
      }
      std::free(event);
      if (!go_on) break;
    }
  }

  xcb_connection_t* connection_;
  xcb_window_t window_ = XCB_NONE;
  orvo::testing::ClientKeymap keymap_;
  std::thread thread_;
  std::uint32_t markers_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::uint32_t> typed_;
  std::uint32_t seen_ = 0;
};

struct Run {
  double seconds = 0;
  std::size_t wrong = 0;  // characters that arrived otherwise than typed, missing or extra
};

Run type_once(const std::string& display, Observer& observer, const std::u32string& text) {
  std::string utf8;
  std::vector<std::uint32_t> expected;
  for (const char32_t c : text) {
    append_utf8(utf8, c);
    expected.push_back(keysym_of(c));
  }
  const nlohmann::json request = {{"type", "text"}, {"text", utf8}};
  Run run;
  {
    // A new injector each run, so that no run profits from the mapping of the one before.
    const auto injector = orvo::platform::input::make_x11_input_injector({.display = display});
    orvo::desktop::HeldInputs held;
    const auto start = Clock::now();
    const auto result = orvo::desktop::handle_input_request("text", request, held, *injector);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) std::fprintf(stderr, "text refused: %s\n", result.error().c_str());
  }
  const std::vector<std::uint32_t> typed = observer.take();
  const std::size_t common = std::min(typed.size(), expected.size());
  run.wrong = std::max(typed.size(), expected.size()) - common;
  for (std::size_t i = 0; i < common; ++i)
    run.wrong += typed[i] != expected[i];
  return run;
}

void report(const char* name, const std::string& display, Observer& observer,
            const std::u32string& text, int runs) {
  std::vector<double> seconds;
  std::size_t wrong = 0;
  for (int i = 0; i < runs; ++i) {
    const Run run = type_once(display, observer, text);
    seconds.push_back(run.seconds);
    wrong += run.wrong;
  }
  std::ranges::sort(seconds);
  std::printf("%-28s %5zu chars  median %7.3f s  min %7.3f s  max %7.3f s  wrong %zu\n", name,
              text.size(), seconds[seconds.size() / 2], seconds.front(), seconds.back(), wrong);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto server = orvo::testing::XvfbServer::start({.width = 1280, .height = 720});
  if (!server) {
    std::fprintf(stderr, "no Xvfb: %s\n", server.error().c_str());
    return 1;
  }
  Observer observer(server->display());
  std::printf("%d runs per case, %u cores\n", runs, std::thread::hardware_concurrency());
  for (const std::size_t count : {100u, 2000u}) {
    report("distinct CJK", server->display(), observer, distinct_cjk(count), runs);
    report("code-like ASCII", server->display(), observer, code_like_ascii(count), runs);
  }
  return 0;
}
