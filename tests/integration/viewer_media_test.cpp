// Viewers of the real pipeline over real WebSockets: JPEG pictures and HEVC video pulled from
// the desktop service on an Xvfb screen and checked by decoding them (turbojpeg, ffprobe,
// ffmpeg); control, its take-over and its video lease, with the input observed on the display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "desktop/desktop_service.h"
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "platform/x11_input.h"
#include "support/client_keymap.h"
#include "support/desktop_on_display.h"
#include "support/desktop_requests.h"
#include "support/mp4_boxes.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/test_frames.h"
#include "support/test_server.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using namespace orvo::testing;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
constexpr const char* kRootColour = "#3060c0";
constexpr std::array<int, 3> kRootRgb{0x30, 0x60, 0xc0};
// Far from the middle of the screen, where the captured cursor sits.
constexpr std::uint32_t kSampleX = 100;
constexpr std::uint32_t kSampleY = 100;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::uint64_t wall_ms(WallClock::time_point at) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

void expect_colour_near(std::array<int, 3> seen, std::array<int, 3> wanted, int tolerance) {
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(seen[i], wanted[i], tolerance) << "channel " << i;
}

// ---------------------------------------------------------------------------------------------
// The browser's side

// What one "frame" brought: the bytes (after their "video" message in HEVC mode) or a waiting
// notice, and the control notices that came before either.
struct Pull {
  std::vector<Json> notices;
  std::optional<Json> video;
  Bytes bytes;
  std::optional<Json> waiting;
  WallClock::time_point sent;
  WallClock::time_point received;

  bool delivered() const { return !bytes.empty(); }
};

// A ping's round trip: the messages that came before its "status", and the desktop status.
struct Synced {
  std::vector<Json> before;
  Json status;
};

// A logged-in browser on the media path. What it cannot get throws, which fails the test with
// the reason; an "error" message counts as such, since none of these sessions should end.
class Viewer {
 public:
  explicit Viewer(std::unique_ptr<WebSocketClient> client) : client_(std::move(client)) {}

  void send(const Json& message) {
    if (!client_->send_json(message)) throw std::runtime_error("not sent: " + message.dump());
  }

  // The next message as the host wrote it; it must be text.
  std::string next_text(std::chrono::milliseconds limit = 10s) {
    auto message = client_->read(limit);
    if (!message) throw std::runtime_error("no message: " + message.error().reason);
    if (!message->text) throw std::runtime_error("a binary message where text was expected");
    if (Json::parse(message->data).value("type", "") == "error")
      throw std::runtime_error("the session ended: " + message->data);
    return std::move(message->data);
  }
  Json next(std::chrono::milliseconds limit = 10s) { return Json::parse(next_text(limit)); }
  std::string ask_text(const Json& message) {
    send(message);
    return next_text();
  }
  Json ask(const Json& message) { return Json::parse(ask_text(message)); }

  // Asks for the format and expects it confirmed.
  void switch_stream(const std::string& format) {
    EXPECT_EQ(ask_text({{"type", "stream"}, {"format", format}}),
              R"({"format":")" + format + R"(","type":"stream"})");
  }

  Pull pull() {
    Pull pull;
    pull.sent = WallClock::now();
    send({{"type", "frame"}});
    while (true) {
      auto message = client_->read(15s);
      if (!message) throw std::runtime_error("no answer to a frame: " + message.error().reason);
      if (!message->text) {
        pull.bytes.assign(message->data.begin(), message->data.end());
        break;
      }
      Json value = Json::parse(message->data);
      const std::string type = value.value("type", "");
      if (type == "error") throw std::runtime_error("the session ended: " + message->data);
      if (type == "video") {
        pull.video = std::move(value);
      } else if (type == "waiting" || type == "video_wait") {
        pull.waiting = std::move(value);
        break;
      } else {
        pull.notices.push_back(std::move(value));
      }
    }
    pull.received = WallClock::now();
    return pull;
  }

