// The display settings ("高级画面设置"), the FRP session panel ("内置 FRP 会话") and the update
// panel ("在线更新").
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "app/secret_field.h"
#include "app/sections.h"
#include "app/theme.h"
#include "platform/secure_wipe.h"
#include "text/fill.h"

namespace orvo::ui {
namespace {

using hevc_engine::EncoderPreference;
using native::VideoCodecChoice;

constexpr std::array<std::uint32_t, 5> kFrameRates = {5, 10, 15, 30, 60};

std::string_view codec_label(VideoCodecChoice codec) {
  return codec == VideoCodecChoice::jpeg_compatibility ? "JPEG 兼容" : "自动 · HEVC 优先";
}

std::string_view encoder_label(EncoderPreference encoder) {
  return native::encoder_preference_label(encoder);
}

// A combo box of labelled choices; true when one was chosen, its index in `chosen`.
bool choice_combo(Ui& ui, const char* id, const std::string& closed,
                  const std::vector<std::string>& entries, std::optional<std::size_t> current,
                  std::size_t& chosen) {
  ImGui::PushFont(ui.font(TextStyle::body));
  const bool open = ui.begin_combo(id, closed);
  bool picked = false;
  if (open) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const bool selected = current == i;
      if (ImGui::Selectable(entries[i].c_str(), selected)) {
        chosen = i;
        picked = true;
      }
      ui.note_combo_entry(entries[i], selected, true);
    }
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  return picked;
}

// A whole-number slider over an unsigned field: the field is kept in [min, max] and written back
// whenever the slider is drawn, enabled or not.
template <class Field>
void field_slider(Ui& ui, const char* id, Field& field, int min, int max, const char* format,
                  bool enabled) {
  int value = static_cast<int>(std::clamp<std::int64_t>(field, min, max));
  ImGui::BeginDisabled(!enabled);
  ImGui::PushFont(ui.font(TextStyle::body));
  ImGui::SliderInt(id, &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopFont();
  ImGui::EndDisabled();
  const bool hovered = enabled && ImGui::IsItemHovered();
  outline(hovered);
  field = static_cast<Field>(std::clamp(value, min, max));
  ui.note(WidgetKind::slider, std::to_string(field), palette::text, enabled, false, TextStyle::body,
          field_surface(hovered, ImGui::IsItemActive()));
}

// A two-column grid of label and editor rows: 14 points between columns, 10 between rows.
class EditorGrid {
 public:
  explicit EditorGrid(const char* id) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 5.0f));
    open_ = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
    if (open_) {
      ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthStretch);
    }
  }
  ~EditorGrid() {
    if (open_) ImGui::EndTable();
    ImGui::PopStyleVar();
  }
  bool open() const { return open_; }
  void row(Ui& ui, std::string_view label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ui.label(label, palette::muted);
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-1.0f);
  }

 private:
  bool open_ = false;
};

void draw_display_editor(Ui& ui, native::ShareOptions& options) {
  EditorGrid grid("display-editor");
  if (!grid.open()) return;
  std::size_t chosen = 0;

  grid.row(ui, "显示器");
  choice_combo(ui, "##display", "默认显示器", {"默认显示器"}, 0, chosen);

  grid.row(ui, "帧率");
  std::vector<std::string> rates;
  std::optional<std::size_t> current_rate;
  for (std::size_t i = 0; i < kFrameRates.size(); ++i) {
    rates.push_back(text::fill("{} FPS", kFrameRates[i]));
    if (kFrameRates[i] == options.fps) current_rate = i;
  }
  if (choice_combo(ui, "##fps", text::fill("{} FPS", options.fps), rates, current_rate, chosen)) {
    options.fps = kFrameRates[chosen];
  }

  grid.row(ui, "画面宽度");
  field_slider(ui, "##width", options.jpeg_width, 640, 3840, "%d px", true);

  grid.row(ui, "画面编码");
  const std::vector<std::string> codecs = {
      std::string(codec_label(VideoCodecChoice::automatic)),
      std::string(codec_label(VideoCodecChoice::jpeg_compatibility))};
  if (choice_combo(ui, "##codec", std::string(codec_label(options.codec)), codecs,
                   static_cast<std::size_t>(options.codec), chosen)) {
    options.codec = static_cast<VideoCodecChoice>(chosen);
  }

  grid.row(ui, "HEVC 编码显卡");
  std::vector<std::string> encoders;
  for (const EncoderPreference encoder :
       {EncoderPreference::automatic, EncoderPreference::nvidia, EncoderPreference::intel}) {
    encoders.emplace_back(encoder_label(encoder));
  }
  if (choice_combo(ui, "##encoder_gpu", std::string(encoder_label(options.encoder)), encoders,
                   static_cast<std::size_t>(options.encoder), chosen)) {
    options.encoder = static_cast<EncoderPreference>(chosen);
  }

  grid.row(ui, "JPEG 质量");
  field_slider(ui, "##jpeg_quality", options.jpeg_quality, 30, 95, "%d",
               options.codec == VideoCodecChoice::jpeg_compatibility);
}

