#include "support/pulling_viewer.h"

#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "support/programs.h"
#include "support/test_frames.h"
#include "support/websocket_client.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A host answers every "frame" at once (with a waiting notice when it has nothing), so a longer
// silence means the session is stuck.
constexpr auto kReplyLimit = 15s;

SteadyTime now() {
  return std::chrono::steady_clock::now();
}

std::string type_of(const Json& message) {
  return message.is_object() ? message.value("type", "") : "";
}

// Sleeps for `pause` unless a stop is requested first; false when it was.
bool pause_unless_stopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, pause, [] { return false; });
}

// The picture's size and its colour at (x, y).
void read_picture(const std::string& picture, std::uint32_t x, std::uint32_t y,
                  ViewerEvent& event) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(picture.data());
  auto decoded = decode_jpeg({bytes, picture.size()});
  if (!decoded) return;
  event.width = decoded->width;
  event.height = decoded->height;
  if (x < decoded->width && y < decoded->height) event.colour = decoded->rgb_at(x, y);
}

}  // namespace

PullingViewer::PullingViewer(Options options)
    : options_(std::move(options)), thread_([this](std::stop_token stop) { run(stop); }) {}

PullingViewer::~PullingViewer() {
  thread_.request_stop();
}

void PullingViewer::join() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<ViewerEvent> PullingViewer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<ReceivedGeneration> PullingViewer::generations() const {
  std::lock_guard lock(mutex_);
  return generations_;
}

void PullingViewer::record(ViewerEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void PullingViewer::keep_video(int connection, const ViewerEvent& event, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  if (event.reset) {
    generations_.push_back({connection, event.generation, event.at, {}, 0});
  }
  if (generations_.empty()) return;
  ReceivedGeneration& current = generations_.back();
  if (current.connection != connection || current.generation != event.generation) return;
  if (current.packets >= kKeptPackets) return;
  current.file.insert(current.file.end(), bytes.begin(), bytes.end());
  ++current.packets;
}

void PullingViewer::run(std::stop_token stop) {
  for (int connection = 0; !stop.stop_requested(); ++connection) {
    serve_connection(stop, connection);
    if (!pause_unless_stopped(stop, options_.reconnect_after)) return;
  }
}

void PullingViewer::serve_connection(std::stop_token stop, int connection) {
  const auto end = [&](std::string text) {
    ViewerEvent event{ViewerEvent::Kind::ended, now(), connection};
    event.text = std::move(text);
    record(std::move(event));
  };
  const std::string origin = "http://127.0.0.1:" + std::to_string(options_.port);
  auto opened = WebSocketClient::open(
      options_.port, {{"Origin", origin}, {"Cookie", session_cookie(options_.session_token)}});
  if (!opened) return end("connect: " + opened.error());
  WebSocketClient& client = **opened;

  // The next text message as JSON; an "error" message or a closed connection ends the session.
  std::optional<WebSocketClient::Message> message;
  const auto next = [&]() -> bool {
    auto read = client.read(kReplyLimit);
    if (!read) {
      end(read.error().end == WebSocketClient::ReadEnd::timeout ? "no reply in time" : "");
      return false;
    }
    message = std::move(*read);
    if (message->text) {
      const Json value = Json::parse(message->data, nullptr, false);
      if (type_of(value) == "error") {
        end(value.value("message", message->data));
        return false;
      }
    }
    return true;
  };
  const auto await_type = [&](const std::string& type) {
    while (next()) {
      if (message->text && type_of(Json::parse(message->data, nullptr, false)) == type) return true;
    }
    return false;
  };

  if (!await_type("hello")) return;
  if (options_.format != "jpeg") {
    client.send_json({{"type", "stream"}, {"format", options_.format}});
    if (!await_type("stream")) return;
  }
  record({ViewerEvent::Kind::connected, now(), connection});

  std::optional<Json> video;
  while (!stop.stop_requested()) {
    if (!client.send_json({{"type", "frame"}})) return end("frame not sent");
    while (true) {
      if (!next()) return;
      if (!message->text) {
        ViewerEvent event{ViewerEvent::Kind::picture, now(), connection};
        if (video) {
          event.kind = ViewerEvent::Kind::video;
          event.reset = video->value("reset", false);
          event.generation = video->value("generation", 0u);
          event.width = video->value("width", 0u);
          event.height = video->value("height", 0u);
          keep_video(connection, event, message->data);
          video.reset();
        } else {
          read_picture(message->data, options_.sample_x, options_.sample_y, event);
        }
        record(std::move(event));
        break;
      }
      Json value = Json::parse(message->data, nullptr, false);
      const std::string type = type_of(value);
      if (type == "video") {
        video = std::move(value);
      } else if (type == "waiting" || type == "video_wait") {
        ViewerEvent event{ViewerEvent::Kind::waiting, now(), connection};
        event.text = value.contains("status") ? value["status"].dump() : "";
        record(std::move(event));
        if (!pause_unless_stopped(stop, options_.empty_backoff)) return;
        break;
      }
    }
  }
  client.close();
}

std::vector<std::array<int, 3>> decoded_colours(const ReceivedGeneration& generation,
                                                const std::string& directory, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t x,
                                                std::uint32_t y) {
  const std::string file = directory + "/connection-" + std::to_string(generation.connection) +
                           "-generation-" + std::to_string(generation.generation) + ".mp4";
  write_file(file, generation.file);
  const ProgramResult decoded = run_program(
      {"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::vector<std::array<int, 3>> colours;
  const std::size_t picture_bytes = static_cast<std::size_t>(width) * height * 3;
  if (decoded.status != 0 || picture_bytes == 0) return colours;
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  for (std::size_t start = 0; start + picture_bytes <= decoded.out.size(); start += picture_bytes) {
    const auto* pixel = reinterpret_cast<const std::uint8_t*>(decoded.out.data() + start + at);
    colours.push_back({pixel[0], pixel[1], pixel[2]});
  }
  return colours;
}

}  // namespace orvo::testing
