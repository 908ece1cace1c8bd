// Files written by the program: created new or replaced, written whole, flushed to the disk.
// Every failure carries the system's text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes the file whole: created or truncated, then closed.
std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                  std::string_view bytes);

}  // namespace orvo::platform