// The field takes at most 65,536 characters, pasted or typed.
int limit_characters(ImGuiInputTextCallbackData* data) {
  int characters = 0;
  int cut = data->BufTextLen;
  for (int i = 0; i < data->BufTextLen; ++i) {
    if ((static_cast<unsigned char>(data->Buf[i]) & 0xC0) == 0x80) continue;
    if (characters == static_cast<int>(LeaseText::kMaxCharacters)) {
      cut = i;
      break;
    }
    ++characters;
  }
  if (cut < data->BufTextLen) data->DeleteChars(cut, data->BufTextLen - cut);
  return 0;
}

void draw_lease_field(Ui& ui, DesktopApp& app) {
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushFont(ui.font(TextStyle::body));
  const bool hovered = hovered_in_last_frame(ImGui::GetID("##frp-lease"));
  const Surface surface = field_surface(hovered);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, float_colour(*surface.fill));
  ImGui::InputTextMultiline("##frp-lease", app.lease_text.data(),
                            static_cast<int>(app.lease_text.capacity()), ImVec2(width, height),
                            ImGuiInputTextFlags_Password | ImGuiInputTextFlags_CallbackEdit,
                            limit_characters);
  ImGui::PopStyleColor();
  outline(hovered);
  const ImGuiID id = ImGui::GetItemID();
  const bool active = ImGui::IsItemActive();
  if (ImGui::IsItemDeactivated()) wipe_field_state(id);
  // ImGui 1.86 gives multi-line fields no hint: drawn while the field is empty and idle.
  if (!active && app.lease_text.text().empty()) {
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + padding.x, at.y + padding.y),
                                        packed(palette::muted), "受限租约 JSON（隐藏敏感内容）");
  }
  ImGui::PopFont();
  ui.note(WidgetKind::text_field, "", palette::text, true, false, TextStyle::body, surface);
}

void draw_progress(Ui& ui, float fraction, bool animated, std::string_view text) {
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = ImGui::GetFrameHeight() * 0.6f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + width, at.y + height);
  const float rounding = height / 2;
  draw->AddRectFilled(at, end, ImGui::GetColorU32(ImGuiCol_FrameBg), rounding);
  if (fraction > 0) {
    draw->AddRectFilled(at, ImVec2(at.x + width * std::clamp(fraction, 0.0f, 1.0f), end.y),
                        packed(palette::accent), rounding);
  }
  if (animated) {
    // A lighter band runs along the bar, so that work without a known end visibly goes on.
    const float phase = std::fmod(static_cast<float>(ImGui::GetTime()) / 1.6f, 1.0f);
    const float band = width * 0.25f;
    const float left = at.x - band + (width + band) * phase;
    draw->PushClipRect(at, end, true);
    draw->AddRectFilled(ImVec2(left, at.y), ImVec2(left + band, end.y),
                        packed(Colour{150, 190, 255, 90}), rounding);
    draw->PopClipRect();
  }
  if (!text.empty()) {
    ImGui::PushFont(ui.font(TextStyle::small));
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    draw->AddText(ImVec2(at.x + (width - size.x) / 2, at.y + (height - size.y) / 2),
                  packed(palette::text), text.data(), text.data() + text.size());
    ImGui::PopFont();
  }
  ui.note(WidgetKind::progress_bar, text, palette::accent, !animated);
}

// A collapsing section header: 13-point strong text; closed at first, its state kept by ImGui
// under the header's text.
bool section_header(Ui& ui, std::string_view text, TextStyle style, bool force_open = false) {
  const std::string label(text);
  ImGui::PushFont(ui.font(style));
  // ImGui fills a header with the colour that also marks a list's current entry.
  ImGui::PushStyleColor(ImGuiCol_Header, float_colour(theme::widget_fill));
  if (force_open) ImGui::SetNextItemOpen(true);
  const bool open = ImGui::CollapsingHeader(label.c_str());
  const bool hovered = ImGui::IsItemHovered();
  const bool pressed = hovered && ImGui::IsItemActive();
  const Surface surface{style_colour(pressed   ? ImGuiCol_HeaderActive
                                     : hovered ? ImGuiCol_HeaderHovered
                                               : ImGuiCol_Header),
                        hovered ? theme::hovered_border : style_colour(ImGuiCol_Border)};
  ImGui::PopStyleColor();
  ImGui::PopFont();
  outline(hovered);
  ui.note(WidgetKind::collapsing_header, text, palette::text, true, open, style, surface);
  return open;
}

}  // namespace

