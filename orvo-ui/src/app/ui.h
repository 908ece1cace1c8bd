// The window's drawing vocabulary over Dear ImGui: labels, buttons, fields and frames in the
// window's palette and text styles. Every helper can note what it drew (kind, text, colour,
// enabled, rectangle) in a per-frame log, which the tests read in place of pixels. Outside text
// is always drawn as text, never used as a format string.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/palette.h"
#include "fonts/fonts.h"

namespace orvo::ui {

// ImGui's forms of a colour.
ImU32 packed(Colour colour);
ImVec4 float_colour(Colour colour);

// In the order of FontSet's faces.
enum class TextStyle { body, small, strong, small_bold, heading, title, monospace };

enum class WidgetKind {
  label,
  wrapped_label,
  heading,
  button,
  small_button,
  checkbox,
  text_field,
  number_field,
  combo,
  combo_entry,
  tooltip,
  separator,
  pill,
  message_box,
  collapsing_header,
  progress_bar,
  slider,
};

struct WidgetRecord {
  WidgetKind kind = WidgetKind::label;
  std::string text;
  Colour colour;
  bool enabled = true;
  bool checked = false;                       // checkboxes and combo entries
  float x = 0, y = 0, width = 0, height = 0;  // in window pixels
  TextStyle style = TextStyle::body;
};

class WidgetLog {
 public:
  void clear() { records_.clear(); }
  void add(WidgetRecord record) { records_.push_back(std::move(record)); }
  const std::vector<WidgetRecord>& records() const { return records_; }
  // The first record of that text (and kind, when given).
  const WidgetRecord* find(std::string_view text,
                           std::optional<WidgetKind> kind = std::nullopt) const;
  std::vector<const WidgetRecord*> all(WidgetKind kind) const;
  bool has(std::string_view text, std::optional<WidgetKind> kind = std::nullopt) const {
    return find(text, kind) != nullptr;
  }

 private:
  std::vector<WidgetRecord> records_;
};

struct ButtonLook {
  Colour text = palette::text;
  std::optional<Colour> fill;    // none: the theme's
  std::optional<Colour> border;  // none: the theme's
  TextStyle style = TextStyle::body;
  ImVec2 size{0, 0};  // 0: fit the text; negative x: the available width
};

class Ui {
 public:
  Ui(const FontSet& fonts, WidgetLog* log) : fonts_(fonts), log_(log) {}

  ImFont* font(TextStyle style) const;

  void label(std::string_view text, Colour colour = palette::text,
             TextStyle style = TextStyle::body);
  void wrapped_label(std::string_view text, Colour colour = palette::text,
                     TextStyle style = TextStyle::body);
  // Text at size 14 in the text colour, marked strong, then 6 points of space.
  void heading(std::string_view text);
  // Extra vertical space before the next item, on top of the item spacing.
  void space(float points);
  void separator();

  bool button(std::string_view text, const ButtonLook& look, bool enabled = true,
              std::string_view hover_when_disabled = {});
  // The compact style: body text, no minimum height, no extra space around the text.
  bool small_button(std::string_view text);
  bool checkbox(std::string_view text, bool& value, bool enabled = true);
  // Shows the text as a tooltip while the last item is hovered.
  void tooltip_on_hover(std::string_view text, bool even_when_disabled = false);

  // The next items on the same row.
  void same_line(float spacing = -1.0f);

  // Notes a widget drawn by ImGui directly, taking the last item's rectangle.
  void note(WidgetKind kind, std::string_view text, Colour colour, bool enabled = true,
            bool checked = false, TextStyle style = TextStyle::body);
  WidgetLog* log() const { return log_; }

 private:
  void text(std::string_view text, Colour colour, TextStyle style, bool wrap);

  const FontSet& fonts_;
  WidgetLog* log_;
};

// Draws `body` inside a rounded, filled and bordered frame that takes the available width (or
// shrinks to its contents when `fit_contents`), with the given inner margins.
struct FrameLook {
  Colour fill;
  std::optional<Colour> border;  // 1 point
  float rounding = 0;
  float margin_x = 0;
  float margin_y = 0;
  bool fit_contents = false;
};
void framed(const FrameLook& look, const std::function<void()>& body);

// The theme's 1-point border around a hovered widget, for widgets drawn by ImGui directly.
void outline_if_hovered();

// Keeps ImGui's notion of the available width inside the frame's right margin while `body`
// runs, so full-width widgets and wrapped text end where the frame's content ends.
void with_right_margin(float margin, const std::function<void()>& body);

}  // namespace orvo::ui
