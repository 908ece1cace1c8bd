#include "app/field_clipboard.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "app/wiping_allocator.h"
#include "platform/secure_wipe.h"

namespace orvo::ui {
namespace {

// Each character takes at most four bytes, and a terminating zero follows.
constexpr std::size_t kPasteCapacity = FieldClipboard::kMaxFieldCharacters * 4 + 1;

// The characters of the field being edited that a paste leaves in place: all but the selection,
// which the paste replaces.
std::size_t kept_characters_of_active_field() {
  const ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
  if (!state) return 0;
  const int selected = std::abs(state->Stb.select_end - state->Stb.select_start);
  return static_cast<std::size_t>(std::max(0, state->CurLenW - selected));
}

}  // namespace

std::size_t leading_characters_bytes(std::string_view text, std::size_t characters) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = begin;
  for (std::size_t counted = 0; counted < characters && at < end && *at != '\0'; ++counted) {
    unsigned int code = 0;
    at += std::max(1, ImTextCharFromUtf8(&code, at, end));
  }
  return static_cast<std::size_t>(std::min(at, end) - begin);
}

FieldClipboard::FieldClipboard(platform::clipboard::Clipboard* clipboard)
    : clipboard_(clipboard), pasted_(new char[kPasteCapacity]()) {}

FieldClipboard::~FieldClipboard() {
  forget_paste();
}

void FieldClipboard::install(ImGuiIO& io) {
  io.GetClipboardTextFn = paste_into_active_field;
  io.SetClipboardTextFn = copy_from_field;
  io.ClipboardUserData = this;
}

void FieldClipboard::forget_paste() {
  if (!std::exchange(holds_paste_, false)) return;
  platform::secure_wipe(
      std::span(reinterpret_cast<std::uint8_t*>(pasted_.get()), pasted_bytes_ + 1));
  pasted_bytes_ = 0;
}

const char* FieldClipboard::paste(std::size_t kept) {
  forget_paste();
  if (!clipboard_) return nullptr;
  const FreedMemoryOverwritten freed_memory_overwritten;
  auto read = clipboard_->read_text();
  if (!read) return nullptr;
  const std::size_t room = kMaxFieldCharacters - std::min(kept, kMaxFieldCharacters);
  pasted_bytes_ = leading_characters_bytes(*read, room);
  std::memcpy(pasted_.get(), read->data(), pasted_bytes_);
  pasted_[pasted_bytes_] = '\0';
  holds_paste_ = true;
  platform::secure_wipe(*read);
  return pasted_.get();
}

const char* FieldClipboard::paste_into_active_field(void* self) {
  return static_cast<FieldClipboard*>(self)->paste(kept_characters_of_active_field());
}

// Of the window's fields only the password's (when shown) and the port's give up their text: the
// lease's is always masked, and masked fields copy nothing. Every copy is taken as the password,
// which the clipboard gives up once the password is replaced.
void FieldClipboard::copy_from_field(void* self, const char* text) {
  auto& bridge = *static_cast<FieldClipboard*>(self);
  // ImGui has no way to report a failed copy; the field's text stays as it is.
  if (bridge.clipboard_ && text) (void)bridge.clipboard_->write_secret_text(text);
}

}  // namespace orvo::ui