void draw_display_settings(Ui& ui, bool running, native::ShareOptions& options) {
  if (!section_header(ui, "高级画面设置", TextStyle::heading)) return;
  ui.space(4);
  if (running) {
    locked_grid(ui, "locked-video",
                {
                    {"显示器", "默认显示器"},
                    {"帧率", text::fill("{} FPS", options.fps)},
                    {"画面宽度", text::fill("{} px", options.jpeg_width)},
                    {"画面编码", std::string(codec_label(options.codec))},
                    {"HEVC 编码显卡", std::string(encoder_label(options.encoder))},
                    {"JPEG 质量", std::to_string(options.jpeg_quality)},
                });
  } else {
    draw_display_editor(ui, options);
  }
  ui.space(2);
  ui.label("30/60 FPS 请配合 HEVC 使用;改动在下次开始共享时生效", palette::muted, TextStyle::small);
}

void import_frp_lease(Ui& ui, DesktopApp& app) {
  ui.wrapped_label(
      "只粘贴可信分配服务提供的会话；不接受原始 frpc TOML，不保存 "
      "token/CA。停止或退出后需要重新领取。"
      "示例 JSON 是无效占位内容，不能用于联网。",
      palette::muted, TextStyle::small);
  draw_lease_field(ui, app);
  ButtonLook look;
  if (ui.button("导入到内存", look)) {
    submit_frp_lease(app);
    wipe_field_state(ImGui::GetID("##frp-lease"));
  }
}

void draw_frp_session(Ui& ui, DesktopApp& app, bool open_import) {
  section_title(ui, "内置 FRP 会话");
  ui.label("源码静态链接 · 无 frpc.exe / Node 子进程 · 无本机 TCP 回源", palette::muted,
           TextStyle::small);
  if (app.snapshot.running) {
    if (error_text(app)) ui.label("本次连接已失败，未提供可用公网入口。", palette::error);
    return;
  }
  ui.wrapped_label("尚未领取会话；当前分配服务未自动接入，不能直接启动公网隧道", palette::warning,
                   TextStyle::small);
  if (section_header(ui, "调试：导入一次性受限租约（仅内存）", TextStyle::body, open_import)) {
    import_frp_lease(ui, app);
  }
}

void draw_update_panel(Ui& ui, const updater::UpdateSnapshot& update, bool running,
                       DesktopApp& app) {
  section_title(ui, "在线更新");
  ui.label(text::fill("当前版本: {}", update.current_version), palette::muted, TextStyle::small);
  if (update.notice) ui.wrapped_label(*update.notice, palette::error, TextStyle::small);

  if (std::holds_alternative<updater::Checking>(update.state)) {
    ui.label("正在检查新版本…", palette::muted);
    draw_progress(ui, 0.35f, true, "");
  } else if (std::holds_alternative<updater::UpToDate>(update.state)) {
    ui.label(text::fill("当前已是最新版本 ({})", update.current_version), palette::success);
    if (ui.button("再次检查", ButtonLook{})) app.updater->check();
  } else if (const auto* available = std::get_if<updater::Available>(&update.state)) {
    ui.wrapped_label(text::fill("发现新版本 {}", available->display_version), palette::text,
                     TextStyle::strong);
    if (!available->notes.empty()) {
      ui.wrapped_label(available->notes, palette::muted, TextStyle::small);
    }
    if (available->installer_size) {
      ui.label(text::fill("安装包大小: {}", format_size(*available->installer_size)),
               palette::muted, TextStyle::small);
    }
    ui.wrapped_label(running ? "下载不影响当前共享；安装时会断开远程连接，并重启应用。"
                             : "安装完成后将自动重新启动，保留设备码和用户设置。",
                     palette::warning, TextStyle::small);
    ui.space(6);
    ButtonLook look;
    look.style = TextStyle::strong;
    look.fill = palette::accent;
    look.size = ImVec2(-1.0f, 38.0f);
    if (ui.button("一键下载并升级", look)) {
      if (auto started = app.updater->start_update(); !started) {
        app.notice = text::fill("启动更新失败: {}", started.error());
      }
    }
  } else if (const auto* download = std::get_if<updater::Downloading>(&update.state)) {
    ui.wrapped_label(text::fill("正在下载 {}…", download->display_version), palette::text);
    const ProgressBar bar = download_bar(*download);
    draw_progress(ui, bar.fraction, bar.animated, bar.text);
    ui.label("下载完成后将自动启动安装程序。", palette::muted, TextStyle::small);
  } else if (const auto* installing = std::get_if<updater::Installing>(&update.state)) {
    ui.wrapped_label(text::fill("正在安装 {}，应用即将重启…", installing->display_version),
                     palette::success);
    draw_progress(ui, 1.0f, true, "");
  } else if (const auto* failed = std::get_if<updater::Failed>(&update.state)) {
    ui.wrapped_label(text::fill("更新失败: {}", failed->message), palette::error);
    ui.space(4);
    if (ui.button("重试检查", ButtonLook{})) app.updater->check();
  }
}

}  // namespace orvo::ui
