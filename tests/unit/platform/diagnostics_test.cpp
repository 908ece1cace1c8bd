#include "platform/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvo::platform {
namespace {

// Points standard error at a file for the life of the object.
class StandardErrorToFile {
 public:
  StandardErrorToFile() : path_(testing::TempDir() + "diagnostics_" + std::to_string(::getpid())) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StandardErrorToFile() {
    restore();
    std::remove(path_.c_str());
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(DiagnosticLine, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2500;
  StandardErrorToFile redirect;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Lines longer than a pipe's atomic write size, so only the lock keeps them whole.
      const std::string body(5000 + t * 97, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) {
        write_diagnostic_line("ORVO_MEDIA_RESET " + std::to_string(t) + " " + body);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  redirect.restore();

  std::map<int, int> whole_lines;
  std::istringstream lines(redirect.contents());
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("ORVO_MEDIA_RESET ", 0), 0u) << "a line was split";
    const int t = line[17] - '0';
    ASSERT_EQ(line, "ORVO_MEDIA_RESET " + std::to_string(t) + " " +
                        std::string(5000 + t * 97, static_cast<char>('a' + t)));
    ++whole_lines[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(whole_lines[t], kLinesPerThread);
}

TEST(DiagnosticLine, TrailingNewlineIsNotDoubled) {
  StandardErrorToFile redirect;
  write_diagnostic_line("one\n");
  write_diagnostic_line("two");
  write_diagnostic_line("");
  redirect.restore();
  EXPECT_EQ(redirect.contents(), "one\ntwo\n\n");
}

}  // namespace
}  // namespace orvo::platform
