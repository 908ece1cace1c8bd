// What the notification-area icon offers, independent of how the desktop shows it: the menu's
// items in order, the icon's picture and tooltip, and which events become which commands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tray/tray_command.h"

namespace orvo::ui {

inline constexpr std::string_view kTrayTitle = "Orvo";
inline constexpr std::string_view kTrayTooltip = "Orvo";

struct TrayMenuEntry {
  // Empty for the separator.
  std::string_view item_id;
  std::string_view text;
  bool separator() const { return item_id.empty(); }
};

// In the order the menu shows them; every item is enabled and has no keyboard accelerator.
inline constexpr std::array<TrayMenuEntry, 5> kTrayMenu{{
    {"show", "打开 Orvo"},
    {"toggle", "开始 / 停止共享"},
    {"copy_addr", "复制本机地址"},
    {"", ""},
    {"quit", "退出"},
}};

// "show", "toggle", "copy_addr" and "quit"; none for any other id.
std::optional<TrayCommand> command_for_menu_item(std::string_view item_id);

// What happens on the icon itself. Only the primary activation (a left click) means anything.
enum class IconEvent { Activate, SecondaryActivate, ContextMenu, Scroll };
std::optional<TrayCommand> command_for_icon_event(IconEvent event);

// The 32 x 32 icon as ARGB32 in network byte order (alpha, red, green, blue per pixel, alpha
// not premultiplied): 4,096 bytes.
std::vector<std::uint8_t> tray_icon_argb();
std::vector<std::uint8_t> rgba_to_network_argb(std::span<const std::uint8_t> rgba);

}  // namespace orvo::ui
