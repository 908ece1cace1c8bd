// A browser's media loop as a test peer: a viewer that logs in with a session cookie, asks for
// JPEG pictures or HEVC video, pulls one "frame" at a time on a thread of its own and, as the page
// does, opens a new connection a moment after its session ends. Everything it sees is kept in
// order with the time it arrived, so that a test can read what happened around an event of its
// own (a display killed and started again, say).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvo::testing {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ViewerEvent {
  enum class Kind {
    connected,  // a session began ("hello" read and the format confirmed)
    picture,    // a JPEG picture
    video,      // an HEVC packet (its "video" message and its bytes)
    waiting,    // "waiting" or "video_wait"
    ended,      // the session ended: `text` holds its error message, empty when it just closed
  };
  Kind kind = Kind::connected;
  SteadyTime at;
  int connection = 0;  // which of the viewer's connections, from 0
  // Pictures: the colour at the sample point, packed R, G, B; -1 when it did not decode.
  std::array<int, 3> colour{-1, -1, -1};
  // Video: the header's "reset" and the session's "generation".
  bool reset = false;
  std::uint32_t generation = 0;
  // Pictures and video: the size (of the decoded picture, of the video header).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string text;
};

// The bytes of one video generation as the viewer received them on one connection: the reset
// packet's fMP4 bytes (init segment and fragment) and those of the packets after it, at most
// `PullingViewer::kKeptPackets`, one file that a decoder plays.
struct ReceivedGeneration {
  int connection = 0;
  std::uint32_t generation = 0;
  SteadyTime reset_at;
  std::vector<std::uint8_t> file;
  std::size_t packets = 0;
};

class PullingViewer {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::string session_token;
    std::string format = "jpeg";  // or "hevc-fmp4"
    // Where pictures are sampled.
    std::uint32_t sample_x = 0;
    std::uint32_t sample_y = 0;
    std::chrono::milliseconds reconnect_after{1000};
    // After an empty pull, as a browser waiting for the next packet would.
    std::chrono::milliseconds empty_backoff{10};
  };
  static constexpr std::size_t kKeptPackets = 30;

  explicit PullingViewer(Options options);
  PullingViewer(const PullingViewer&) = delete;
  PullingViewer& operator=(const PullingViewer&) = delete;
  // Stops pulling and closes the connection.
  ~PullingViewer();
  // Asks the viewer to stop; `join` waits until it has.
  void request_stop() { thread_.request_stop(); }
  void join();

  std::vector<ViewerEvent> events() const;
  std::vector<ReceivedGeneration> generations() const;

 private:
  void run(std::stop_token stop);
  // One connection from its upgrade to its end.
  void serve_connection(std::stop_token stop, int connection);
  void record(ViewerEvent event);
  void keep_video(int connection, const ViewerEvent& event, const std::string& bytes);

  const Options options_;
  mutable std::mutex mutex_;
  std::vector<ViewerEvent> events_;
  std::vector<ReceivedGeneration> generations_;
  std::jthread thread_;
};

// The colour at (x, y) of every picture of a received generation, decoded by ffmpeg from a file
// written into `directory`; empty when ffmpeg cannot decode it.
std::vector<std::array<int, 3>> decoded_colours(const ReceivedGeneration& generation,
                                                const std::string& directory, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t x,
                                                std::uint32_t y);

}  // namespace orvo::testing
