// The clipboard as ImGui's text fields see it: a paste reads the window's own clipboard (the
// platform's, the same that the copy buttons write), never GLFW's, which would keep the last text
// it read for as long as the window lives. A paste is cut to what the field can still take, so
// the toolkit never refuses it whole, and the text handed to ImGui is wiped once the frame that
// pasted is done.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/clipboard.h"

namespace orvo::ui {

// The bytes that make up the first `characters` characters of `text`, counted as ImGui reads a
// paste: up to the first NUL byte, a byte that starts no valid sequence counting as one.
std::size_t leading_characters_bytes(std::string_view text, std::size_t characters);

class FieldClipboard {
 public:
  // No field of the window holds more than this, pasted or typed.
  static constexpr std::size_t kMaxFieldCharacters = 65536;

  // Reads and writes through `clipboard`, which outlives this (or is none: nothing to paste).
  explicit FieldClipboard(platform::clipboard::Clipboard* clipboard);
  ~FieldClipboard();
  FieldClipboard(const FieldClipboard&) = delete;
  FieldClipboard& operator=(const FieldClipboard&) = delete;

  // ImGui's fields in the current context paste and copy through this from now on.
  void install(ImGuiIO& io);
  // No clipboard any more: pastes give nothing, copies go nowhere.
  void detach() { clipboard_ = nullptr; }
  // Wipes the text of the last paste; called after every frame.
  void forget_paste();

  // The text for a paste into a field that keeps `kept` of its characters (those not replaced by
  // the paste): at most what brings it to kMaxFieldCharacters. None when there is nothing to
  // paste.
  const char* paste(std::size_t kept);

 private:
  static const char* paste_into_active_field(void* self);
  static void copy_from_field(void* self, const char* text);

  platform::clipboard::Clipboard* clipboard_;
  // Allocated once, as large as any paste can be, so that no growth leaves a copy behind.
  std::unique_ptr<char[]> pasted_;
  std::size_t pasted_bytes_ = 0;
  bool holds_paste_ = false;
};

}  // namespace orvo::ui