  // Pulls until something is delivered; capture and encoder take a moment after a switch.
  Pull pull_delivered(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    std::vector<Json> notices;
    while (true) {
      Pull got = pull();
      notices.insert(notices.end(), got.notices.begin(), got.notices.end());
      if (got.delivered()) {
        got.notices = std::move(notices);
        return got;
      }
      if (Clock::now() > deadline) throw std::runtime_error("nothing delivered in time");
      std::this_thread::sleep_for(20ms);
    }
  }

  // Every message the session sent before it answers a "ping" belongs to earlier events, so a
  // ping marks when they have all arrived.
  Synced sync() {
    send({{"type", "ping"}});
    Synced synced;
    while (true) {
      Json value = next();
      if (value.value("type", "") == "status") {
        synced.status = std::move(value["status"]);
        return synced;
      }
      synced.before.push_back(std::move(value));
    }
  }

  bool close() { return client_->close(); }

 private:
  std::unique_ptr<WebSocketClient> client_;
};

Json control_request(bool enabled, std::optional<std::uint32_t> request_id = {},
                     std::optional<std::uint32_t> generation = {}) {
  Json request = {{"type", "control"}, {"enabled", enabled}};
  if (request_id) request["requestId"] = *request_id;
  if (generation) request["generation"] = *generation;
  return request;
}

Json key_request(const char* code, bool down) {
  return {{"type", "key"}, {"code", code}, {"down", down}, {"repeat", false}};
}

// ---------------------------------------------------------------------------------------------
// HEVC as the browser plays it

// The video a viewer received, cut into generations: each begins with a reset packet, whose
// bytes carry the init segment, and the packets up to the next reset continue it as one file.
struct Generation {
  std::uint32_t number = 0;
  Bytes file;
  std::size_t packets = 0;
};

class VideoRecord {
 public:
  // Checks the numbering on the way: a reset opens the next generation, anything else
  // continues the current one.
  void add(const Pull& pull) {
    ASSERT_TRUE(pull.video) << "bytes without their video message";
    const Json& video = *pull.video;
    const auto generation = video.at("generation").get<std::uint32_t>();
    if (video.at("reset") == true) {
      EXPECT_EQ(generation, generations_.empty() ? 1u : generations_.back().number + 1);
      generations_.push_back({generation, {}, 0});
    } else {
      ASSERT_FALSE(generations_.empty()) << "a packet before any reset packet";
      EXPECT_EQ(generation, generations_.back().number);
    }
    Generation& current = generations_.back();
    current.file.insert(current.file.end(), pull.bytes.begin(), pull.bytes.end());
    ++current.packets;
  }

  const std::vector<Generation>& generations() const { return generations_; }

 private:
  std::vector<Generation> generations_;
};

// The first video stream of a file as ffprobe describes it.
Json probe_video(const fs::path& file) {
  const ProgramResult probed = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                            "-show_streams", "-of", "json", file.string()});
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.err, "");
  const Json streams = Json::parse(probed.out, nullptr, false);
  if (!streams.contains("streams") || streams["streams"].empty()) return Json::object();
  return streams["streams"][0];
}

