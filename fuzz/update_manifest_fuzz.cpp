// The update manifest as the server sends it, and the update address rule. The input's first
// byte picks what the rest is:
//   0 (and any byte not listed): a manifest, read against this build's version;
//   1: an installer address, through the URL rule and its preparation for the request;
//   2: a version text.
// Checked against rules written here: a manifest is only read when nlohmann reads the same JSON
// (and then the fields agree), an offered update is newer by a version parser written here and
// carries an address the rule accepts, a digest of 64 hex digits, a size of 1 byte to 2 GiB and
// texts cut to their lengths; an accepted address is requested as an https URL of the update
// host on port 443 with nothing curl reads differently, and preparing it again changes nothing.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/fuzz_check.h"
#include "support/reference_utf8.h"
#include "updater/manifest_check.h"
#include "updater/update_fetch.h"

using namespace orvo;
using namespace orvo::updater;

namespace {

using Version = std::array<std::uint32_t, 4>;

// One to four dot-separated runs of ASCII digits, each at most 65535.
std::optional<Version> reference_version(std::string_view text) {
  Version parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, dot - start);
    if (part.empty() || count == parts.size()) return std::nullopt;
    if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const std::size_t first = std::min(part.find_first_not_of('0'), part.size());
    const std::string_view digits = part.substr(first);
    if (digits.size() > 5) return std::nullopt;
    const auto value =
        digits.empty() ? 0u : static_cast<std::uint32_t>(std::stoul(std::string(digits)));
    if (value > 65535) return std::nullopt;
    parts[count++] = value;
    if (dot == text.size()) return parts;
    start = dot + 1;
  }
}

std::size_t characters(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(
      utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void check_version(std::string_view text) {
  const auto parsed = parse_update_version(text);
  const auto expected = reference_version(text);
  fuzz::check(parsed.has_value() == expected.has_value(), "the version rule differs", text);
  if (!parsed) return;
  for (std::size_t i = 0; i < 4; ++i)
    fuzz::check((*parsed)[i] == (*expected)[i], "a version part differs", text);
}

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

void check_address(std::string_view text) {
  const auto checked = check_update_url(text);
  const auto request = checked_request_url(text);
  fuzz::check(checked.has_value() == request.has_value(), "the rule and the request disagree");
  if (!request) {
    fuzz::check(request.error() == "更新地址无效" ||
                    request.error() == "更新地址必须是 updates.orvo-remote.com 的 HTTPS 地址 (443)",
                "an unknown refusal", request.error());
    return;
  }
  const std::string& url = *request;
  fuzz::check(fuzz::reference_is_valid(text), "an address that is not UTF-8 was accepted");
  fuzz::check(std::ranges::all_of(url, [](char c) { return c > 0x20 && c < 0x7F; }),
              "the request URL holds a byte a URL cannot", url);
  fuzz::check(url.starts_with("https://updates.orvo-remote.com"), "the request goes elsewhere",
              url);
  const std::string_view rest = std::string_view(url).substr(31);
  fuzz::check(rest.empty() || rest[0] == '/' || rest[0] == '?' || rest.starts_with(":443/") ||
                  rest == ":443",
              "the request URL's authority goes on", url);
  fuzz::check(url.find('#') == std::string::npos, "the request URL has a fragment", url);
  std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  fuzz::check(curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK,
              "curl does not read the request URL", url);
  fuzz::check(part_of(parsed.get(), CURLUPART_HOST) == "updates.orvo-remote.com",
              "curl reads another host", url);
  fuzz::check(part_of(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == "443",
              "curl reads another port", url);
  fuzz::check(!part_of(parsed.get(), CURLUPART_USER), "curl reads a user", url);
  const auto again = checked_request_url(url);
  fuzz::check(again.has_value() && *again == url, "preparing the request URL again changes it",
              url);
}

void check_manifest(std::string_view body) {
  const auto result = read_update_manifest(body);
  std::string_view json = body;
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  const auto reference = nlohmann::json::parse(json, nullptr, false);
  if (!result) {
    fuzz::check(!result.error().empty(), "a refusal without a text");
    return;
  }
  fuzz::check(body.size() <= kMaxManifestBytes, "a manifest over the limit was read");
  fuzz::check(!reference.is_discarded() && reference.is_object(),
              "a manifest that is no JSON object was read");
  const auto offered = reference_version(reference.at("version").get<std::string>());
  fuzz::check(offered.has_value(), "a manifest with a bad version was read");
  const Version current = *reference_version(kCurrentVersion);
  if (!*result) {
    fuzz::check(*offered <= current, "a newer version was not offered");
    return;
  }
  const PendingUpdate& update = **result;
  fuzz::check(*offered > current, "an update that is not newer was offered");
  const auto& installer = reference.at("installer");
  fuzz::check(update.version == reference.at("version").get<std::string>(), "another version");
  fuzz::check(update.installer_url == installer.at("url").get<std::string>(), "another address");
  fuzz::check(update.sha256 == installer.at("sha256").get<std::string>(), "another digest");
  fuzz::check(update.bytes == installer.at("bytes").get<std::uint64_t>(), "another size");
  fuzz::check(check_update_url(update.installer_url).has_value(), "an address the rule refuses");
  fuzz::check(check_sha256_text(update.sha256).has_value(), "a digest the rule refuses");
  fuzz::check(update.bytes >= 1 && update.bytes <= kMaxInstallerBytes, "a size out of range");
  fuzz::check(characters(update.display_version) <= 100, "a display version over 100 characters");
  fuzz::check(characters(update.notes) <= 2000, "notes over 2000 characters");
  fuzz::check(
      fuzz::reference_is_valid(update.display_version) && fuzz::reference_is_valid(update.notes),
      "texts cut inside a character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0]) {
    case 1:
      check_address(rest);
      break;
    case 2:
      check_version(rest);
      break;
    default:
      check_manifest(rest);
  }
  return 0;
}
