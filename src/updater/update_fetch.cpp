#include "updater/update_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "text/ascii.h"
#include "text/utf8.h"

namespace orvo::updater {
namespace {

constexpr std::string_view kInvalidUrl = "更新地址无效";

std::string wrong_url_text() {
  return "更新地址必须是 " + std::string(kUpdateHost) + " 的 HTTPS 地址 (443)";
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; none when the URL lacks it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// The schemes for which the WHATWG parser treats backslashes as slashes and skips any run of
// slashes after the colon.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// What the WHATWG parser does to the text before and around the authority, so that curl's
// parser sees what a browser would: C0 controls and spaces at either end dropped, tabs and
// line breaks dropped everywhere, and for special schemes "https:\\host\path" read as
// "https://host/path".
std::string whatwg_prepared(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
    text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  const std::size_t colon = out.find(':');
  if (colon == std::string::npos) return out;
  const std::string scheme = text::ascii_lower(std::string_view(out).substr(0, colon));
  if (!is_special_scheme(scheme)) return out;
  std::size_t rest = colon + 1;
  while (rest < out.size() && (out[rest] == '/' || out[rest] == '\\'))
    ++rest;
  std::string tail = out.substr(rest);
  const std::size_t path_end = tail.find_first_of("?#");
  std::replace(tail.begin(), path_end == std::string::npos ? tail.end() : tail.begin() + path_end,
               '\\', '/');
  return scheme + "://" + tail;
}

// Curl parses a C string, so a NUL would end the URL there: the update host followed by a NUL
// and ".evil.test/x" (a manifest can carry the NUL as the JSON escape \u0000) would be read as
// the update host alone. The WHATWG parser fails on a NUL in the scheme, host or port and
// percent-encodes one anywhere else; this does the same before curl sees the text. None when
// it must fail.
std::optional<std::string> without_nul(std::string text) {
  if (text.find('\0') == std::string::npos) return text;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || text.find('\0') < colon) return std::nullopt;
  if (text.compare(colon + 1, 2, "//") == 0) {
    const std::size_t start = colon + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::string_view authority = std::string_view(text).substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::string_view host_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_port.find('\0') != std::string_view::npos) return std::nullopt;
  }
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      out += "%00";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> checked_request_url(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidUrl));
  const auto encoded = without_nul(whatwg_prepared(text));
  if (!encoded) return std::unexpected(std::string(kInvalidUrl));
  const std::string& prepared = *encoded;
  CurlUrl url(curl_url());
  if (!url) return std::unexpected(std::string(kInvalidUrl));
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (curl_url_set(url.get(), CURLUPART_URL, prepared.c_str(), flags) != CURLUE_OK) {
    return std::unexpected(std::string(kInvalidUrl));
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto user = url_part(url.get(), CURLUPART_USER);
  const auto password = url_part(url.get(), CURLUPART_PASSWORD);
  // The parser stops the authority and the path at the first "#", so any "#" is a fragment,
  // an empty one included (which curl drops).
  const bool fragment = prepared.find('#') != std::string::npos;
  const bool accepted = scheme && text::ascii_lower(*scheme) == "https" && host &&
                        text::ascii_lower(*host) == kUpdateHost && port == "443" &&
                        (!user || user->empty()) && (!password || password->empty()) && !fragment &&
                        !text::contains_white_space(text);
  if (!accepted) return std::unexpected(wrong_url_text());
  curl_url_set(url.get(), CURLUPART_HOST, std::string(kUpdateHost).c_str(), 0);
  // An empty user or password ("https://@host/", "https://:@host/") names no credentials; the
  // request must not carry them, or the client would send an empty login.
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  const auto request = url_part(url.get(), CURLUPART_URL);
  if (!request) return std::unexpected(std::string(kInvalidUrl));
  return *request;
}

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Descriptions from curl may quote what the server sent; they go into texts shown to users.
std::string client_text(std::string_view description) {
  return text::to_valid_utf8(description);
}

std::string stall_text(std::chrono::milliseconds limit) {
  char seconds[32];
  if (limit.count() % 1000 == 0) {
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(limit.count() / 1000));
  } else {
    std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(limit.count()) / 1000);
  }
  return std::string("连续 ") + seconds + " 秒没有收到服务器的数据";
}

// Curl's own form of the connect-to rule: the update host on 443 goes to this address instead.
std::string connect_to_rule(const UpdateTransport::Endpoint& endpoint) {
  const bool ipv6 = endpoint.address.find(':') != std::string::npos;
  return std::string(kUpdateHost) +
         ":443:" + (ipv6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
         std::to_string(endpoint.port);
}

std::string_view trim_ows(std::string_view text) {
  const auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_ows(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back()))
    text.remove_suffix(1);
  return text;
}

