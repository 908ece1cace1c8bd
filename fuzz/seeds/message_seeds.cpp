// The cases of the unit tests, in the form each target reads: update manifests, addresses and
// versions (update_manifest, after its mode byte), response headers (update_headers, with the
// manifest size picked by the last byte), clipboard texts (clipboard_text, content type picked by
// the last byte), and step scripts for the targets that read a script of choices from the end of
// the input (desktop_requests, viewer_session).
#include <random>
#include <string>

#include "seeds/seeds.h"

namespace orvo::fuzz::seeds {
namespace {

namespace fs = std::filesystem;

std::string manifest(std::string_view version, std::string_view installer,
                     std::string_view extra = "") {
  return std::string(R"({"schemaVersion":1,"product":"Orvo","platform":"windows-x64",)") +
         R"("channel":"experimental","variant":"gpu-nv12-v1-fmp4-no-jpeg","version":")" +
         std::string(version) + R"(","displayVersion":"Orvo )" + std::string(version) +
         R"(","notes":"修复若干问题","installer":)" + std::string(installer) + std::string(extra) +
         "}";
}

std::string installer(std::string_view url, std::string_view bytes = "1234") {
  return R"({"url":")" + std::string(url) + R"(","sha256":")" + std::string(64, 'a') +
         R"(","bytes":)" + std::string(bytes) + "}";
}

void write_update_manifest(const fs::path& directory) {
  const std::string good = installer("https://updates.orvo-remote.com/files/orvo-setup.exe");
  const std::string manifests[] = {
      manifest("0.1.6", good),
      manifest("0.1.5", good),
      manifest("0.1.5.1", good),
      manifest("65535.65535.65535.65535", good),
      manifest("0.1.65536", good),
      manifest("0.1.6", good, R"(,"releaseDate":"2025-01-01","mirrors":[{"url":"x"}])"),
      manifest("0.1.6", good, R"(,"extra":{"a":1,"a":2})"),
      manifest("0.1.6", installer("https://updates.orvo-remote.com/x.exe", "2147483648")),
      manifest("0.1.6", installer("https://updates.orvo-remote.com/x.exe", "0")),
      manifest("0.1.6", installer("http://updates.orvo-remote.com/x.exe")),
      manifest("0.1.6", installer("https://updates.orvo-remote.com\\u0000.evil.test/x")),
      "\xEF\xBB\xBF" + manifest("0.1.6", good),
      " \n" + manifest("0.1.6", good) + "\r\n\t ",
      "[" + manifest("0.1.6", good) + "]",
      R"({"version":"0.1.6","version":"0.1.7"})",
  };
  int index = 0;
  for (const std::string& text : manifests)
    save(directory / ("manifest-" + std::to_string(index++)), std::string(1, '\0') + text);

  const char* const urls[] = {
      "https://updates.orvo-remote.com/x.exe",
      "https://UPDATES.Orvo-Remote.com/x.exe",
      "https://updates.orvo-remote.com:443/x.exe?v=1",
      "https://updates.orvo-remote.com:8443/x.exe",
      "http://updates.orvo-remote.com/x.exe",
      "https://updates.orvo-remote.com/x.exe#part",
      "https://updates.orvo remote.com/x.exe",
      "https://user:pw@updates.orvo-remote.com/x.exe",
      "https:\\\\updates.orvo-remote.com\\x.exe",
      "  https://updates.orvo-remote.com/x.exe\t",
      "https://updates.orvo-remote.com/中文.exe",
      "HTTPS:updates.orvo-remote.com/x",
  };
  index = 0;
  for (const char* url : urls)
    save(directory / ("url-" + std::to_string(index++)), std::string(1, '\1') + url);
  save(directory / "url-nul", std::string("\1https://updates.orvo-remote.com\0.evil.test/x", 46));

  const char* const versions[] = {
      "0.1.5", "0.1.5.0", "00.001.0005", "0.0.65535.65535",     "1", "0.1.5.0.0", "0..5",
      "0.1.",  "+1",      "0x10",        "99999999999999999999"};
  index = 0;
  for (const char* version : versions)
    save(directory / ("version-" + std::to_string(index++)), std::string(1, '\2') + version);
}

