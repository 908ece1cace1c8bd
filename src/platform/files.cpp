#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

std::expected<void, std::string> OutputFile::lock_exclusive() {
  int locked = 0;
  do {
    locked = ::flock(fd_, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return std::unexpected(system_text(errno));
  return {};
}

bool OutputFile::is_named(const std::filesystem::path& path) const {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd_, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

namespace {

int open_without_blocking(const std::filesystem::path& path, InputFile::Links links) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer; O_NOCTTY: a terminal in the
  // file's place must not become the process's controlling terminal.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == InputFile::Links::refuse) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

InputFile::OpenError open_error(int error) {
  return {error == ENOENT ? InputFile::Failure::absent : InputFile::Failure::failed,
          system_text(error)};
}

InputFile::OpenError not_regular() {
  return {InputFile::Failure::not_regular, "not a regular file"};
}

}  // namespace

std::expected<InputFile, InputFile::OpenError> InputFile::open(const std::filesystem::path& path,
                                                               Links links) {
  // Looked at before it is opened, so that no device is opened at all in the usual case; the
  // descriptor is checked again below, since the path may change in between.
  struct stat status {};
  const int looked =
      links == Links::follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
  if (looked != 0) return std::unexpected(open_error(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular());

  const int fd = open_without_blocking(path, links);
  if (fd < 0) return std::unexpected(open_error(errno));
  InputFile file(fd);
  if (::fstat(fd, &status) != 0) return std::unexpected(open_error(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular());
  // Reads of a regular file never wait anyway; plain blocking reads keep read_up_to simple.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return std::unexpected(open_error(errno));
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, int> InputFile::read_up_to(std::span<std::uint8_t> buffer) {
  return platform::read_up_to(fd_, buffer);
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
  auto file = InputFile::open(path, InputFile::Links::follow);
  if (!file) return std::nullopt;
  std::string bytes(max_bytes, '\0');
  const auto got =
      file->read_up_to(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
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

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffixBytes = 8;

// A written temporary file beside its target, still open and locked: its writer keeps the lock
// until the name is gone, so that remove_stale_temporaries never takes it.
struct TemporaryFile {
  std::filesystem::path path;
  OutputFile file;
};

// A fresh, locked 0600 file next to `path` ("<name>.tmp-" and 16 hexadecimal digits).
std::expected<TemporaryFile, std::string> create_locked_temporary(
    const std::filesystem::path& path) {
  // A sweep of another writer may take the file in the moment between its creation and its
  // lock; the name then no longer leads to it, and a new name is tried.
  constexpr int kAttempts = 4;
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto suffix = random_hex(*system_random(), kTemporarySuffixBytes);
    if (!suffix) return std::unexpected(suffix.error());
    std::filesystem::path temporary = path;
    temporary += std::string(kTemporaryMark) + *suffix;
    auto file = OutputFile::create_private(temporary);
    if (!file) return std::unexpected(file.error());
    // Without a lock (a file system without flock) the file is still written; a sweep then
    // cannot lock it either and leaves it alone.
    (void)file->lock_exclusive();
    if (file->is_named(temporary)) return TemporaryFile{std::move(temporary), std::move(*file)};
    failure = "the temporary file was removed while it was made";
  }
  return std::unexpected(failure);
}

// The temporary file of `path` with `bytes` on the disk, still locked.
std::expected<TemporaryFile, std::string> write_temporary_beside(const std::filesystem::path& path,
                                                                 std::string_view bytes) {
  auto temporary = create_locked_temporary(path);
  if (!temporary) return std::unexpected(temporary.error());
  auto written = temporary->file.write_all(bytes);
  if (written) written = temporary->file.flush_to_disk();
  if (!written) {
    ::unlink(temporary->path.c_str());
    return std::unexpected(written.error());
  }
  return temporary;
}

bool is_temporary_name_of(std::string_view name, std::string_view target) {
  if (!name.starts_with(target)) return false;
  name.remove_prefix(target.size());
  if (!name.starts_with(kTemporaryMark)) return false;
  name.remove_prefix(kTemporaryMark.size());
  if (name.size() != 2 * kTemporarySuffixBytes) return false;
  for (const char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes one candidate when it is a regular file of this user that nobody holds locked and
// its name still leads to the very file that was locked.
void remove_if_stale(int folder_fd, const char* name) {
  struct stat named {};
  if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != ::geteuid())
    return;
  const int fd =
      ::openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat locked {};
  // A writer at work holds the lock; one that died has let it go with its descriptors.
  if (::fstat(fd, &locked) == 0 && same_file(locked, named) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(locked, named)) {
    ::unlinkat(folder_fd, name, 0);
  }
  ::close(fd);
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

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string target = path.filename().string();
  if (target.empty()) return;
  const std::filesystem::path folder = path.parent_path();
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr) return;
  // Names are collected first: removing entries while reading the folder may skip some.
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary_name_of(entry->d_name, target)) candidates.emplace_back(entry->d_name);
  }
  for (const std::string& name : candidates)
    remove_if_stale(::dirfd(listing), name.c_str());
  ::closedir(listing);
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  remove_stale_temporaries(path);
  auto temporary = write_temporary_beside(path, bytes);
  if (!temporary) return std::unexpected(temporary.error());
  if (::rename(temporary->path.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary->path.c_str());
    return std::unexpected(system_text(error));
  }
  // The bytes are on the disk already; the lock goes with the descriptor.
  (void)temporary->file.close();
  return sync_directory(path.parent_path());
}

std::expected<void, std::string> publish_new_file_atomically(const std::filesystem::path& path,
                                                             std::string_view bytes) {
  remove_stale_temporaries(path);
  auto temporary = write_temporary_beside(path, bytes);
  if (!temporary) return std::unexpected(temporary.error());
  // link() fails with EEXIST instead of replacing, unlike rename().
  const int linked = ::link(temporary->path.c_str(), path.c_str());
  const int error = errno;
  ::unlink(temporary->path.c_str());
  (void)temporary->file.close();
  if (linked != 0) return std::unexpected(system_text(error));
  return sync_directory(path.parent_path());
}

void ignore_file_size_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace orvo::platform