// The body waits here between curl's deliveries and the caller's reads; past this much curl is
// paused until the caller has taken it.
constexpr std::size_t kBodyBufferLimit = 64 * 1024;

}  // namespace

struct UpdateResponse::Transfer {
  using Clock = std::chrono::steady_clock;

  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
  }

  // The lists go after the handles that use them.
  std::unique_ptr<curl_slist, ListDeleter> request_headers;
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  bool attached = false;
  char error[CURL_ERROR_SIZE] = {};

  ResponseHeaders headers;

  std::vector<std::uint8_t> body;  // received, not yet read from `body_offset` on
  std::size_t body_offset = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  // The read time-out: the transfer fails once `stall_limit` passes on the monotonic clock
  // without a received byte, so a slow server that keeps sending is never cut. While the
  // caller keeps the response between two reads the socket still receives; what came meanwhile
  // (or was held back by a pause) is taken before the clock is looked at again, so only a
  // server that really sent nothing for that long is cut.
  std::chrono::milliseconds stall_limit = kTransferStallLimit;
  Clock::time_point started;
  Clock::time_point last_byte;
  bool stalled = false;

  std::size_t buffered() const { return body.size() - body_offset; }

  std::string failure_text() const {
    if (stalled) return stall_text(stall_limit);
    if (error[0] != '\0') return client_text(error);
    return client_text(curl_easy_strerror(result));
  }

  // Runs the transfer until `ready()` holds or it has ended.
  template <class Ready>
  std::expected<void, std::string> pump(Ready ready) {
    // Often enough that a stall is noticed close to its limit.
    const auto poll_ms = static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(stall_limit.count() / 10, 10, 1000));
    while (!ready() && !done) {
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK)
        return std::unexpected(client_text(curl_multi_strerror(code)));
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
          done = true;
          result = message->data.result;
        }
      }
      if (ready() || done) break;
      if (const CURLMcode code = curl_multi_poll(multi.get(), nullptr, 0, poll_ms, nullptr);
          code != CURLM_OK)
        return std::unexpected(client_text(curl_multi_strerror(code)));
    }
    return {};
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->last_byte = Clock::now();
    const std::size_t length = size * count;
    long code = 0;
    curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    self->headers.take_line(std::string_view(data, length), code);
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->last_byte = Clock::now();
    const std::size_t length = size * count;
    if (self->buffered() >= kBodyBufferLimit) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->body_offset > 0) {
      self->body.erase(self->body.begin(),
                       self->body.begin() + static_cast<std::ptrdiff_t>(self->body_offset));
      self->body_offset = 0;
    }
    self->body.insert(self->body.end(), data, data + length);
    return length;
  }

  // Curl calls this on every turn of the transfer, data or not; non-zero ends it.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    // The end of the TLS handshake is the last thing received before the response begins.
    curl_off_t handshake_us = 0;
    if (curl_easy_getinfo(self->easy.get(), CURLINFO_APPCONNECT_TIME_T, &handshake_us) ==
            CURLE_OK &&
        handshake_us > 0) {
      self->last_byte =
          std::max(self->last_byte, self->started + std::chrono::microseconds(handshake_us));
    }
    if (Clock::now() - self->last_byte < self->stall_limit) return 0;
    self->stalled = true;
    return 1;
  }
};

void ResponseHeaders::take_line(std::string_view line, long status) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): its fields replace the old ones.
    fields_.clear();
  } else if (trim_ows(line).empty()) {
    if (status >= 200) {
      status_ = status;
      done_ = true;
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    // An obsolete folded line continues the previous field's value.
    fields_.back().value += ' ';
    fields_.back().value += trim_ows(line);
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    fields_.push_back(HeaderField{std::string(trim_ows(line.substr(0, colon))),
                                  std::string(trim_ows(line.substr(colon + 1)))});
  }
}

std::vector<std::string_view> ResponseHeaders::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const HeaderField& field : fields_) {
    if (text::equals_ignoring_ascii_case(field.name, name)) found.emplace_back(field.value);
  }
  return found;
}

UpdateResponse::UpdateResponse(std::unique_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)) {}
UpdateResponse::UpdateResponse(UpdateResponse&&) noexcept = default;
UpdateResponse& UpdateResponse::operator=(UpdateResponse&&) noexcept = default;
UpdateResponse::~UpdateResponse() = default;

long UpdateResponse::status() const {
  return transfer_->headers.status();
}

std::span<const HeaderField> UpdateResponse::headers() const {
  return transfer_->headers.fields();
}

std::vector<std::string_view> UpdateResponse::header_values(std::string_view name) const {
  return transfer_->headers.values(name);
}

