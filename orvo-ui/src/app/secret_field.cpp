#include "app/secret_field.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/secure_wipe.h"

namespace orvo::ui {
namespace {

template <class Vector>
void wipe_vector(Vector& vector) {
  if (!vector.Data) return;
  platform::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(vector.Data),
                                  vector.Capacity * sizeof(*vector.Data)));
}

// The secret text grows into a new buffer, wiping the old one before it is freed.
int grow_wiping(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
  auto& text = *static_cast<platform::SecretString*>(data->UserData);
  text.resize(static_cast<std::size_t>(data->BufTextLen));
  data->Buf = text.data();
  data->BufSize = static_cast<int>(text.capacity()) + 1;
  return 0;
}

}  // namespace

void wipe_field_state(ImGuiID id) {
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!state) return;
  wipe_vector(state->TextW);
  wipe_vector(state->TextA);
  wipe_vector(state->InitialTextA);
  platform::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(&state->Stb), sizeof state->Stb));
  state->CurLenW = state->CurLenA = 0;
  state->ID = 0;
  if (ImGui::GetActiveID() == id) ImGui::ClearActiveID();
}

bool secret_input_text(const char* id, const char* hint, platform::SecretString& text,
                       ImGuiInputTextFlags flags) {
  const bool edited =
      ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                               flags | ImGuiInputTextFlags_CallbackResize, grow_wiping, &text);
  if (ImGui::IsItemDeactivated()) wipe_field_state(ImGui::GetItemID());
  return edited;
}

}  // namespace orvo::ui