// ffmpeg at level "error" prints nothing for a stream it decodes cleanly.
void expect_clean_decode(const fs::path& file) {
  const ProgramResult decoded =
      run_program({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0) << file;
  EXPECT_EQ(decoded.err, "") << file;
}

// The first picture of a file as packed R, G, B.
std::string first_picture_rgb(const fs::path& file) {
  const ProgramResult decoded =
      run_program({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo",
                   "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  return decoded.out;
}

std::array<int, 3> rgb_at(const std::string& rgb, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 3;
  if (at + 3 > rgb.size()) return {-1, -1, -1};
  return {static_cast<std::uint8_t>(rgb[at]), static_cast<std::uint8_t>(rgb[at + 1]),
          static_cast<std::uint8_t>(rgb[at + 2])};
}

// ---------------------------------------------------------------------------------------------
// The display's side

// Where a normalised coordinate lands: scaled to 0..65535 as absolute input is, then spread
// over the screen's pixels.
int screen_pixel(double normalised, std::uint32_t length) {
  const auto absolute = static_cast<std::int64_t>(std::lround(normalised * 65535.0));
  return static_cast<int>(absolute * length / 65536);
}

// A window over the whole screen with the input focus: the X program a controlling viewer
// types into. Its key events are read when asked, up to a marker it sends itself through the
// server, so that every event the server handled before comes before the marker.
class KeyboardWatcher {
 public:
  static std::expected<std::unique_ptr<KeyboardWatcher>, std::string> open(
      const std::string& display) {
    std::unique_ptr<KeyboardWatcher> watcher(
        new KeyboardWatcher(xcb_connect(display.c_str(), nullptr)));
    xcb_connection_t* connection = watcher->connection_;
    if (xcb_connection_has_error(connection)) return std::unexpected("cannot connect");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    watcher->window_ =
        map_test_window(connection, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE,
                        screen->width_in_pixels, screen->height_in_pixels);
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                watcher->window_, XCB_CURRENT_TIME));
    if (error != nullptr) {
      std::free(error);
      return std::unexpected("cannot focus the window");
    }
    if (!watcher->keymap_.read(connection)) return std::unexpected("cannot read the keymap");
    return watcher;
  }

  KeyboardWatcher(const KeyboardWatcher&) = delete;
  KeyboardWatcher& operator=(const KeyboardWatcher&) = delete;
  ~KeyboardWatcher() { xcb_disconnect(connection_); }

  // The key events since the last call, "0x61 down" or "0x61 up" by the keysym the client
  // reads.
  std::vector<std::string> keys() {
    const std::uint32_t marker = ++markers_sent_;
    send_marker_event(connection_, window_, marker);
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + 10s;
    while (true) {
      xcb_generic_event_t* raw = xcb_poll_for_event(connection_);
      if (raw == nullptr) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (xcb_connection_has_error(connection_) || left <= 0ms) {
          ADD_FAILURE() << "the marker did not come back";
          return seen;
        }
        pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()));
        continue;
      }
      const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
      const std::uint8_t type = event->response_type & 0x7F;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(*event);
        char keysym[16];
        std::snprintf(keysym, sizeof keysym, "0x%x", keymap_.translate(key.detail, key.state));
        seen.push_back(std::string(keysym) + (type == XCB_KEY_PRESS ? " down" : " up"));
      } else if (type == XCB_MAPPING_NOTIFY) {
        // The injector may lend keycodes to other keysyms; the client follows as X clients do.
        if (reinterpret_cast<const xcb_mapping_notify_event_t&>(*event).request ==
            XCB_MAPPING_KEYBOARD)
          keymap_.read(connection_);
      } else if (type == XCB_CLIENT_MESSAGE &&
                 reinterpret_cast<const xcb_client_message_event_t&>(*event).data.data32[0] ==
                     marker) {
        return seen;
      }
    }
  }

 private:
  explicit KeyboardWatcher(xcb_connection_t* connection) : connection_(connection) {}

  xcb_connection_t* connection_;
  xcb_window_t window_ = XCB_NONE;
  ClientKeymap keymap_;
  std::uint32_t markers_sent_ = 0;
};

// A key held down may repeat while it is down: what counts is that it goes down first, comes
// up last and is the same key all along.
void expect_press_then_release(const std::vector<std::string>& events, const std::string& key) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), key + " down");
  EXPECT_EQ(events.back(), key + " up");
  for (const std::string& event : events)
    EXPECT_THAT(event, ::testing::StartsWith(key + " "));
}

// ---------------------------------------------------------------------------------------------
// Fixtures