std::expected<std::size_t, std::string> UpdateResponse::read(std::span<std::uint8_t> out) {
  Transfer& t = *transfer_;
  if (out.empty()) return 0;
  if (t.buffered() == 0 && !t.done) {
    if (t.paused) {
      t.paused = false;
      // Curl hands the held-back data to on_body right here, which may pause it again.
      if (const CURLcode code = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT); code != CURLE_OK)
        return std::unexpected(client_text(curl_easy_strerror(code)));
    }
    if (auto pumped = t.pump([&t] { return t.buffered() > 0; }); !pumped)
      return std::unexpected(pumped.error());
  }
  if (t.buffered() > 0) {
    const std::size_t n = std::min(out.size(), t.buffered());
    std::memcpy(out.data(), t.body.data() + t.body_offset, n);
    t.body_offset += n;
    return n;
  }
  if (t.result != CURLE_OK) return std::unexpected(t.failure_text());
  return 0;
}

std::string default_manifest_url() {
  return "https://" + std::string(kUpdateHost) +
         "/updates/windows-x64/gpu-nv12-v1-fmp4-no-jpeg.json";
}

std::expected<void, std::string> check_update_url(std::string_view url) {
  if (auto checked = checked_request_url(url); !checked) return std::unexpected(checked.error());
  return {};
}

std::expected<UpdateResponse, FetchFailure> fetch_from_update_server(
    std::string_view url, const UpdateTransport& transport) {
  const auto request_url = checked_request_url(url);
  if (!request_url) return std::unexpected(FetchFailure{request_url.error()});
  init_curl_once();

  const auto request_failed = [](std::string_view why) {
    return std::unexpected(FetchFailure{"请求更新服务器失败: " + std::string(why)});
  };

  auto t = std::make_unique<UpdateResponse::Transfer>();
  t->multi.reset(curl_multi_init());
  t->easy.reset(curl_easy_init());
  if (!t->multi || !t->easy) return request_failed("无法创建 HTTP 客户端");

  const std::array<const char*, 4> own_headers = {
      "User-Agent: Orvo-Windows-Updater/1", "Cache-Control: no-cache", "Accept-Encoding: identity",
      "Accept:",  // drops curl's default "Accept: */*"
  };
  for (const char* header : own_headers) {
    curl_slist* list = curl_slist_append(t->request_headers.get(), header);
    if (list == nullptr) return request_failed("无法创建 HTTP 请求");
    t->request_headers.release();
    t->request_headers.reset(list);
  }

  CURL* easy = t->easy.get();
  if (transport.connect_to) {
    t->connect_to.reset(curl_slist_append(nullptr, connect_to_rule(*transport.connect_to).c_str()));
    if (!t->connect_to) return request_failed("无法创建 HTTP 请求");
  }
  t->stall_limit = transport.stall_limit;

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, request_url->c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // One request on one connection, framed as HTTP/1.1 spells it out (Content-Length, chunks).
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  set(CURLOPT_TIMEOUT_MS, 0L);
  // Read and write time-out: on_progress ends a transfer that receives nothing for the stall
  // limit. (A GET sends only its request, which a stalled peer also answers with nothing.)
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &UpdateResponse::Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, t.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, t->request_headers.get());
  set(CURLOPT_ERRORBUFFER, t->error);
  set(CURLOPT_HEADERFUNCTION, &UpdateResponse::Transfer::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &UpdateResponse::Transfer::on_body);
  set(CURLOPT_WRITEDATA, t.get());
  if (t->connect_to) set(CURLOPT_CONNECT_TO, t->connect_to.get());
  if (transport.ca_file) {
    set(CURLOPT_CAINFO, transport.ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (code != CURLE_OK) return request_failed(client_text(curl_easy_strerror(code)));

  t->started = UpdateResponse::Transfer::Clock::now();
  t->last_byte = t->started;
  if (curl_multi_add_handle(t->multi.get(), easy) != CURLM_OK)
    return request_failed("无法创建 HTTP 请求");
  t->attached = true;

  if (auto pumped = t->pump([&] { return t->headers.done(); }); !pumped)
    return request_failed(pumped.error());
  if (!t->headers.done()) {
    if (t->result == CURLE_OK) return request_failed("服务器没有返回响应");
    const std::string why = t->failure_text();
    FetchFailure failure{"请求更新服务器失败: " + why};
    failure.invalid_content_length =
        t->result == CURLE_WEIRD_SERVER_REPLY && why.starts_with("Invalid Content-Length");
    return std::unexpected(std::move(failure));
  }
  const long status = t->headers.status();
  if (status >= 400) return request_failed("HTTP " + std::to_string(status));
  if (status != 200)
    return std::unexpected(
        FetchFailure{"更新服务器返回 HTTP " + std::to_string(status) + " (不允许重定向)"});
  return UpdateResponse(std::move(t));
}

}  // namespace orvo::updater
