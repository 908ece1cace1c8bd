#include "server/assets.h"

#include <algorithm>

#include "server/embedded_web_files.h"

namespace orvo::server {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";

const std::array<EmbeddedAsset, 12> kAssets{{
    {"/index.html", kHtml, web_files::index_html},
    {"/app.js", kJavaScript, web_files::app_js},
    {"/style.css", kCss, web_files::style_css},
    {"/media-metrics.js", kJavaScript, web_files::media_metrics_js},
    {"/rtc-metrics.js", kJavaScript, web_files::rtc_metrics_js},
    {"/diagnostic-log.js", kJavaScript, web_files::diagnostic_log_js},
    {"/diagnostic-log.css", kCss, web_files::diagnostic_log_css},
    {"/latency-lab.html", kHtml, web_files::latency_lab_html},
    {"/latency-lab.css", kCss, web_files::latency_lab_css},
    {"/hevc-player.js", kJavaScript, web_files::hevc_player_js},
    {"/hevc-demux.js", kJavaScript, web_files::hevc_demux_js},
    {"/hevc-webcodecs-lab.js", kJavaScript, web_files::hevc_webcodecs_lab_js},
}};

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  return kAssets;
}

const EmbeddedAsset* find_asset(std::string_view route) {
  const auto it = std::ranges::find(kAssets, route, &EmbeddedAsset::route);
  return it == kAssets.end() ? nullptr : &*it;
}

std::string rewrite_index_page(std::string_view page) {
  constexpr std::string_view kRoot = R"(<html lang="zh-CN">)";
  constexpr std::string_view kMarkedRoot = R"(<html lang="zh-CN" data-no-jpeg-fallback="true">)";
  std::string out(page);
  if (const auto at = out.find(kRoot); at != std::string::npos)
    out.replace(at, kRoot.size(), kMarkedRoot);
  return out;
}

}  // namespace orvo::server