// The whole host on an Xvfb screen of one colour: XCB capture, the x265-backed encoder, XTest
// input, the desktop service and the server in-process.
class MediaOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = XvfbServer::start({.width = kWidth, .height = kHeight});
    if (!display) ORVO_TOOL_MISSING("no X server: " << display.error());
    display_.emplace(std::move(*display));
    ASSERT_EQ(run_command({"xsetroot", "-solid", kRootColour}, display_->display()).status, 0);
    service_ = desktop_service_on(display_->display(),
                                  {.jpeg_width = kWidth, .jpeg_quality = 80, .fps = 30});
    server_.emplace(test_config(), service_);
    token_ = server_->login_token();
  }

  Viewer open_viewer() {
    auto client = WebSocketClient::open(
        server_->port(), {{"Origin", server_->origin()}, {"Cookie", session_cookie(token_)}});
    if (!client) throw std::runtime_error(client.error());
    (*client)->read_type("hello");
    return Viewer(std::move(*client));
  }

  // The service's own status, asked past the server and the hub.
  Json desktop_status() {
    return DesktopRequests([this](std::span<const std::uint8_t> request) {
             return service_->handle_request(request);
           })
        .status();
  }
  std::size_t viewers_registered() { return server_->state().hub->viewer_count(); }

  std::optional<XvfbServer> display_;
  std::shared_ptr<desktop::DesktopService> service_;
  std::optional<Server> server_;
  std::string token_;
};

class HevcOnXvfb : public MediaOnXvfb {
 protected:
  void SetUp() override {
    if (!find_program("ffmpeg") || !find_program("ffprobe"))
      ORVO_TOOL_MISSING("ffmpeg or ffprobe is not installed");
    MediaOnXvfb::SetUp();
  }

  // Every generation must play on its own, as a browser's source buffer plays it after the
  // reset that opened it.
  void expect_every_generation_plays(const VideoRecord& record) {
    for (const Generation& generation : record.generations()) {
      SCOPED_TRACE("generation " + std::to_string(generation.number));
      const fs::path file =
          dir_.path() / ("generation-" + std::to_string(generation.number) + ".mp4");
      write_file(file, generation.file);
      const Json stream = probe_video(file);
      EXPECT_EQ(stream.value("codec_name", ""), "hevc");
      EXPECT_EQ(stream.value("width", 0), static_cast<int>(kWidth));
      EXPECT_EQ(stream.value("height", 0), static_cast<int>(kHeight));
      expect_clean_decode(file);
    }
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Pictures and video

TEST_F(MediaOnXvfb, AJpegFrameIsOnePictureOfTheScreenStampedWhenItWasServed) {
  Viewer viewer = open_viewer();
  viewer.switch_stream("jpeg");
  const Pull pull = viewer.pull_delivered();
  EXPECT_TRUE(pull.notices.empty());
  const auto picture = decode_jpeg(pull.bytes);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, kWidth);
  EXPECT_EQ(picture->height, kHeight);
  expect_colour_near(picture->rgb_at(kSampleX, kSampleY), kRootRgb, 8);

  // Right after SOI: the comment segment with the wall-clock milliseconds of the request.
  ASSERT_GT(pull.bytes.size(), 18u);
  const Bytes head(pull.bytes.begin(), pull.bytes.begin() + 10);
  EXPECT_EQ(head, (Bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'K', 'W', 'O', 'P'}));
  const std::uint64_t stamp = mp4::read_u64(pull.bytes, 10);
  EXPECT_GE(stamp, wall_ms(pull.sent));
  EXPECT_LE(stamp, wall_ms(pull.received));

  // One picture per "frame", and nothing else.
  EXPECT_TRUE(viewer.sync().before.empty());
}

