#include "server/clipboard_routes.h"

#include "clipboard/clipboard_bridge.h"
#include "clipboard/payload_rules.h"
#include "server/responses.h"
#include "server/session.h"

namespace orvo::server {
namespace {

constexpr std::string_view kJobFailed = "剪贴板线程异常";

struct UploadKind {
  std::string_view media_type;
  std::size_t limit;
  std::string_view limit_text;
};

std::optional<UploadKind> upload_kind(std::string_view media_type) {
  if (media_type == "image/png")
    return UploadKind{"image/png", clipboard::kClipboardPngLimit, "4 MiB"};
  if (media_type == "text/plain")
    return UploadKind{"text/plain", clipboard::kClipboardTextLimit, "1 MiB"};
  return std::nullopt;
}

Response content_reply(clipboard::ClipboardContent content) {
  const std::string_view type =
      content.media_type == "image/png" ? "image/png" : "text/plain; charset=utf-8";
  return reply_with_body(200, type, std::string(content.bytes.begin(), content.bytes.end()));
}

}  // namespace

std::string media_type_of(std::optional<std::string_view> content_type) {
  if (!content_type || !is_visible_ascii(*content_type)) return {};
  return ascii_lower(trim_blanks(content_type->substr(0, content_type->find(';'))));
}

Task<Response> put_clipboard(ServerState& state, HttpRequest& request) {
  const RequestMessage& message = request.message();
  if (!is_same_origin(message)) co_return json_error(403, "来源不匹配");
  if (!session_token(state, message)) co_return json_error(401, "请先登录");
  const auto kind = upload_kind(media_type_of(first_header(message, "content-type")));
  if (!kind) co_return json_error(415, "剪贴板只支持 text/plain 或 image/png");
  auto body = co_await request.read_body(kind->limit);
  if (!body) co_return json_error(413, "剪贴板内容不能超过 " + std::string(kind->limit_text));

  const auto& text = request.message().body();
  auto job = [clipboard = state.clipboard, media_type = std::string(kind->media_type),
              bytes = std::vector<std::uint8_t>(text.begin(), text.end())]() mutable {
    return clipboard::write_clipboard(*clipboard, std::move(media_type), std::move(bytes));
  };
  auto written = co_await run_blocking(*state.clipboard_pool, "clipboard write", std::move(job));
  if (!written) co_return json_error(500, kJobFailed);
  if (!*written) co_return json_error(409, written->error());
  co_return json_reply(R"({"ok":true})");
}

Task<Response> get_clipboard(ServerState& state, HttpRequest& request) {
  if (!session_token(state, request.message())) co_return json_error(401, "请先登录");
  auto job = [clipboard = state.clipboard] { return clipboard::read_clipboard(*clipboard); };
  auto read = co_await run_blocking(*state.clipboard_pool, "clipboard read", std::move(job));
  if (!read) co_return json_error(500, kJobFailed);
  if (!*read) co_return json_error(409, read->error());
  co_return content_reply(std::move(**read));
}

}  // namespace orvo::server