void write_update_headers(const fs::path& directory) {
  const char* const headers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
      "HTTP/1.1 200 OK\r\ncontent-length: +1234\r\nServer: x\r\n\r\n",
      // An interim response first.
      ("HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Length: 1234\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n 34\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Folded: a\r\n\tb\r\n c\r\n\r\n",
  };
  int index = 0;
  for (const char* header : headers)
    save(directory / ("header-" + std::to_string(index++)), std::string(header) + "\3");
}

void write_clipboard_text(const fs::path& directory) {
  const std::string texts[] = {"",
                               "hello",
                               "中文和 emoji \xF0\x9F\x98\x80",
                               std::string("a\0b", 3),
                               "\xFF\xFE",
                               "caf\xC3\xA9",
                               "caf\xE9",
                               "\xC0\x80",
                               "\xED\xA0\x80",
                               "line\r\nnext"};
  int index = 0;
  for (const std::string& text : texts) {
    for (const char type : {'\0', '\2', '\5'})
      save(directory / ("text-" + std::to_string(index++)), text + type);
  }
  save(directory / "nul", std::string("a\0b\0", 4));
}

// The clipboard routes in development mode (so that the login passes), from a loopback peer:
// the router target reads LAN mode, development mode and the peer from the input's end.
void write_http_router(const fs::path& directory) {
  const std::string host = "Host: 127.0.0.1:8787\r\nOrigin: http://127.0.0.1:8787\r\n";
  const std::string requests[] = {
      "GET /api/clipboard HTTP/1.1\r\n" + host + "\r\n",
      "HEAD /api/clipboard HTTP/1.1\r\n" + host + "\r\n",
      "PUT /api/clipboard HTTP/1.1\r\n" + host +
          "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\n中文",
      "PUT /api/clipboard HTTP/1.1\r\n" + host +
          "Content-Type: image/png\r\nContent-Length: 4\r\n\r\n\x89PNG",
  };
  const std::string loopback_dev_mode = {'\x01', '\x00', '\x00', '\x7F', '\x01', '\x00'};
  int index = 0;
  for (const std::string& request : requests)
    save(directory / ("clipboard-" + std::to_string(index++)), request + loopback_dev_mode);
}

// Scripts of choices: the targets read their steps from the end of the input, one byte each for
// a small choice, and texts from the front.
void write_scripts(const fs::path& directory, std::initializer_list<std::uint8_t> patterns) {
  int index = 0;
  for (const std::uint8_t pattern : patterns)
    save(directory / ("script-" + std::to_string(index++)), Bytes(240, pattern));
  std::mt19937 random(29);
  for (int i = 0; i < 8; ++i) {
    Bytes script(64 + 64 * static_cast<std::size_t>(i));
    for (auto& byte : script)
      byte = static_cast<std::uint8_t>(random());
    save(directory / ("random-" + std::to_string(i)), script);
  }
}

}  // namespace

void write_message_seeds(const fs::path& root) {
  write_update_manifest(root / "update_manifest");
  write_update_headers(root / "update_headers");
  write_clipboard_text(root / "clipboard_text");
  write_http_router(root / "http_router");
  // Pointer, button, scroll, key, text and control requests, and refusing injectors.
  write_scripts(root / "desktop_requests", {0x00, 0x01, 0x0B, 0x0C, 0x0D, 0x10, 0x19, 0x25});
  // Pings, control requests, frames, HEVC switches, bursts and the clock moving on.
  write_scripts(root / "viewer_session", {0x04, 0x05, 0x10, 0x11, 0x16, 0x17, 0x1B, 0x21});
}

}  // namespace orvo::fuzz::seeds