TEST_F(HevcOnXvfb, HevcStartsWithAResetOfGenerationOneAndPlaysAsOneFileOfTheScreen) {
  Viewer viewer = open_viewer();
  viewer.switch_stream("hevc-fmp4");
  VideoRecord record;
  const Pull first = viewer.pull_delivered();
  ASSERT_TRUE(first.video);
  const Json& video = *first.video;
  EXPECT_EQ(video["type"], "video");
  EXPECT_EQ(video["reset"], true);
  EXPECT_EQ(video["generation"], 1);
  EXPECT_EQ(video["width"], kWidth);
  EXPECT_EQ(video["height"], kHeight);
  EXPECT_THAT(video["codec"].get<std::string>(), ::testing::StartsWith("hvc1."));
  ASSERT_TRUE(video.contains("deliveryDiagnostics")) << video.dump();
  EXPECT_EQ(video["deliveryDiagnostics"]["packetsDelivered"], 0);
  EXPECT_EQ(video["deliveryDiagnostics"]["packetBytes"], first.bytes.size());
  record.add(first);

  for (int i = 0; i < 10; ++i) {
    const Pull next = viewer.pull_delivered();
    ASSERT_TRUE(next.video);
    EXPECT_EQ((*next.video)["reset"], false) << next.video->dump();
    EXPECT_FALSE(next.video->contains("deliveryDiagnostics"));
    record.add(next);
  }
  ASSERT_EQ(record.generations().size(), 1u);
  expect_every_generation_plays(record);

  const fs::path file = dir_.path() / "generation-1.mp4";
  const std::string rgb = first_picture_rgb(file);
  ASSERT_EQ(rgb.size(), std::size_t{kWidth} * kHeight * 3);
  // Through 4:2:0 YUV and back.
  expect_colour_near(rgb_at(rgb, kSampleX, kSampleY), kRootRgb, 16);
}

TEST_F(HevcOnXvfb, AViewerThatStopsPullingForTenSecondsResumesWithVideoThatStillPlays) {
  Viewer viewer = open_viewer();
  viewer.switch_stream("hevc-fmp4");
  VideoRecord record;
  for (int i = 0; i < 5; ++i)
    record.add(viewer.pull_delivered());

  // Within the session's 15 s of allowed silence, while the encoder goes on alone.
  std::this_thread::sleep_for(10s);
  for (int i = 0; i < 15; ++i) {
    const Pull resumed = viewer.pull_delivered();
    EXPECT_TRUE(resumed.notices.empty()) << resumed.notices.front().dump();
    record.add(resumed);
  }
  // The session goes on, and what came after the pause plays after what came before it, or
  // after the reset the host sent instead.
  EXPECT_TRUE(viewer.sync().before.empty());
  expect_every_generation_plays(record);
}

// ---------------------------------------------------------------------------------------------
// Control

TEST_F(MediaOnXvfb, JpegControlWaitsForAPictureThenDrivesThePointerAndTheKeyboard) {
  auto keyboard = KeyboardWatcher::open(display_->display());
  ASSERT_TRUE(keyboard) << keyboard.error();
  Viewer viewer = open_viewer();
  EXPECT_EQ(viewer.ask_text(control_request(true, 7)),
            R"({"currentGeneration":0,"enabled":false,"error":"请先等待第一帧画面",)"
            R"("errorCode":"video-not-ready","recoverable":true,"requestId":7,"type":"control"})");

  viewer.pull_delivered();
  EXPECT_EQ(
      viewer.ask(control_request(true, 42)),
      Json({{"type", "control"}, {"enabled", true}, {"currentGeneration", 0}, {"requestId", 42}}));

  const std::pair<double, double> spots[] = {{0.25, 0.75}, {0.0, 0.0}, {1.0, 1.0}, {0.5, 0.1}};
  for (const auto& [x, y] : spots) {
    viewer.send({{"type", "pointer"}, {"x", x}, {"y", y}});
    EXPECT_TRUE(viewer.sync().before.empty());
    EXPECT_EQ(pointer_location(*display_),
              (Point{screen_pixel(x, kWidth), screen_pixel(y, kHeight)}))
        << x << ", " << y;
  }

  viewer.send(key_request("KeyA", true));
  viewer.send(key_request("KeyA", false));
  EXPECT_TRUE(viewer.sync().before.empty());
  expect_press_then_release((*keyboard)->keys(), "0x61");

  // "release" lets go of what control left pressed, and control stays.
  viewer.send(key_request("KeyA", true));
  EXPECT_TRUE(viewer.sync().before.empty());
  const auto held = (*keyboard)->keys();
  viewer.send({{"type", "release"}});
  const Synced released = viewer.sync();
  EXPECT_TRUE(released.before.empty());
  EXPECT_EQ(released.status["control"], true);
  std::vector<std::string> events = held;
  const auto after = (*keyboard)->keys();
  events.insert(events.end(), after.begin(), after.end());
  expect_press_then_release(events, "0x61");
  EXPECT_FALSE(after.empty()) << "the release itself let the key up";
}

