#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/random.h"
#include "text/utf8.h"

namespace orvo::platform {
namespace {

// strerror's text comes in the locale's encoding, which need not be UTF-8; it goes on into
// messages shown to users and sent as JSON.
std::string system_text(int error) {
  return text::to_valid_utf8(std::generic_category().message(error));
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

std::expected<OutputFile, std::string> OutputFile::create_private(
    const std::filesystem::path& path) {
  auto fd = open_for_writing(path, O_EXCL, 0600);
  if (!fd) return std::unexpected(fd.error());
  // The umask may take the owner's own bits too (0277 leaves 0400), and a default ACL may add
  // others', so the mode is set outright rather than trusted to open().
  if (::fchmod(*fd, 0600) != 0) {
    const int error = errno;
    ::close(*fd);
    ::unlink(path.c_str());
    return std::unexpected(system_text(error));
  }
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

std::expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::optional<std::string> read_file_head(const std::filesystem::path& path,
                                          std::size_t max_bytes) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string bytes(max_bytes, '\0');
  const auto got =
      read_up_to(fd, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  ::close(fd);
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  auto file = OutputFile::create_or_truncate(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

namespace {

std::expected<void, std::string> make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir's mode passes through the umask; a umask of 0 must not open the folder wider either,
    // but a stricter one must not lock the owner out, so the mode is set outright.
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(system_text(errno));
    return {};
  }
  const int error = errno;
  std::error_code status_error;
  if (error == EEXIST && std::filesystem::is_directory(path, status_error)) return {};
  return std::unexpected(system_text(error));
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  int synced = 0;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(system_text(error));
  return {};
}

// A fresh 0600 file next to `path`, holding `bytes` on the disk, closed. Its name is returned.
std::expected<std::filesystem::path, std::string> write_temporary_beside(
    const std::filesystem::path& path, std::string_view bytes) {
  auto suffix = random_hex(*system_random(), 8);
  if (!suffix) return std::unexpected(suffix.error());
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + *suffix;
  auto file = OutputFile::create_private(temporary);
  if (!file) return std::unexpected(file.error());
  auto written = file->write_all(bytes);
  if (written) written = file->flush_to_disk();
  if (written) written = file->close();
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  return temporary;
}

}  // namespace

std::expected<void, std::string> create_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(system_text(ENOENT));
  std::error_code status_error;
  if (std::filesystem::is_directory(path, status_error)) return {};
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  return make_private_directory(path);
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  auto temporary = write_temporary_beside(path, bytes);
  if (!temporary) return std::unexpected(temporary.error());
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary->c_str());
    return std::unexpected(system_text(error));
  }
  return sync_directory(path.parent_path());
}

std::expected<void, std::string> publish_new_file_atomically(const std::filesystem::path& path,
                                                             std::string_view bytes) {
  auto temporary = write_temporary_beside(path, bytes);
  if (!temporary) return std::unexpected(temporary.error());
  // link() fails with EEXIST instead of replacing, unlike rename().
  const int linked = ::link(temporary->c_str(), path.c_str());
  const int error = errno;
  ::unlink(temporary->c_str());
  if (linked != 0) return std::unexpected(system_text(error));
  return sync_directory(path.parent_path());
}

}  // namespace orvo::platform
