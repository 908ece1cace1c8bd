#include "stream_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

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
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s, so the figures would compare unlike work:\n", why.c_str());
  for (const std::string& difference : differences)
    std::fprintf(stderr, "  %s\n", difference.c_str());
  std::exit(2);
}

}  // namespace orvo::bench
