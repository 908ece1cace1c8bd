// An in-process clipboard for tests of the code above the clipboard: it holds one text or one
// PNG, or claims to hold only formats the host does not read, and can be made busy or made to
// refuse writes. A secret it held is wiped when it goes; the copies content() hands out are the
// caller's.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/clipboard.h"
#include "platform/secure_wipe.h"

namespace orvo::platform::clipboard {

class FakeClipboard final : public Clipboard {
 public:
  struct Empty {};
  // Something another program copied that is neither text nor PNG.
  struct OtherFormats {};
  using Content = std::variant<Empty, OtherFormats, std::string, Bytes>;

  std::expected<void, std::string> write_text(std::string utf8) override {
    return write(Content(std::move(utf8)), false);
  }
  std::expected<void, std::string> write_picture(Bytes png) override {
    return write(Content(std::move(png)), false);
  }
  std::expected<void, std::string> write_secret_text(std::string_view utf8) override {
    return write(Content(std::string(utf8)), true);
  }
  void withdraw_secret() override {
    std::lock_guard lock(mutex_);
    if (secret_) replace(Empty{}, false);
  }

  std::expected<std::string, ReadError> read_text() override { return read<std::string>("text"); }
  std::expected<Bytes, ReadError> read_picture() override { return read<Bytes>("PNG picture"); }

  // What another program put on the clipboard.
  void set_content(Content content) {
    std::lock_guard lock(mutex_);
    replace(std::move(content), false);
  }
  Content content() const {
    std::lock_guard lock(mutex_);
    return content_;
  }

  // While busy, reads fail as a holder that does not answer would make them.
  void set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
  }
  // Writes fail with this description and leave the content unchanged; none lets them succeed.
  void set_write_failure(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(description);
  }

  int writes_attempted() const {
    std::lock_guard lock(mutex_);
    return writes_attempted_;
  }
  int reads_attempted() const {
    std::lock_guard lock(mutex_);
    return reads_attempted_;
  }

 private:
  std::expected<void, std::string> write(Content content, bool secret) {
    std::lock_guard lock(mutex_);
    ++writes_attempted_;
    if (write_failure_) return std::unexpected(*write_failure_);
    replace(std::move(content), secret);
    return {};
  }

  // Under the lock.
  void replace(Content content, bool secret) {
    if (auto* text = std::get_if<std::string>(&content_); text && secret_) secure_wipe(*text);
    content_ = std::move(content);
    secret_ = secret;
  }

  template <class T>
  std::expected<T, ReadError> read(const char* what) {
    std::lock_guard lock(mutex_);
    ++reads_attempted_;
    if (busy_) {
      return std::unexpected(ReadError{ReadError::Kind::busy, "the clipboard is busy"});
    }
    if (const T* held = std::get_if<T>(&content_)) return *held;
    return std::unexpected(
        ReadError{ReadError::Kind::no_content, std::string("the clipboard holds no ") + what});
  }

  mutable std::mutex mutex_;
  Content content_;
  // The content came from write_secret_text.
  bool secret_ = false;
  bool busy_ = false;
  std::optional<std::string> write_failure_;
  int writes_attempted_ = 0;
  int reads_attempted_ = 0;
};

}  // namespace orvo::platform::clipboard
