// Any bytes, offered as the desktop's picture and as an upload. Every refusal must be one of the
// bridge's own texts, and a picture that comes through must be a clean RGBA file with the very
// pixels the input holds, the same in both directions.
// The input's first byte is a flag: when its low bit is set, every chunk's CRC is written anew
// before the file is offered, so that a mutation inside a chunk reaches the decoder past the
// CRC check (the seeds, valid files of every colour type and bit depth, set it).
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_bridge.h"
#include "clipboard/payload_rules.h"
#include "platform/fake_clipboard.h"
#include "platform/png_codec.h"
#include "support/fuzz_check.h"

using namespace orvo;
namespace png = platform::png;
using platform::clipboard::Bytes;
using platform::clipboard::FakeClipboard;

namespace {

constexpr png::DecodeLimits kLimits{clipboard::kClipboardPngMaxSide,
                                    clipboard::kClipboardPngMaxSide,
                                    clipboard::kClipboardPngDecodeBudget};

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Pixels&) const = default;
};

// A file the bridge handed on must decode, as 8-bit RGBA, without trouble.
Pixels decode_clean(const Bytes& file) {
  fuzz::check(file.size() > 26 && file[24] == 8 && file[25] == 6, "not an 8-bit RGBA file");
  // A picture read from the desktop may be wider than an upload may be; the pixel cap bounds it.
  auto decoder = png::PngDecoder::open(file, {});
  if (!decoder) fuzz::fail("a file the bridge made does not open", decoder.error());
  auto decoded = decoder->decode();
  if (!decoded) fuzz::fail("a file the bridge made does not decode", decoded.error());
  return {decoded->width, decoded->height, png::to_rgba8(*decoded)};
}

bool within_upload_limits(const Bytes& file) {
  return png::PngDecoder::open(file, kLimits).has_value();
}

bool one_of(const std::string& text, std::initializer_list<std::string_view> texts) {
  return std::ranges::find(texts, text) != texts.end();
}

std::optional<Pixels> read_as_desktop_picture(const Bytes& file) {
  FakeClipboard desktop;
  desktop.set_content(file);
  const auto read = clipboard::read_clipboard(desktop);
  if (!read) {
    fuzz::check(one_of(read.error(), {"Windows 剪贴板中没有可读取的文字或图片",
                                      "剪贴板图片像素数超过 1600 万", "剪贴板 PNG 不能超过 4 MiB"}),
                "an unexpected read failure", read.error());
    return std::nullopt;
  }
  fuzz::check(read->media_type == "image/png", "a picture read as another type");
  fuzz::check(read->bytes.size() <= clipboard::kClipboardPngLimit, "a read PNG over the limit");
  return decode_clean(read->bytes);
}

std::optional<Pixels> write_as_upload(const Bytes& file) {
  FakeClipboard desktop;
  const auto written = clipboard::write_clipboard(desktop, "image/png", file);
  if (!written) {
    const std::string& text = written.error();
    fuzz::check(text.starts_with("解析剪贴板 PNG 失败：") ||
                    one_of(text, {"剪贴板图片像素数超过 1600 万", "剪贴板 PNG 不能超过 4 MiB"}),
                "an unexpected write failure", text);
    return std::nullopt;
  }
  return decode_clean(std::get<Bytes>(desktop.content()));
}

// Files that declare more pixels than this, up to the read cap, are not offered: each of the
// passes below (two decodes, an encode and a check decode in each direction) costs their decoded
// size, up to 64 MiB, yet they take the paths small pictures take, since the size tests read the
// header alone and libspng is not instrumented here. Files above the read cap are still offered,
// for their header to be refused.
constexpr std::uint64_t kLargestOfferedPixels = 65'536;

std::uint32_t big_endian_u32(const Bytes& file, std::size_t at) {
  return (std::uint32_t{file[at]} << 24) | (std::uint32_t{file[at + 1]} << 16) |
         (std::uint32_t{file[at + 2]} << 8) | file[at + 3];
}

bool large_within_read_cap(const Bytes& file) {
  constexpr std::string_view kIhdr = "IHDR";
  if (file.size() < 24 || !std::equal(kIhdr.begin(), kIhdr.end(), file.begin() + 12)) return false;
  const std::uint64_t pixels = std::uint64_t{big_endian_u32(file, 16)} * big_endian_u32(file, 20);
  return pixels > kLargestOfferedPixels && pixels <= clipboard::kClipboardMaxPixels;
}

// Rewrites the CRC of every whole chunk after the signature; a cut last chunk stays as it is.
void repair_chunk_crcs(Bytes& file) {
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::uint32_t length = big_endian_u32(file, at);
    if (length > file.size() - at - 12) return;
    const std::size_t crc_at = at + 8 + length;
    const auto crc = static_cast<std::uint32_t>(crc32(0, file.data() + at + 4, length + 4));
    for (int i = 0; i < 4; ++i)
      file[crc_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at = crc_at + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes file(data + 1, data + size);
  if ((data[0] & 1) != 0) repair_chunk_crcs(file);
  if (large_within_read_cap(file)) return 0;
  const auto read = read_as_desktop_picture(file);
  if (file.size() > clipboard::kClipboardPngLimit) return 0;
  const auto written = write_as_upload(file);
  // A read applies only the pixel cap, an upload also the decoder's limits on sides and decoded
  // size, so a file read from the desktop is taken as an upload when it keeps those too (the
  // reverse need not hold: a read also limits the clean file's size).
  if (read && within_upload_limits(file)) {
    fuzz::check(written.has_value(), "a picture read from the desktop is refused as an upload");
  }
  if (read && written) fuzz::check(*read == *written, "the two directions give different pixels");
  return 0;
}
