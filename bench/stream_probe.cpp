#include "stream_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace orvo::bench {

TemporaryFile::TemporaryFile(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "_XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return;
  close(fd);
  path_ = std::move(pattern);
}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

std::optional<std::string> output_of(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

StreamCheck check_stream(const std::string& path, const ExpectedFields& host) {
  std::string entries = "stream=";
  for (const auto& [field, value] : host)
    entries += (entries.back() == '=' ? "" : ",") + field;
  const auto probed =
      output_of({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                 "-of", "default=noprint_wrappers=1", path});
  if (!probed) return {"(unreadable)", {"ffprobe could not read " + path}};
  std::map<std::string, std::string> stream;
  std::istringstream lines(*probed);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) stream[line.substr(0, equals)] = line.substr(equals + 1);
  }
  StreamCheck check;
  for (const auto& [field, value] : host) {
    const std::string& theirs = stream[field];
    check.seen += (check.seen.empty() ? "" : " ") + field + "=" + theirs;
    if (theirs != value)
      check.differences.push_back("ffprobe " + field + "=" + theirs + ", the host's " + value);
  }
  return check;
}

void refuse_unlike_work(const std::string& why, std::span<const std::string> differences) {
  if (differences.empty()) return;
  std::string text = "\n" + why + ", so the figures would compare unlike work:\n";
  for (const std::string& difference : differences)
    text += "  " + difference + "\n";
  throw UnlikeWork(text);
}

int run_refusing_unlike_work(const std::function<int()>& benchmark) {
  try {
    return benchmark();
  } catch (const UnlikeWork& refusal) {
    std::fflush(stdout);
    std::fputs(refusal.what(), stderr);
    return 2;
  }
}

std::vector<std::string> ffmpeg_grab_command(const PeerGrab& grab, const std::string& progress,
                                             const std::vector<std::string>& output) {
  std::vector<std::string> command = {"ffmpeg",
                                      "-nostdin",
                                      "-loglevel",
                                      "error",
                                      "-progress",
                                      progress,
                                      "-f",
                                      "x11grab",
                                      "-framerate",
                                      std::to_string(grab.fps),
                                      "-video_size",
                                      grab.size,
                                      "-draw_mouse",
                                      grab.draw_pointer ? "1" : "0",
                                      "-i",
                                      grab.display,
                                      "-fps_mode",
                                      "passthrough",
                                      "-enc_time_base",
                                      "-1"};
  command.insert(command.end(), output.begin(), output.end());
  return command;
}

PeerProgress read_progress(const std::string& path) {
  std::ifstream file(path);
  PeerProgress progress;
  const std::pair<std::string_view, double PeerProgress::*> counts[] = {
      {"frame=", &PeerProgress::frames},
      {"dup_frames=", &PeerProgress::repeated},
      {"drop_frames=", &PeerProgress::dropped}};
  for (std::string line; std::getline(file, line);) {
    for (const auto& [key, count] : counts) {
      if (line.starts_with(key)) progress.*count = std::atof(line.c_str() + key.size());
    }
  }
  return progress;
}

std::string describe(const PeerProgress& progress) {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f frames, %.0f repeated, %.0f dropped", progress.frames,
                progress.repeated, progress.dropped);
  return text;
}

void refuse_repeated_frames(const PeerProgress& progress) {
  std::vector<std::string> faults;
  const double most = kMostRepeatedShare * progress.frames;
  if (progress.frames <= 0) faults.push_back("ffmpeg wrote no frames");
  if (progress.repeated > most)
    faults.push_back(describe(progress) + ": repeats are frames counted that no grab made");
  if (progress.dropped > most)
    faults.push_back(describe(progress) + ": drops are grabs made and not counted");
  refuse_unlike_work("ffmpeg did not write one frame per grab", faults);
}

std::optional<PictureChanges> picture_changes(const std::string& path) {
  const auto hashes = output_of({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                                 "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  if (!hashes) return std::nullopt;
  PictureChanges changes;
  std::istringstream lines(*hashes);
  std::string previous;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    // "stream, dts, pts, duration, size, hash"
    const std::string hash = line.substr(line.rfind(',') + 1);
    ++changes.pictures;
    if (hash != previous) ++changes.changed;
    previous = hash;
  }
  return changes;
}

double new_pixel_percent(const std::string& path) {
  const auto changes = picture_changes(path);
  return changes ? changes->percent_changed() : -1;
}

std::optional<double> video_packet_bytes(const std::string& path) {
  const auto sizes = output_of({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=size", "-of", "csv=p=0", path});
  if (!sizes) return std::nullopt;
  double bytes = 0;
  std::istringstream lines(*sizes);
  for (double size; lines >> size;)
    bytes += size;
  return bytes;
}

}  // namespace orvo::bench