TEST_F(MediaOnXvfb, ASecondViewerTakesControlAndTheLastViewerToLeaveEndsCapture) {
  Viewer a = open_viewer();
  Viewer b = open_viewer();
  a.pull_delivered();
  b.pull_delivered();
  EXPECT_EQ(a.ask(control_request(true))["enabled"], true);
  EXPECT_EQ(b.ask(control_request(true))["enabled"], true);
  EXPECT_EQ(a.next_text(), R"({"enabled":false,"error":"其他连接已接管控制，你仍可继续观看",)"
                           R"("errorCode":"control-taken-over","reason":"control-taken-over",)"
                           R"("recoverable":false,"type":"control"})");
  EXPECT_EQ(a.ask_text({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}}),
            R"({"message":"请先启用控制","type":"input_error"})");

  b.send({{"type", "pointer"}, {"x", 0.75}, {"y", 0.25}});
  EXPECT_TRUE(b.sync().before.empty());
  EXPECT_EQ(pointer_location(*display_),
            (Point{screen_pixel(0.75, kWidth), screen_pixel(0.25, kHeight)}));

  // A viewer that leaves while another watches leaves capture running.
  ASSERT_TRUE(a.close());
  ASSERT_TRUE(eventually([&] { return viewers_registered() == 1; }));
  Json status = desktop_status();
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["control"], true);

  ASSERT_TRUE(b.close());
  EXPECT_TRUE(eventually([&] { return desktop_status()["ready"] == false; }));
  status = desktop_status();
  EXPECT_EQ(status["control"], false);
  EXPECT_EQ(viewers_registered(), 0u);
}

TEST_F(MediaOnXvfb, HevcControlHoldsWhileTheVideoIsConfirmedAndLapsesSoonAfterItIsNot) {
  Viewer viewer = open_viewer();
  viewer.switch_stream("hevc-fmp4");
  const Pull first = viewer.pull_delivered();
  ASSERT_TRUE(first.video);
  ASSERT_EQ((*first.video)["generation"], 1);
  const Json video_ready = {{"type", "video_ready"}, {"generation", 1}};

  // Delivered is not shown: control waits for the browser's word.
  const Json refused = viewer.ask(control_request(true, {}, 1));
  EXPECT_EQ(refused["errorCode"], "video-not-ready");
  EXPECT_EQ(refused["currentGeneration"], 1);

  viewer.send(video_ready);
  EXPECT_EQ(viewer.ask(control_request(true, 5, 1)), Json({{"type", "control"},
                                                           {"enabled", true},
                                                           {"currentGeneration", 1},
                                                           {"generation", 1},
                                                           {"requestId", 5}}));

  // Twice the lease, confirmed every second.
  Clock::time_point last_sent;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(1s);
    last_sent = Clock::now();
    viewer.send(video_ready);
    const Synced synced = viewer.sync();
    EXPECT_TRUE(synced.before.empty()) << synced.before.front().dump();
    EXPECT_EQ(synced.status["control"], true);
  }
  // The last confirmation was accepted by now: its ping has come back.
  const Clock::time_point accepted = Clock::now();

  const std::string notice = viewer.next_text(10s);
  const Clock::time_point lapsed = Clock::now();
  EXPECT_EQ(notice, R"({"enabled":false,"error":"视频未继续显示，已停止控制",)"
                    R"("reason":"video-lease-expired","type":"control"})");
  EXPECT_GT(lapsed - last_sent, 3s);
  // The first tick past the lease, with room for a loaded machine.
  EXPECT_LT(lapsed - accepted, 5s);

  EXPECT_EQ(viewer.ask_text({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}}),
            R"({"message":"请先启用控制","type":"input_error"})");
  EXPECT_EQ(viewer.sync().status["control"], false);
}

}  // namespace
}  // namespace orvo::server
