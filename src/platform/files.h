// Files of the program: read only when they are regular files, written new or replaced whole and
// flushed to the disk. Every failure carries the system's text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::platform {

class OutputFile {
 public:
  // A file that must not exist yet, readable by others but writable by its owner alone.
  static std::expected<OutputFile, std::string> create_new(const std::filesystem::path& path);
  // Created (with the permissions the umask leaves), or emptied when it exists.
  static std::expected<OutputFile, std::string> create_or_truncate(
      const std::filesystem::path& path);
  // A file that must not exist yet, readable and writable by its owner alone (0600) whatever
  // the umask: for secrets and for files another program will run or trust.
  static std::expected<OutputFile, std::string> create_private(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // All of the bytes, retrying interrupted and partial writes.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Waits until the written bytes are on the disk.
  std::expected<void, std::string> flush_to_disk();
  // Closing can report a late write error; the file is closed either way.
  std::expected<void, std::string> close();

  // Takes the file's exclusive advisory lock (flock), waiting for it; a temporary file is
  // locked by its writer until it has been renamed or removed (see remove_stale_temporaries).
  std::expected<void, std::string> lock_exclusive();
  // True when `path` still names this very file (the same inode on the same device).
  bool is_named(const std::filesystem::path& path) const;

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file opened for reading that is known to be a regular file. Opening never blocks and never
// touches anything else: a FIFO, a device, a socket or a folder in the file's place is refused
// before a byte is read, so a reader can neither hang on a pipe nor set off a device's effects.
class InputFile {
 public:
  enum class Links : std::uint8_t { follow, refuse };
  enum class Failure : std::uint8_t { absent, not_regular, failed };
  struct OpenError {
    Failure failure;
    std::string text;
  };

  // `Links::refuse` fails on a symbolic link in the final component (O_NOFOLLOW).
  static std::expected<InputFile, OpenError> open(const std::filesystem::path& path, Links links);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads until `buffer` is full or the file ends: the count read, or the errno of a failed read.
  std::expected<std::size_t, int> read_up_to(std::span<std::uint8_t> buffer);

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads from `fd` until `buffer` is full or the file ends, retrying interrupted reads: the count
// read, or the errno of a failed read.
std::expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> buffer);

// The first `max_bytes` bytes of a regular file (links followed), fewer when it is shorter; none
// when it cannot be opened or read or is no regular file. Ask for one byte more than a limit to
// tell a file at the limit from a longer one.
std::optional<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// Writes the file whole: created or truncated, then closed.
std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                  std::string_view bytes);

// Creates the folder and its missing parents; every folder created here is 0700 whatever the
// umask (folders that exist already are left as they are). Fails when the path is not a folder.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path);

// Replaces `path` so that a reader sees either the old file or the new one whole, never a cut
// one: the bytes go to a new 0600 file beside it ("<name>.tmp-" and 16 hexadecimal digits, locked
// by its writer), are flushed to the disk and renamed over it, then the folder is flushed. A
// failed step up to the rename removes the temporary file and leaves the old one; a failed flush
// of the folder after it is reported too, since the new file may then not survive a crash.
// Temporary files that earlier writers of `path` left behind are removed first.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view bytes);

// Like replace_file_atomically, but never replaces: fails with EEXIST's text when `path` exists
// (the new file is linked in place, so two writers cannot both win).
std::expected<void, std::string> publish_new_file_atomically(const std::filesystem::path& path,
                                                             std::string_view bytes);

// Removes the temporary files of `path` that no writer is working on any more: those of its
// folder named "<name>.tmp-" and 16 lowercase hexadecimal digits, regular, owned by this user and
// not locked, which a writer killed or cut off half-way left behind. A writer holds its file's
// lock from before it is written until its name is gone, so a concurrent writer of the same file
// (another process of the same user) keeps its own. Failures are ignored: nothing is removed then.
void remove_stale_temporaries(const std::filesystem::path& path);

// A write beyond the file-size limit (RLIMIT_FSIZE) fails with EFBIG, as a full disk would,
// instead of ending the process with SIGXFSZ. For a program's start-up. An ignored signal stays
// ignored across exec; platform/process.h resets the dispositions of the programs it starts.
void ignore_file_size_signal();

}  // namespace orvo::platform
