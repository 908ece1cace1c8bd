// The connection settings ("连接设置") and the address card ("连接地址"), and the helpers every
// settings section shares.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/secret_field.h"
#include "app/sections.h"
#include "text/fill.h"

namespace orvo::ui {
namespace {

using settings::RemoteTransport;

constexpr std::string_view kBullets = "••••••••••••";
constexpr std::string_view kPasswordCopied = "访问密码已复制";

// An ImGui table laid out as a grid: fixed spacing between cells, a minimum row height, and per
// column a width (kFit: as wide as its contents, kStretch: the rest of the row). A column of
// wrapping text needs a width of its own: fitted to wrapped contents it would only shrink.
constexpr float kFit = 0.0f;
constexpr float kStretch = -1.0f;

class Grid {
 public:
  Grid(std::string_view id, ImVec2 spacing, float min_row_height, std::vector<float> widths)
      : min_row_height_(min_row_height) {
    // Cell padding sits on both sides of every cell, so half the spacing goes on each.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing.x / 2, spacing.y / 2));
    const std::string name(id);
    open_ = ImGui::BeginTable(name.c_str(), static_cast<int>(widths.size()),
                              ImGuiTableFlags_SizingFixedFit);
    if (!open_) return;
    for (const float width : widths) {
      if (width == kStretch) {
        ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthStretch);
      } else {
        ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, width);
      }
    }
  }
  ~Grid() {
    if (open_) ImGui::EndTable();
    ImGui::PopStyleVar();
  }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  bool open() const { return open_; }
  void row() { ImGui::TableNextRow(ImGuiTableRowFlags_None, min_row_height_); }
  void column(int index) { ImGui::TableSetColumnIndex(index); }

 private:
  bool open_ = false;
  float min_row_height_;
};

float text_width(std::string_view text, TextStyle style, const Ui& ui) {
  ImGui::PushFont(ui.font(style));
  const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  ImGui::PopFont();
  return width;
}

// Items of one row that move to the next line when the row is full.
class WrappingRow {
 public:
  explicit WrappingRow(float spacing) : spacing_(spacing) {}
  // Call before each item, with the width it will take.
  void before(float width) {
    if (!first_) {
      ImGui::SameLine(0.0f, spacing_);
      if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
    }
    first_ = false;
  }

 private:
  float spacing_;
  bool first_ = true;
};

float small_button_width(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x +
         ImGui::GetStyle().FramePadding.x * 2;
}

