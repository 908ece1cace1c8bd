#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orvo::platform {
namespace {

std::string system_text(int error) {
  return std::generic_category().message(error);
}

std::expected<int, std::string> open_for_writing(const std::filesystem::path& path, int flags,
                                                 mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(system_text(errno));
  return fd;
}

}  // namespace

std::expected<OutputFile, std::string> OutputFile::create_new(const std::filesystem::path& path) {
  auto fd = open_for_writing(path, O_EXCL, 0644);
  if (!fd) return std::unexpected(fd.error());
  return OutputFile(*fd);
}

std::expected<OutputFile, std::string> OutputFile::create_or_truncate(
    const std::filesystem::path& path) {
  auto fd = open_for_writing(path, O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  return OutputFile(*fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  (void)close();
}

std::expected<void, std::string> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (written == 0) return std::unexpected(std::string("文件未接受任何数据"));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> OutputFile::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> OutputFile::flush_to_disk() {
  int synced = 0;
  do {
    synced = ::fsync(fd_);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  auto file = OutputFile::create_or_truncate(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

}  // namespace orvo::platform
