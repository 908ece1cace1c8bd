// The window's drawing vocabulary over Dear ImGui: labels, buttons, fields and frames in the
// window's palette and text styles. Every helper can note what it drew (kind, text, colour,
// enabled, rectangle) in a per-frame log, which the tests read in place of pixels. Outside text
// is always drawn as text, never used as a format string.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <deque>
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

// What a widget drew of its own behind and around its text: the fill (none: the surface below
// shows through) and the 1-point border (none: no border).
struct Surface {
  std::optional<Colour> fill;
  std::optional<Colour> border;
  friend bool operator==(const Surface&, const Surface&) = default;
};

struct WidgetRecord {
  WidgetKind kind = WidgetKind::label;
  std::string text;
  Colour colour;
  bool enabled = true;
  bool checked = false;                       // checkboxes and combo entries
  float x = 0, y = 0, width = 0, height = 0;  // in window pixels
  TextStyle style = TextStyle::body;
  // For fields, check boxes, combo boxes and their entries, sliders, buttons, section headers,
  // the status pill and the message box; none for plain text.
  Surface surface;
};

// A shown password is drawn as text, so the log's texts are wiped before their memory goes back;
// a deque never moves its records as it grows.
class WidgetLog {
 public:
  WidgetLog() = default;
  WidgetLog(const WidgetLog&) = delete;
  WidgetLog& operator=(const WidgetLog&) = delete;
  ~WidgetLog() { clear(); }
  void clear();
  void add(WidgetRecord record);
  const std::deque<WidgetRecord>& records() const { return records_; }
  // The first record of that text (and kind, when given).
  const WidgetRecord* find(std::string_view text,
                           std::optional<WidgetKind> kind = std::nullopt) const;
  std::vector<const WidgetRecord*> all(WidgetKind kind) const;
  bool has(std::string_view text, std::optional<WidgetKind> kind = std::nullopt) const {
    return find(text, kind) != nullptr;
  }

 private:
  std::deque<WidgetRecord> records_;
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

  // ImGui::BeginCombo in the theme's states: the hovered fill and border while the pointer is
  // over it or its list is open; noted with them. True while the list is open (end it with
  // ImGui::EndCombo).
  bool begin_combo(const char* id, const std::string& closed);
  // Notes an entry of an open combo box after its ImGui::Selectable, with the fill ImGui gave
  // it: the selection colour marks the current entry, the hovered fill the one under the pointer.
  void note_combo_entry(std::string_view text, bool selected, bool enabled);

  // Notes a widget drawn by ImGui directly, taking the last item's rectangle.
  void note(WidgetKind kind, std::string_view text, Colour colour, bool enabled = true,
            bool checked = false, TextStyle style = TextStyle::body, Surface surface = {});
  WidgetLog* log() const { return log_; }

 private:
  void record(WidgetKind kind, std::string_view text, Colour colour, ImVec2 min, ImVec2 max,
              bool enabled, bool checked, TextStyle style, Surface surface);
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

// The theme's 1-point hover border around the last item, one point outside it, when `shown`.
void outline(bool shown);
// The same, around the given rectangle (a check box's box, which is less than its item).
void outline(bool shown, ImVec2 min, ImVec2 max);

// A colour of the current style, as ImGui draws with it now (pushed colours included).
Colour style_colour(ImGuiCol slot);

// A field's (or check box's, combo box's, slider's) frame as the current style has it: the field
// fill, the hovered fill and border while the pointer is over it or its list is open, the pressed
// fill while it is held.
Surface field_surface(bool hovered, bool pressed = false);

// The item with this id was under the pointer in the last frame, as ImGui saw it. Text fields
// fill their frame with one colour whatever the pointer does; they are given the hovered fill
// from the last frame's state (the window draws a few frames after every input).
bool hovered_in_last_frame(ImGuiID id);

// Keeps ImGui's notion of the available width inside the frame's right margin while `body`
// runs, so full-width widgets and wrapped text end where the frame's content ends.
void with_right_margin(float margin, const std::function<void()>& body);

}  // namespace orvo::ui
