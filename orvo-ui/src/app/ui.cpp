#include "app/ui.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/theme.h"

namespace orvo::ui {
namespace {

const char* end_of(std::string_view text) {
  return text.data() + text.size();
}

// ImGui takes a widget's label as its id too; a label is ours, so it is made a C string here.
std::string label_id(std::string_view text) {
  return std::string(text);
}

}  // namespace

void outline_if_hovered() {
  if (!ImGui::IsItemHovered()) return;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - 1, min.y - 1), ImVec2(max.x + 1, max.y + 1),
                                      packed(theme::hovered_border),
                                      ImGui::GetStyle().FrameRounding + 1, 0, 1.0f);
}

ImU32 packed(Colour colour) {
  return IM_COL32(colour.r, colour.g, colour.b, colour.a);
}

ImVec4 float_colour(Colour colour) {
  return ImVec4(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, colour.a / 255.0f);
}

const WidgetRecord* WidgetLog::find(std::string_view text, std::optional<WidgetKind> kind) const {
  for (const WidgetRecord& record : records_) {
    if (record.text == text && (!kind || record.kind == *kind)) return &record;
  }
  return nullptr;
}

std::vector<const WidgetRecord*> WidgetLog::all(WidgetKind kind) const {
  std::vector<const WidgetRecord*> found;
  for (const WidgetRecord& record : records_) {
    if (record.kind == kind) found.push_back(&record);
  }
  return found;
}

ImFont* Ui::font(TextStyle style) const {
  ImFont* const by_style[] = {fonts_.body,    fonts_.small, fonts_.strong,   fonts_.small_bold,
                              fonts_.heading, fonts_.title, fonts_.monospace};
  ImFont* chosen = by_style[static_cast<int>(style)];
  return chosen ? chosen : ImGui::GetFont();
}

void Ui::note(WidgetKind kind, std::string_view text, Colour colour, bool enabled, bool checked,
              TextStyle style) {
  if (!log_) return;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  log_->add({kind, std::string(text), colour, enabled, checked, min.x, min.y, max.x - min.x,
             max.y - min.y, style});
}

void Ui::text(std::string_view text, Colour colour, TextStyle style, bool wrap) {
  ImGui::PushFont(font(style));
  ImGui::PushStyleColor(ImGuiCol_Text, float_colour(colour));
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), end_of(text));
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void Ui::label(std::string_view text, Colour colour, TextStyle style) {
  this->text(text, colour, style, false);
  note(WidgetKind::label, text, colour, true, false, style);
}

void Ui::wrapped_label(std::string_view text, Colour colour, TextStyle style) {
  this->text(text, colour, style, true);
  note(WidgetKind::wrapped_label, text, colour, true, false, style);
}

void Ui::heading(std::string_view text) {
  this->text(text, palette::text, TextStyle::strong, false);
  note(WidgetKind::heading, text, palette::text, true, false, TextStyle::strong);
  space(6);
}

void Ui::space(float points) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points);
}

void Ui::separator() {
  ImGui::Separator();
  note(WidgetKind::separator, "", palette::card_border);
}

void Ui::same_line(float spacing) {
  ImGui::SameLine(0.0f, spacing);
}

bool Ui::button(std::string_view text, const ButtonLook& look, bool enabled,
                std::string_view hover_when_disabled) {
  int colours = 0;
  const std::optional<Colour> fill_colour = enabled ? look.fill : theme::not_interactive_fill;
  if (fill_colour) {
    const ImVec4 fill = float_colour(*fill_colour);
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    colours += 3;
  }
  if (look.border) {
    ImGui::PushStyleColor(ImGuiCol_Border, float_colour(*look.border));
    ++colours;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, float_colour(look.text));
  ++colours;
  ImGui::PushFont(font(look.style));
  ImVec2 size = look.size;
  if (size.x < 0) size.x = ImGui::GetContentRegionAvail().x;
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(label_id(text).c_str(), size);
  ImGui::EndDisabled();
  if (enabled) outline_if_hovered();
  ImGui::PopFont();
  ImGui::PopStyleColor(colours);
  note(WidgetKind::button, text, look.text, enabled, false, look.style);
  if (!enabled && !hover_when_disabled.empty()) tooltip_on_hover(hover_when_disabled, true);
  return clicked && enabled;
}

bool Ui::small_button(std::string_view text) {
  ImGui::PushFont(font(TextStyle::body));
  ImGui::PushStyleColor(ImGuiCol_Text, float_colour(palette::text));
  const bool clicked = ImGui::SmallButton(label_id(text).c_str());
  outline_if_hovered();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  note(WidgetKind::small_button, text, palette::text);
  return clicked;
}

bool Ui::checkbox(std::string_view text, bool& value, bool enabled) {
  // The box is the text's size, set where a 32-point widget's middle would be, so a row label
  // aligned to the fields lines up with it too.
  constexpr float kBoxPadding = 2.0f;
  const float row_top = ImGui::GetCursorPosY();
  const float box_height = ImGui::GetFontSize() + 2 * kBoxPadding;
  ImGui::SetCursorPosY(row_top + (theme::interactive_height - box_height) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, kBoxPadding));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushFont(font(TextStyle::body));
  if (!enabled) ImGui::PushStyleColor(ImGuiCol_FrameBg, float_colour(theme::not_interactive_fill));
  ImGui::BeginDisabled(!enabled);
  const bool changed = ImGui::Checkbox(label_id(text).c_str(), &value);
  ImGui::EndDisabled();
  if (!enabled) ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::PopStyleVar(2);
  note(WidgetKind::checkbox, text, palette::text, enabled, value);
  return changed && enabled;
}

void Ui::tooltip_on_hover(std::string_view text, bool even_when_disabled) {
  const ImGuiHoveredFlags flags = even_when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0;
  if (!ImGui::IsItemHovered(flags)) return;
  ImGui::BeginTooltip();
  ImGui::PushFont(font(TextStyle::body));
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  ImGui::TextUnformatted(text.data(), end_of(text));
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  ImGui::EndTooltip();
  if (log_) log_->add({WidgetKind::tooltip, std::string(text), palette::text});
}

void with_right_margin(float margin, const std::function<void()>& body) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float work = window->WorkRect.Max.x;
  const float content = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x -= margin;
  window->ContentRegionRect.Max.x -= margin;
  body();
  window->WorkRect.Max.x = work;
  window->ContentRegionRect.Max.x = content;
}

void framed(const FrameLook& look, const std::function<void()>& body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The contents are drawn first on the upper channel; the fill goes below them once their
  // extent is known.
  ImDrawListSplitter splitter;
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);

  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + look.margin_x, start.y + look.margin_y));
  ImGui::BeginGroup();
  if (look.fit_contents) {
    body();
  } else {
    with_right_margin(look.margin_x, body);
  }
  ImGui::EndGroup();
  const ImVec2 contents = ImGui::GetItemRectMax();
  const ImVec2 end(look.fit_contents ? contents.x + look.margin_x : start.x + width,
                   contents.y + look.margin_y);

  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(start, end, packed(look.fill), look.rounding);
  if (look.border) draw->AddRect(start, end, packed(*look.border), look.rounding, 0, 1.0f);
  splitter.Merge(draw);

  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

}  // namespace orvo::ui
