// Requests to the update service: the URL rule every update request passes, and one GET over
// HTTPS whose body the caller pulls in pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::updater {

// The update service's host; every update request goes to it on port 443.
inline constexpr std::string_view kUpdateHost = "updates.orvo-remote.com";

// The manifest of this build: windows-x64, variant gpu-nv12-v1-fmp4-no-jpeg.
std::string default_manifest_url();

// Success when the text is an absolute https URL of the update host on port 443 without user,
// password, fragment or any white space; otherwise "更新地址无效" (not a URL) or
// "更新地址必须是 <host> 的 HTTPS 地址 (443)".
std::expected<void, std::string> check_update_url(std::string_view url);

// The URL as check_update_url accepts it and as it is then requested (host lower-cased, bytes
// that a URL cannot hold percent-encoded), or the rule's failure text.
std::expected<std::string, std::string> checked_request_url(std::string_view url);

// A transfer fails once this long passes without a byte from the server (read time-out), and
// a request that cannot be sent for this long fails with it.
inline constexpr std::chrono::milliseconds kTransferStallLimit = std::chrono::seconds(30);

// How update requests travel. The programs always use the default: the update host's own
// addresses, the system's trusted roots and the 30-second stall limit. Only tests and the
// download benchmark build another one, to reach a local server under a test CA with TLS
// verified exactly as in production; nothing in the environment can change it.
struct UpdateTransport {
  struct Endpoint {
    std::string address;  // a literal IP address
    std::uint16_t port = 0;
  };
  // Where connections to the update host on port 443 really go instead.
  std::optional<Endpoint> connect_to;
  // The only trusted roots instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds stall_limit = kTransferStallLimit;
};

struct HeaderField {
  std::string name;   // as the server wrote it
  std::string value;  // without the white space around it
};

// The header fields of the final response, from the lines the HTTP client hands over one by
// one (line ends included): a status line (a final response after interim 1xx ones) drops the
// fields so far, an obsolete folded line continues the previous field's value, and the blank
// line of a final response (status 200 or more) ends the header.
class ResponseHeaders {
 public:
  // `status` is the client's status code of the response in progress.
  void take_line(std::string_view line, long status);

  bool done() const { return done_; }
  long status() const { return status_; }
  std::span<const HeaderField> fields() const { return fields_; }
  // The values of every field with this name (ASCII case-insensitive), in received order.
  std::vector<std::string_view> values(std::string_view name) const;

 private:
  std::vector<HeaderField> fields_;
  long status_ = 0;
  bool done_ = false;
};

// A received response with status 200. Its body is pulled with read(); the connection closes
// when the response goes.
class UpdateResponse {
 public:
  struct Transfer;

  explicit UpdateResponse(std::unique_ptr<Transfer> transfer);
  UpdateResponse(UpdateResponse&&) noexcept;
  UpdateResponse& operator=(UpdateResponse&&) noexcept;
  ~UpdateResponse();

  long status() const;
  // The final response's header fields in received order.
  std::span<const HeaderField> headers() const;
  // The values of every field with this name (ASCII case-insensitive), in received order.
  std::vector<std::string_view> header_values(std::string_view name) const;

  // Up to out.size() bytes of the body; 0 once it has ended. A failure is the HTTP client's
  // description (a connection cut, a stall, a body shorter than announced). What the server
  // sent while the caller was away is read first, so time between two reads counts towards the
  // stall limit only when the server sent nothing meanwhile.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);

 private:
  std::unique_ptr<Transfer> transfer_;
};

struct FetchFailure {
  std::string message;  // the user-facing text
  // The client itself refused the response's Content-Length (empty, negative, not a number)
  // before any header reached us; the installer download reports its own text for that.
  bool invalid_content_length = false;
};

// GET with a fresh client: TLS verified against the trusted roots and the host name, connect
// time-out 10 s, the transport's stall limit (30 s) without a received byte fails, no limit on
// the whole request (a slow but steady server is never cut), no redirects, exactly the headers
// User-Agent, Cache-Control and Accept-Encoding of our own (besides Host). Returns once the
// final response headers are in.
std::expected<UpdateResponse, FetchFailure> fetch_from_update_server(
    std::string_view url, const UpdateTransport& transport = UpdateTransport{});

}  // namespace orvo::updater
