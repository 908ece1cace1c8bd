#include "app/ui.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/theme.h"
#include "platform/secure_wipe.h"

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

void outline(bool shown, ImVec2 min, ImVec2 max) {
  if (!shown) return;
  ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - 1, min.y - 1), ImVec2(max.x + 1, max.y + 1),
                                      packed(theme::hovered_border),
                                      ImGui::GetStyle().FrameRounding + 1, 0, 1.0f);
}

void outline(bool shown) {
  outline(shown, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

Colour style_colour(ImGuiCol slot) {
  const ImVec4& colour = ImGui::GetStyleColorVec4(slot);
  const auto channel = [](float value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f);
  };
  return {channel(colour.x), channel(colour.y), channel(colour.z), channel(colour.w)};
}

namespace {

// A button's fill and border as drawn: its own fill in every state when it has one, else the
// style's by state; the hover border outside its own.
Surface button_surface(std::optional<Colour> fill, std::optional<Colour> border, bool hovered,
                       bool pressed) {
  if (!fill) {
    fill = style_colour(pressed   ? ImGuiCol_ButtonActive
                        : hovered ? ImGuiCol_ButtonHovered
                                  : ImGuiCol_Button);
  }
  return {fill, hovered ? theme::hovered_border : border.value_or(style_colour(ImGuiCol_Border))};
}

}  // namespace

Surface field_surface(bool hovered, bool pressed) {
  const ImGuiCol fill = pressed   ? ImGuiCol_FrameBgActive
                        : hovered ? ImGuiCol_FrameBgHovered
                                  : ImGuiCol_FrameBg;
  return {style_colour(fill), hovered ? theme::hovered_border : style_colour(ImGuiCol_Border)};
}

bool hovered_in_last_frame(ImGuiID id) {
  return id != 0 && GImGui->HoveredIdPreviousFrame == id;
}

ImU32 packed(Colour colour) {
  return IM_COL32(colour.r, colour.g, colour.b, colour.a);
}

ImVec4 float_colour(Colour colour) {
  return ImVec4(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, colour.a / 255.0f);
}

void WidgetLog::clear() {
  for (WidgetRecord& record : records_)
    platform::secure_wipe(record.text);
  records_.clear();
}

void WidgetLog::add(WidgetRecord record) {
  records_.push_back(std::move(record));
  // A short text is copied, not moved: the copy left behind goes too.
  platform::secure_wipe(record.text);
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

void Ui::record(WidgetKind kind, std::string_view text, Colour colour, ImVec2 min, ImVec2 max,
                bool enabled, bool checked, TextStyle style, Surface surface) {
  if (!log_) return;
  log_->add({kind, std::string(text), colour, enabled, checked, min.x, min.y, max.x - min.x,
             max.y - min.y, style, std::move(surface)});
}

void Ui::note(WidgetKind kind, std::string_view text, Colour colour, bool enabled, bool checked,
              TextStyle style, Surface surface) {
  record(kind, text, colour, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, checked,
         style, std::move(surface));
}

bool Ui::begin_combo(const char* id, const std::string& closed) {
  // Once the list is open, ImGui's last item is the list's window, not the box: the box's place
  // and state are taken before it is drawn.
  const ImGuiID box = ImGui::GetID(id);
  const bool list_open =
      ImGui::IsPopupOpen(ImHashStr("##ComboPopup", 0, box), ImGuiPopupFlags_None);
  const bool hovered = hovered_in_last_frame(box);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + ImGui::CalcItemWidth(), min.y + ImGui::GetFrameHeight());
  outline(hovered || list_open, min, max);
  if (list_open) ImGui::PushStyleColor(ImGuiCol_FrameBg, float_colour(theme::hovered_fill));
  const bool open = ImGui::BeginCombo(id, closed.c_str());
  if (list_open) ImGui::PopStyleColor();
  record(WidgetKind::combo, closed, palette::text, min, max, true, false, TextStyle::body,
         field_surface(hovered || list_open));
  return open;
}

void Ui::note_combo_entry(std::string_view text, bool selected, bool enabled) {
  // As ImGui chooses it: the hovered entry's state first, else the mark of the current one.
  const bool hovered = enabled && ImGui::IsItemHovered();
  std::optional<Colour> fill;
  if (hovered) {
    fill = style_colour(ImGui::IsItemActive() ? ImGuiCol_HeaderActive : ImGuiCol_HeaderHovered);
  } else if (selected) {
    fill = style_colour(ImGuiCol_Header);
  }
  note(WidgetKind::combo_entry, text, palette::text, enabled, selected, TextStyle::body,
       {fill, std::nullopt});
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
  const bool hovered = enabled && ImGui::IsItemHovered();
  outline(hovered);
  ImGui::PopFont();
  ImGui::PopStyleColor(colours);
  note(WidgetKind::button, text, look.text, enabled, false, look.style,
       button_surface(fill_colour, look.border, hovered, ImGui::IsItemActive()));
  if (!enabled && !hover_when_disabled.empty()) tooltip_on_hover(hover_when_disabled, true);
  return clicked && enabled;
}

bool Ui::small_button(std::string_view text) {
  ImGui::PushFont(font(TextStyle::body));
  ImGui::PushStyleColor(ImGuiCol_Text, float_colour(palette::text));
  const bool clicked = ImGui::SmallButton(label_id(text).c_str());
  const bool hovered = ImGui::IsItemHovered();
  outline(hovered);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  note(WidgetKind::small_button, text, palette::text, true, false, TextStyle::body,
       button_surface(std::nullopt, std::nullopt, hovered, ImGui::IsItemActive()));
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
  // The box is the item's first square; the label beside it has no frame.
  const ImVec2 min = ImGui::GetItemRectMin();
  const float side = ImGui::GetItemRectSize().y;
  const bool hovered = enabled && ImGui::IsItemHovered();
  outline(hovered, min, ImVec2(min.x + side, min.y + side));
  Surface surface = field_surface(hovered, hovered && ImGui::IsItemActive());
  if (!enabled) surface.fill = theme::not_interactive_fill;
  ImGui::PopFont();
  ImGui::PopStyleVar(2);
  note(WidgetKind::checkbox, text, palette::text, enabled, value, TextStyle::body, surface);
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