float checkbox_width(std::string_view text) {
  const ImGuiStyle& style = ImGui::GetStyle();
  return ImGui::GetFrameHeight() + style.ItemInnerSpacing.x +
         ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

// Copies the password; true when the clipboard took it.
bool copy_password(DesktopApp& app) {
  return app.clipboard && app.clipboard->write_secret_text(app.options.password.view()).has_value();
}

// A password that was replaced is no longer offered to other programs, nor kept for them.
void withdraw_copied_password(DesktopApp& app) {
  if (app.clipboard) app.clipboard->withdraw_secret();
}

std::string_view device_code_text(const DesktopApp& app, bool error_present) {
  if (app.snapshot.device_code) return *app.snapshot.device_code;
  return error_present ? "尚未取得设备会话" : "正在申请…";
}

void draw_locked_settings(Ui& ui, DesktopApp& app, bool error_present) {
  const native::ShareOptions& options = app.options;
  locked_grid(ui, "locked-settings",
              {
                  {"服务通道", std::to_string(options.port)},
                  {"访问密码", std::string(kBullets)},
                  {"记住密码", options.remember_password ? "Windows 用户加密保存" : "不保存"},
                  {"设备码", std::string(device_code_text(app, error_present))},
                  {"内网 / VPN", options.allow_lan ? "已启用" : "未启用"},
                  {std::string(transport_label(options.transport)),
                   options.allow_internet ? "已启用" : "未启用"},
              });
  ui.space(2);
  ui.label(
      error_present ? "本次连接已失败；停止后可修改设置" : "共享运行中,设置已锁定;停止后可修改",
      palette::warning, TextStyle::small);

  ui.checkbox("显示当前访问密码", app.show_password);
  if (app.show_password) {
    ui.same_line();
    ui.label(options.password, palette::text, TextStyle::monospace);
  }
  ui.same_line();
  if (small_button(ui, "复制当前密码") && copy_password(app)) {
    app.notice = kPasswordCopied;
  }

  if (app.snapshot.device_code) {
    const std::string code = *app.snapshot.device_code;
    ui.space(4);
    ui.label("已确认设备码", palette::muted);
    ui.same_line();
    ui.label(code, palette::text, TextStyle::monospace);
    ui.same_line();
    ImGui::PushID("device-code");
    if (small_button(ui, "复制")) copy_to_clipboard(app, code);
    ImGui::PopID();
  }
}

void draw_port_row(Ui& ui, DesktopApp& app, bool frp) {
  if (frp) {
    ui.label("内存 HTTP/WS · 不监听8787");
    return;
  }
  // Kept in range and written back as soon as the field is drawn, so a port given on the
  // command line below 1024 shows (and starts) as 1024.
  int port = std::clamp<int>(app.options.port, 1024, 65535);
  ImGui::SetNextItemWidth(std::min(210.0f, ImGui::GetContentRegionAvail().x));
  ImGui::DragInt("##port", &port, 1.0f, 1024, 65535, "%d", ImGuiSliderFlags_AlwaysClamp);
  const bool hovered = ImGui::IsItemHovered();
  outline(hovered);
  port = std::clamp(port, 1024, 65535);
  app.options.port = static_cast<std::uint16_t>(port);
  ui.note(WidgetKind::number_field, std::to_string(port), palette::text, true, false,
          TextStyle::body, field_surface(hovered, ImGui::IsItemActive()));
}

void draw_password_row(Ui& ui, DesktopApp& app) {
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_None;
  if (!app.show_password) flags |= ImGuiInputTextFlags_Password;
  ImGui::SetNextItemWidth(210.0f);
  ImGui::PushFont(ui.font(TextStyle::body));
  const bool hovered = hovered_in_last_frame(ImGui::GetID("##password"));
  const Surface surface = field_surface(hovered);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, float_colour(*surface.fill));
  if (secret_input_text("##password", "至少 6 个字符，留空自动生成", app.options.password, flags))
    withdraw_copied_password(app);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  outline(hovered);
  ui.note(WidgetKind::text_field,
          app.show_password ? app.options.password.view() : std::string_view(), palette::text, true,
          false, TextStyle::body, surface);

  WrappingRow row(ImGui::GetStyle().ItemSpacing.x);
  row.before(checkbox_width("显示"));
  ui.checkbox("显示", app.show_password);
  row.before(small_button_width("复制"));
  if (small_button(ui, "复制") && !app.options.password.empty()) {
    app.notice = copy_password(app) ? std::string(kPasswordCopied) : "无法复制访问密码";
  }
  row.before(small_button_width("重新生成"));
  if (small_button(ui, "重新生成")) {
    if (auto generated = app.backend->generate_password()) {
      app.options.password = std::move(*generated);  // wipes what the text kept
      withdraw_copied_password(app);
      app.notice = "访问密码已重新生成";
    } else {
      app.notice = text::fill("生成失败: {}", generated.error());
    }
  }
}

