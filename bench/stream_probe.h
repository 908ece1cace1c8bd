// What ffprobe reads in the output of a benchmark's peer, checked against what the host makes:
// a peer that encodes other work (another chroma, profile or size) makes the comparison
// meaningless, so the benchmark refuses it instead of printing figures.
#pragma once

#include <optional>
#include <span>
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

// Ends the benchmark (exit status 2) with `why` and the differences when there are any.
void refuse_unlike_work(const std::string& why, std::span<const std::string> differences);

}  // namespace orvo::bench
