// The main panel: the header row, the status card, the settings sections in their cards, and
// the capture, agent, media and notice lines below them.
#include <imgui.h>
#include <imgui_internal.h>

#include <utility>

#include "app/sections.h"
#include "server/build_label.h"
#include "text/fill.h"
#include "updater/update_state.h"

namespace orvo::ui {
namespace {

constexpr FrameLook kCardStyle{palette::card_fill, palette::card_border, 14.0f, 16.0f, 14.0f};

void card(const std::function<void()>& body) {
  framed(kCardStyle, body);
}

// The build text after "v0.1.5 build ".
std::string_view build_text() {
  std::string_view label = server::kBuildLabel;
  constexpr std::string_view kPrefix = " build ";
  const std::size_t at = label.find(kPrefix);
  return at == std::string_view::npos ? label : label.substr(at + kPrefix.size());
}

void draw_footer_lines(Ui& ui, DesktopApp& app, const std::optional<std::string>& error) {
  for (const ColouredText& line : capture_lines(app))
    ui.wrapped_label(line.text, line.colour);
  if (!error && app.snapshot.agent_text) ui.wrapped_label(*app.snapshot.agent_text, palette::muted);
  if (app.snapshot.media_text) ui.wrapped_label(*app.snapshot.media_text, palette::muted);
  ui.wrapped_label("此选项控制主机编码；浏览器解码由 Windows / 浏览器决定。", palette::muted);
  if (const auto notice = notice_line(app)) ui.wrapped_label(*notice, palette::muted);
}

}  // namespace

// The fill and border are the message colour at 12 % and 50 % over the card.
void draw_message_box(Ui& ui, std::string_view text, Colour colour) {
  const FrameLook look{translucent(colour, 0.12), translucent(colour, 0.5), 8.0f, 10.0f, 8.0f};
  framed(look, [&] { ui.wrapped_label(text, colour); });
  ui.note(WidgetKind::message_box, text, colour, true, false, TextStyle::body,
          {look.fill, look.border});
}

// The fill is the headline colour at 18 % over the panel.
void draw_status_pill(Ui& ui, const ColouredText& headline) {
  const FrameLook look{translucent(headline.colour, 0.18), std::nullopt, 9.0f, 10.0f, 4.0f, true};
  framed(look, [&] { ui.label(headline.text, headline.colour, TextStyle::small_bold); });
  ui.note(WidgetKind::pill, headline.text, headline.colour, true, false, TextStyle::small_bold,
          {look.fill, std::nullopt});
}

void draw_version_block(Ui& ui) {
  ui.label(text::fill("v{}", updater::kCurrentVersion), palette::muted);
  ui.same_line(6.0f);
  ui.label(text::fill("build {}", build_text()), palette::muted);
  ui.tooltip_on_hover(server::kBuildLabel);
}

void draw_header(Ui& ui, const ColouredText& headline, WindowCommands& commands) {
  const float top = ImGui::GetCursorPosY();
  ImGui::PushFont(ui.font(TextStyle::title));
  const float title_height = ImGui::GetTextLineHeight();
  ImGui::PopFont();

  ui.label("Orvo", palette::text, TextStyle::title);
  // GLFW 3.3 has no system move: the loop moves the window while the title is dragged.
  if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    commands.begin_window_drag = true;
  }

  ImGui::SameLine(0.0f, 12.0f);
  ImGui::SetCursorPosY(top + (title_height - ImGui::GetTextLineHeight()) / 2);
  ImGui::BeginGroup();
  draw_version_block(ui);
  ImGui::EndGroup();

  ImGui::PushFont(ui.font(TextStyle::small_bold));
  const float pill_width =
      ImGui::CalcTextSize(headline.text.data(), headline.text.data() + headline.text.size()).x +
      20.0f;
  const float pill_height = ImGui::GetTextLineHeight() + 8.0f;
  ImGui::PopFont();
  ImGui::SameLine();
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - pill_width));
  ImGui::SetCursorPosY(top + (title_height - pill_height) / 2);
  draw_status_pill(ui, headline);
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + title_height + 12.0f));
}

void draw_status_card(Ui& ui, const std::optional<std::string>& refusal,
                      const std::optional<std::string>& error, bool running, DesktopApp& app) {
  const StatusCardText texts = status_card_text(refusal, error, running, app);
  section_title(ui, texts.title);
  ui.wrapped_label(texts.description, palette::muted);
  const std::vector<ColouredText> messages = status_messages(app, refusal, error);
  if (!messages.empty()) ui.space(6);
  for (const ColouredText& message : messages)
    draw_message_box(ui, message.text, message.colour);
  if (!error && !refusal) {
    if (remote_not_ready(app, error)) {
      if (app.snapshot.agent_text) ui.wrapped_label(*app.snapshot.agent_text, palette::warning);
    } else if (running) {
      ui.space(6);
      const ColouredText line = viewer_line(app);
      ui.wrapped_label(line.text, line.colour, TextStyle::strong);
    }
  }

  ui.space(8);
  ButtonLook look;
  look.style = TextStyle::strong;
  look.size = ImVec2(-1.0f, 42.0f);
  if (running) {
    look.text = palette::error;
    look.fill = palette::card_fill;
    look.border = palette::error;
  } else {
    look.text = palette::text;
    look.fill = palette::accent;
  }
  const bool enabled = running || !refusal;
  if (ui.button(running ? "停止共享" : "开始共享", look, enabled, refusal.value_or(""))) {
    toggle_sharing(app);
  }
}

void draw_main_panel(Ui& ui, DesktopApp& app, WindowCommands& commands) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 12.0f));
  const bool running = app.snapshot.running;
  const std::optional<std::string> refusal = refusal_text(app);
  const std::optional<std::string> error = error_text(app);

  draw_header(ui, headline(app, refusal), commands);
  card([&] { draw_status_card(ui, refusal, error, running, app); });
  const updater::UpdateSnapshot update = app.updater->status();
  if (!std::holds_alternative<updater::Disabled>(update.state)) {
    card([&] { draw_update_panel(ui, update, running, app); });
  }
  card([&] { draw_connection_settings(ui, running, app); });
  const bool open_import = std::exchange(app.open_import_request, false);
  if (app.options.transport == settings::RemoteTransport::FrpInProcess) {
    card([&] { draw_frp_session(ui, app, open_import); });
  }
  if (running) card([&] { draw_address_card(ui, app); });
  card([&] { draw_display_settings(ui, running, app.options); });

  ui.space(2);
  ui.separator();
  ui.space(2);
  draw_footer_lines(ui, app, error);
  ImGui::PopStyleVar();
}

void draw_central_panel(Ui& ui, DesktopApp& app, WindowCommands& commands) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14.0f, 14.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  // The frame is cleared to the panel's fill (window.cpp), so the panel draws no background of
  // its own: one full-window layer less for a software rasterizer.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##central-panel", nullptr, kPanel);
  ImGui::PushFont(ui.font(TextStyle::body));
  // Vertical scrolling only: the sections wrap to the panel's width. A window shown again
  // because its icon went opens at the top, where the status card says so.
  if (std::exchange(app.scroll_to_top, false)) ImGui::SetNextWindowScroll(ImVec2(-1.0f, 0.0f));
  ImGui::BeginChild("##scroll-area", ImVec2(0, 0), false, ImGuiWindowFlags_None);
  draw_main_panel(ui, app, commands);
  ImGui::EndChild();
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace orvo::ui
