// The clipboard of an X display: its CLIPBOARD selection, text as UTF8_STRING (and the older
// text targets), pictures as "image/png".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/clipboard.h"

namespace orvo::platform::clipboard {

struct X11ClipboardOptions {
  // The display whose clipboard is used; empty means the DISPLAY environment variable.
  std::string display;
  // How long a read waits for the selection's holder to answer, and for each further piece
  // of a large answer.
  std::chrono::milliseconds answer_timeout{2000};
};

// The STRING target's text is Latin-1. Every byte becomes its code point; characters Latin-1
// lacks, and bytes that are not UTF-8, become '?'.
std::string latin1_to_utf8(std::span<const std::uint8_t> latin1);
Bytes utf8_to_latin1(std::span<const std::uint8_t> utf8);

// A write makes the host the selection's holder: a thread of its own ("clipboard-owner")
// answers other programs until one of them takes the selection or the clipboard object goes,
// which joins it. Each read uses a connection of its own for its duration.
std::unique_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options = {});

}  // namespace orvo::platform::clipboard
