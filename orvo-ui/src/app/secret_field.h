// Text fields that hold a secret (the access password, an imported lease). ImGui keeps copies of
// a field's text while it is edited, and a growing std::string leaves its old buffers to the
// heap: these helpers wipe each copy before its memory goes back.
#pragma once

#include <imgui.h>

#include "platform/secure_wipe.h"

namespace orvo::ui {

// Zeroes ImGui's own copies of the field's text (wide and UTF-8 buffers, the text at
// activation, the undo record) and lets the field go.
void wipe_field_state(ImGuiID id);

// A single-line field over `text` whose buffers are wiped as it grows and once it is left.
bool secret_input_text(const char* id, const char* hint, platform::SecretString& text,
                       ImGuiInputTextFlags flags);

}  // namespace orvo::ui