void draw_transport_row(Ui& ui, DesktopApp& app) {
  const std::vector<RemoteTransport> supported = app.backend->supported_transports();
  const auto is_supported = [&](RemoteTransport transport) {
    return std::find(supported.begin(), supported.end(), transport) != supported.end();
  };
  const std::string current(transport_label(app.options.transport));
  ImGui::SetNextItemWidth(210.0f);
  ImGui::PushFont(ui.font(TextStyle::body));
  const bool open = ui.begin_combo("##tunnel-transport", current);
  if (open) {
    for (const RemoteTransport transport :
         {RemoteTransport::FrpInProcess, RemoteTransport::DataChannel}) {
      const std::string label(transport_label(transport));
      const bool selected = app.options.transport == transport;
      const bool enabled = is_supported(transport);
      if (ImGui::Selectable(label.c_str(), selected,
                            enabled ? ImGuiSelectableFlags_None : ImGuiSelectableFlags_Disabled)) {
        app.options.transport = transport;
      }
      ui.note_combo_entry(label, selected, enabled);
    }
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  if (!is_supported(app.options.transport)) {
    ui.wrapped_label("此构建未包含所选传输，开始共享会明确报错", palette::error, TextStyle::small);
  }
}

void draw_editor(Ui& ui, DesktopApp& app) {
  const bool frp = frp_with_internet(app.options);
  Grid grid("connection-editor", ImVec2(14, 10), 0.0f, {kFit, 225.0f});
  if (!grid.open()) return;
  const auto row = [&](std::string_view label, auto&& widgets) {
    grid.row();
    grid.column(0);
    ImGui::AlignTextToFramePadding();  // level with the text inside the row's first field
    ui.label(label, palette::muted);
    grid.column(1);
    ImGui::BeginGroup();
    widgets();
    ImGui::EndGroup();
  };

  row("服务通道", [&] { draw_port_row(ui, app, frp); });
  row("访问密码", [&] { draw_password_row(ui, app); });
  row("记住密码", [&] {
    ui.checkbox("记住访问密码", app.options.remember_password);
    ui.wrapped_label("Windows 用户加密，不保存明文", palette::muted, TextStyle::small);
  });
  row("设备码", [&] {
    ui.label(frp ? "设备码由可信租约指定（兼容6/8位）" : "新设备默认生成 6 位数字（兼容原设备码）");
    ui.wrapped_label(frp ? "设备码来自可信租约；调试时可导入一次性会话。"
                         : "启动共享后由服务器确认并显示，用户不能手动选择。",
                     palette::muted, TextStyle::small);
  });
  row("远程传输", [&] { draw_transport_row(ui, app); });
  row("设备发现", [&] {
    ui.checkbox("允许内网 / VPN 连接", app.options.allow_lan, !frp);
    ui.checkbox("允许互联网远程连接", app.options.allow_internet);
    // While that combination holds, the session is memory-only: no LAN, the fixed port.
    if (frp_with_internet(app.options)) {
      app.options.allow_lan = false;
      app.options.port = 8787;
    }
  });
}

}  // namespace

std::string_view transport_label(RemoteTransport transport) {
  return transport == RemoteTransport::FrpInProcess ? "内置 FRP · 进程内通道"
                                                    : "DataChannel 兼容通道";
}

void section_title(Ui& ui, std::string_view text) {
  ui.heading(text);
}

bool small_button(Ui& ui, std::string_view text) {
  return ui.small_button(text);
}

void locked_grid(Ui& ui, std::string_view id, const std::vector<GridRow>& rows) {
  Grid grid(id, ImVec2(18, 12), 20.0f, {kFit, kStretch});
  if (!grid.open()) return;
  for (const GridRow& row : rows) {
    grid.row();
    grid.column(0);
    ui.label(row.label, palette::muted);
    grid.column(1);
    ui.wrapped_label(row.value, palette::text);
  }
}

void draw_connection_settings(Ui& ui, bool running, DesktopApp& app) {
  section_title(ui, "连接设置");
  if (running) {
    draw_locked_settings(ui, app, error_text(app).has_value());
  } else {
    draw_editor(ui, app);
  }
}

void draw_address_card(Ui& ui, DesktopApp& app) {
  section_title(ui, "连接地址");
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  rows.emplace_back("本机", app.snapshot.local_url);
  for (const std::string& url : app.snapshot.lan_urls)
    rows.emplace_back("局域网", url);
  rows.emplace_back("互联网(P2P)",
                    app.snapshot.internet_on ? app.snapshot.public_url : std::nullopt);

  const bool failed = error_text(app).has_value() && app.snapshot.internet_on;
  const std::string_view placeholder = failed ? "共享失败 · 暂无可用地址" : "未启用";
  float value_width = 0;
  for (const auto& [label, value] : rows) {
    value_width = std::max(value_width, value ? text_width(*value, TextStyle::monospace, ui)
                                              : text_width(placeholder, TextStyle::small, ui));
  }
  Grid grid("address-card", ImVec2(14, 8), 0.0f,
            {kFit, std::clamp(value_width, 1.0f, 200.0f), kFit});
  if (!grid.open()) return;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [label, value] = rows[i];
    ImGui::PushID(static_cast<int>(i));
    grid.row();
    grid.column(0);
    ui.label(label, palette::muted);
    grid.column(1);
    if (value) {
      ui.wrapped_label(*value, palette::text, TextStyle::monospace);
      grid.column(2);
      if (small_button(ui, "复制")) copy_to_clipboard(app, *value);
    } else {
      ui.label(placeholder, palette::muted, TextStyle::small);
      grid.column(2);
      ui.label("");
    }
    ImGui::PopID();
  }
}

}  // namespace orvo::ui
