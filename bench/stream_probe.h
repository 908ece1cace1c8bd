// A benchmark's peer held to the host's work: what ffprobe reads in the output of each side
// (another chroma, profile or size makes the comparison meaningless), what ffmpeg says it
// repeated or dropped to keep a constant rate, and which decoded pictures show new pixels. A
// benchmark refuses unlike work instead of printing figures.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvo::bench {

// A file of this run's own, for one side's output, removed with the object; its path is empty
// when none could be made.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& prefix);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a command (looked up on PATH) printed on its standard output; none when it failed.
std::optional<std::string> output_of(const std::vector<std::string>& args);

using ExpectedFields = std::vector<std::pair<std::string, std::string>>;

struct StreamCheck {
  // What ffprobe read of the fields checked, in their order: "pix_fmt=yuvj420p width=1920".
  std::string seen;
  // "ffprobe <field>=<theirs>, the host's <value>" for each field that differs.
  std::vector<std::string> differences;
};

// ffprobe's reading of the first video stream in `path` for the fields of `host` ("codec_name",
// "pix_fmt", ...), against the host's values.
StreamCheck check_stream(const std::string& path, const ExpectedFields& host);

// A benchmark's refusal to print figures of unlike work: why, and the differences.
class UnlikeWork : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UnlikeWork with `why` and the differences when there are any. It is thrown, not an exit,
// so that what the benchmark holds (its temporary files, its screen) is cleaned up on the way to
// main; call it only in the benchmark's own process, never in a child forked from it.
void refuse_unlike_work(const std::string& why, std::span<const std::string> differences);

// The benchmark's exit status, or 2 with the refusal on stderr when it refused unlike work.
int run_refusing_unlike_work(const std::function<int()>& benchmark);

// What ffmpeg's x11grab grabs: `size` ("1920x1080") of `display`, at most `fps` times a second,
// with the pointer drawn or not, as the host's capture has it.
struct PeerGrab {
  std::string display;
  std::string size;
  int fps = 30;
  bool draw_pointer = true;
};

// ffmpeg's command line: errors only, its progress counts to `progress`, the grab, then `output`
// (encoder, format, file). Every output frame is one grab: with a constant-rate output (-f mjpeg,
// -f hevc) ffmpeg would repeat the last frame when it falls behind the screen, and a repeat costs
// it no grab, no colour conversion and, for libx265, next to no encoding. The grabs keep the
// input's microsecond time stamps, since two grabs late and then early would round to one tick
// of 1/fps.
std::vector<std::string> ffmpeg_grab_command(const PeerGrab& grab, const std::string& progress,
                                             const std::vector<std::string>& output);

// The last counts ffmpeg wrote to its -progress file: frames written, of which repeats of the
// frame before (dup_frames), and frames it grabbed but left out (drop_frames).
struct PeerProgress {
  double frames = 0;
  double repeated = 0;
  double dropped = 0;
};
PeerProgress read_progress(const std::string& path);

// The share of ffmpeg's frames that may be repeats, or drops, before a benchmark refuses: a drop
// is work done and not counted, a repeat a frame counted and not worked for.
constexpr double kMostRepeatedShare = 0.02;

// Refuses (refuse_unlike_work) when more than kMostRepeatedShare of the frames ffmpeg wrote were
// repeats, or more than that share of them were dropped, or it wrote none.
void refuse_repeated_frames(const PeerProgress& progress);

// "N frames, R repeated, D dropped", as ffmpeg counted them.
std::string describe(const PeerProgress& progress);

struct PictureChanges {
  double pictures = 0;
  // Pictures whose decoded pixels differ from the picture before; the first picture counts.
  double changed = 0;
  double percent_changed() const { return pictures > 0 ? 100 * changed / pictures : 0; }
};

// Every picture of the stream in `path` decoded by ffmpeg and compared with the one before
// (an MD5 of each decoded picture), the same for either side's output; none when ffmpeg could
// not decode it.
std::optional<PictureChanges> picture_changes(const std::string& path);

// The percentage of the pictures in `path` that differ from the picture before (picture_changes);
// below 0 when they could not be decoded.
double new_pixel_percent(const std::string& path);

// The bytes of the video packets in `path` as ffprobe reads them, so that a stream in boxes and a
// bare one count the same; none when unreadable.
std::optional<double> video_packet_bytes(const std::string& path);

}  // namespace orvo::bench
