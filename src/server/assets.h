// The browser client's files, embedded into the program at build time (never read from disk),
// and the viewer page as this host serves it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvo::server {

struct EmbeddedAsset {
  std::string_view route;
  std::string_view content_type;
  std::string_view bytes;
};

// Every embedded file, in route-table order, the viewer page first.
std::span<const EmbeddedAsset> embedded_assets();
const EmbeddedAsset* find_asset(std::string_view route);

// The viewer page with `data-no-jpeg-fallback="true"` added to its first `<html lang="zh-CN">`,
// so the page never leaves HEVC for JPEG by itself.
std::string rewrite_index_page(std::string_view page);

}  // namespace orvo::server
