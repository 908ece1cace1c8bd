// The desktop's clipboard as the host exchanges it with viewers: a UTF-8 text or a PNG picture,
// written and read whole.
//
// Pictures cross this interface as complete PNG files rather than as decoded pixels, in both
// directions: the X clipboard offers and accepts pictures as "image/png" only, so a backend that
// decoded them would hide the file's own size and layout from the caller, which must apply its
// own limits (sides, pixel count, decoded size) before any pixel buffer is made and word their
// failures itself. Where a desktop stores pictures as bitmaps, its backend does the conversion
// to and from PNG.
//
// Backends: the X11 CLIPBOARD selection (x11_clipboard.h) and an in-process fake for tests
// (fake_clipboard.h). Every operation may block; callers run them off latency-sensitive threads.
// Operations may be called from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::platform::clipboard {

using Bytes = std::vector<std::uint8_t>;

// The caller words "nothing to read" differently from a clipboard it could not get at, so a read
// failure says which it was; the description is for logs and may be discarded.
struct ReadError {
  enum class Kind {
    // Nobody holds the clipboard, or its content is in none of the formats asked for.
    no_content,
    // The clipboard's holder did not answer in time.
    busy,
    // The clipboard could not be reached or its answer was unusable.
    failed,
  };
  Kind kind = Kind::failed;
  std::string description;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Each write replaces the whole content; the content stays offered until another program or
  // a later write replaces it, or the clipboard object goes.
  virtual std::expected<void, std::string> write_text(std::string utf8) = 0;
  virtual std::expected<void, std::string> write_picture(Bytes png) = 0;

  // A text that is a secret (the access password), offered as write_text offers a text until
  // withdraw_secret or another write. Whatever the clipboard keeps of it is wiped once it stops
  // offering it; a clipboard that cannot wipe what it keeps refuses it.
  virtual std::expected<void, std::string> write_secret_text(std::string_view utf8) {
    (void)utf8;
    return std::unexpected(std::string("this clipboard cannot keep a secret"));
  }
  // Stops offering the secret of the last write_secret_text when that is still what this
  // clipboard offers (another program's copy or a later write is left alone), and wipes it.
  virtual void withdraw_secret() {}

  // The text as UTF-8, unchecked: the caller validates it.
  virtual std::expected<std::string, ReadError> read_text() = 0;
  // The PNG file's bytes as the holder offered them, undecoded.
  virtual std::expected<Bytes, ReadError> read_picture() = 0;
};

}  // namespace orvo::platform::clipboard
