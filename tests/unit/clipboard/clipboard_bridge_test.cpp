#include "clipboard/clipboard_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "clipboard/payload_rules.h"
#include "platform/fake_clipboard.h"
#include "platform/png_codec.h"

namespace orvo::clipboard {
namespace {

namespace png = platform::png;
using platform::clipboard::Bytes;
using platform::clipboard::Clipboard;
using platform::clipboard::FakeClipboard;
using platform::clipboard::ReadError;

constexpr char kParseFailure[] = "解析剪贴板 PNG 失败：";
constexpr char kTooManyPixels[] = "剪贴板图片像素数超过 1600 万";
constexpr char kNothingToRead[] = "Windows 剪贴板中没有可读取的文字或图片";

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// --- PNG files written by hand, so that huge pictures cost only their compressed size --------

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes)
    c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32_be(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed = bytes_of(type);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put_u32_be(out, crc32(typed));
}

// Deflate writes its bit fields from the least significant bit, Huffman codes from their first
// bit.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i)
      bit((value >> i) & 1);
  }
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i)
      bit((value >> i) & 1);
  }
  Bytes finish() {
    if (used_ > 0) out_.push_back(pending_);
    return std::move(out_);
  }

 private:
  void bit(std::uint32_t value) {
    pending_ |= static_cast<std::uint8_t>(value << used_);
    if (++used_ == 8) {
      out_.push_back(pending_);
      pending_ = 0;
      used_ = 0;
    }
  }
  Bytes out_;
  std::uint8_t pending_ = 0;
  int used_ = 0;
};

// A zlib stream of `size` zero bytes: one literal, then copies of 258 bytes at distance 1, in one
// block with the fixed codes (13 bits per 258 bytes).
Bytes zlib_zeros(std::uint64_t size) {
  Bytes out = {0x78, 0x01};
  BitWriter writer;
  writer.bits(1, 1);  // last block
  writer.bits(1, 2);  // fixed codes
  constexpr std::uint32_t kLiteralZero = 0x30;
  constexpr std::uint32_t kLength258 = 0xC5;
  std::uint64_t left = size;
  if (left > 0) {
    writer.code(kLiteralZero, 8);
    --left;
  }
  for (; left >= 258; left -= 258) {
    writer.code(kLength258, 8);
    writer.code(0, 5);  // distance 1
  }
  for (; left > 0; --left)
    writer.code(kLiteralZero, 8);
  writer.code(0, 7);  // end of block
  Bytes deflated = writer.finish();
  out.insert(out.end(), deflated.begin(), deflated.end());
  put_u32_be(out, static_cast<std::uint32_t>((size % 65521) << 16 | 1));  // Adler-32 of zeros
  return out;
}

// A zlib stream holding `data` in stored blocks, for image data with chosen sample values.
Bytes zlib_stored(const Bytes& data) {
  Bytes out = {0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t size = std::min<std::size_t>(data.size() - at, 65535);
    const bool last = at + size == data.size();
    out.push_back(last ? 1 : 0);
    out.insert(out.end(),
               {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                static_cast<std::uint8_t>(~size), static_cast<std::uint8_t>(~size >> 8)});
    out.insert(out.end(), data.begin() + at, data.begin() + at + size);
    at += size;
  } while (at < data.size());
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_u32_be(out, b << 16 | a);
  return out;
}

struct PngShape {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t bit_depth;
  std::uint8_t colour_type;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  Bytes palette = {};        // PLTE, for colour type 3
  Bytes transparency = {};   // tRNS, when not empty
};

int channels_of(std::uint8_t colour_type) {
  switch (colour_type) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    default:
      return 4;
  }
}

Bytes png_with_image_data(const PngShape& shape, const Bytes& image_data) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_u32_be(ihdr, shape.width);
  put_u32_be(ihdr, shape.height);
  ihdr.insert(ihdr.end(), {shape.bit_depth, shape.colour_type, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  if (!shape.palette.empty()) put_chunk(out, "PLTE", shape.palette);
  if (!shape.transparency.empty()) put_chunk(out, "tRNS", shape.transparency);
  put_chunk(out, "IDAT", image_data);
  put_chunk(out, "IEND", {});
  return out;
}

// Every row unfiltered and every sample zero: black (and transparent, with alpha).
Bytes zero_png(const PngShape& shape) {
  const std::uint64_t row_bits =
      std::uint64_t{shape.width} * channels_of(shape.colour_type) * shape.bit_depth;
  const std::uint64_t row_bytes = 1 + (row_bits + 7) / 8;
  return png_with_image_data(shape, zlib_zeros(row_bytes * shape.height));
}

// --- Pictures --------------------------------------------------------------------------------

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

Picture gradient(std::uint32_t width, std::uint32_t height) {
  Picture picture{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      picture.rgba.insert(picture.rgba.end(),
                          {static_cast<std::uint8_t>(x * 40), static_cast<std::uint8_t>(y * 70),
                           static_cast<std::uint8_t>(x * y), static_cast<std::uint8_t>(255 - x)});
    }
  }
  return picture;
}

// Noise in the top rows only: enough to make the file large, cheap to encode and decode.
Picture noisy_top(std::uint32_t width, std::uint32_t height, std::uint32_t noisy_rows) {
  Picture picture{width, height, Bytes(std::size_t{width} * height * 4)};
  std::mt19937 random(7);
  for (std::size_t i = 0; i < std::size_t{width} * noisy_rows * 4; i += 4) {
    const std::uint32_t word = random();
    std::memcpy(&picture.rgba[i], &word, 4);
  }
  return picture;
}

Picture opaque_black(std::uint32_t width, std::uint32_t height) {
  Picture picture{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    picture.rgba.insert(picture.rgba.end(), {0, 0, 0, 255});
  }
  return picture;
}

Bytes encode(const Picture& picture) {
  auto file = png::encode_rgba8(picture.width, picture.height, picture.rgba);
  EXPECT_TRUE(file.has_value()) << file.error();
  return file.value_or(Bytes{});
}

// Through the file's own layout, which the bridge does not use for desktop pictures.
Picture decode(const Bytes& file) {
  auto decoder = png::PngDecoder::open(file, {});
  if (!decoder) {
    ADD_FAILURE() << decoder.error();
    return {};
  }
  auto decoded = decoder->decode();
  if (!decoded) {
    ADD_FAILURE() << decoded.error();
    return {};
  }
  return {decoded->width, decoded->height, png::to_rgba8(*decoded)};
}

// A desktop clipboard offering a text and a picture at once, which the fake cannot hold.
class TextAndPictureClipboard final : public Clipboard {
 public:
  TextAndPictureClipboard(std::string text, Bytes png)
      : text_(std::move(text)), png_(std::move(png)) {}
  std::expected<void, std::string> write_text(std::string) override { return {}; }
  std::expected<void, std::string> write_picture(Bytes) override { return {}; }
  std::expected<std::string, ReadError> read_text() override { return text_; }
  std::expected<Bytes, ReadError> read_picture() override { return png_; }

 private:
  std::string text_;
  Bytes png_;
};

std::shared_ptr<Clipboard> holding(FakeClipboard::Content content) {
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->set_content(std::move(content));
  return clipboard;
}

std::shared_ptr<Clipboard> busy() {
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->set_busy(true);
  return clipboard;
}

std::shared_ptr<Clipboard> holding_both(std::string text, Bytes png) {
  return std::make_shared<TextAndPictureClipboard>(std::move(text), std::move(png));
}

// --- Writing ---------------------------------------------------------------------------------

TEST(ClipboardWrite, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::string type;
    Bytes payload;
    std::string error;             // the whole text, or its beginning when `detail` is set
    const char* detail = nullptr;  // a word the decoder's description must contain
  };
  const Case cases[] = {
      {"text with NUL", "text/plain", {'a', 0, 'b'}, "剪贴板文字不能包含空字符"},
      {"text not UTF-8", "text/plain", {0xC3, 0x28}, "剪贴板文字不是有效 UTF-8"},
      {"text over 1 MiB", "text/plain", Bytes(kClipboardTextLimit + 1, 'a'),
       "剪贴板文字不能超过 1 MiB"},
      {"PNG over 4 MiB", "image/png", Bytes(kClipboardPngLimit + 1, 0),
       "剪贴板 PNG 不能超过 4 MiB"},
      {"other type", "image/jpeg", {1}, "剪贴板只支持 text/plain 或 image/png"},
      {"RGB 4097x4096 passes the budget", "image/png", zero_png({4097, 4096, 8, 2}),
       kTooManyPixels},
      {"RGBA 4097x4096 breaks the budget", "image/png", zero_png({4097, 4096, 8, 6}), kParseFailure,
       "limit"},
      {"grey 8000x8000 passes the budget", "image/png", zero_png({8000, 8000, 8, 0}),
       kTooManyPixels},
      {"16-bit RGBA 4096x4096 breaks the budget", "image/png", zero_png({4096, 4096, 16, 6}),
       kParseFailure, "limit"},
      // Garbage image data: only the header can be what fails.
      {"16385 wide", "image/png", png_with_image_data({16385, 1, 8, 0}, {1, 2, 3}), kParseFailure,
       "width"},
      {"16385 high", "image/png", png_with_image_data({1, 16385, 8, 0}, {1, 2, 3}), kParseFailure,
       "height"},
      {"not a PNG", "image/png", bytes_of("GIF89a not a png"), kParseFailure, ""},
      {"empty PNG", "image/png", {}, kParseFailure, ""},
      {"truncated image data", "image/png", png_with_image_data({4, 4, 8, 6}, {0x78, 0x01, 0x00}),
       kParseFailure, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard clipboard;
    clipboard.set_content(std::string("before"));
    const auto written = write_clipboard(clipboard, c.type, c.payload);
    ASSERT_FALSE(written.has_value());
    if (c.detail) {
      EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
      const std::string description = written.error().substr(c.error.size());
      EXPECT_FALSE(description.empty());
      EXPECT_NE(description.find(c.detail), std::string::npos) << description;
    } else {
      EXPECT_EQ(written.error(), c.error);
    }
    EXPECT_EQ(clipboard.writes_attempted(), 0);
    EXPECT_EQ(std::get<std::string>(clipboard.content()), "before");
  }
}

TEST(ClipboardWrite, TextsArePlacedByteForByte) {
  for (const std::string text : {"", "hello", "剪贴板 ✓ 🙂\r\n"}) {
    SCOPED_TRACE(text);
    FakeClipboard clipboard;
    ASSERT_TRUE(write_clipboard(clipboard, "text/plain", bytes_of(text)).has_value());
    EXPECT_EQ(std::get<std::string>(clipboard.content()), text);
  }
}

TEST(ClipboardWrite, ComponentFailuresAreWorded) {
  struct Case {
    const char* name;
    std::string type;
    Bytes payload;
    std::string error;
  };
  const Case cases[] = {
      {"text", "text/plain", bytes_of("hi"), "写入 Windows 剪贴板失败：access denied"},
      {"picture", "image/png", encode(gradient(3, 2)),
       "写入 Windows 剪贴板图片失败：access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard clipboard;
    clipboard.set_write_failure("access denied");
    const auto written = write_clipboard(clipboard, c.type, c.payload);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(clipboard.writes_attempted(), 1);
  }
}

TEST(ClipboardWrite, UploadsReachTheDesktopAsPlainRgbaFiles) {
  struct Case {
    const char* name;
    Bytes upload;
    Picture expected;
  };
  const Picture picture = gradient(5, 3);
  const Case cases[] = {
      {"RGBA", encode(picture), picture},
      {"16-bit grey and alpha", zero_png({2, 2, 16, 4}), {2, 2, Bytes(16, 0)}},
      {"grey", zero_png({3, 1, 8, 0}), opaque_black(3, 1)},
      {"1-bit grey", zero_png({9, 1, 1, 0}), opaque_black(9, 1)},
      {"4-bit palette",
       zero_png({2, 1, 4, 3, {255, 0, 0, 0, 255, 0}}),
       {2, 1, {255, 0, 0, 255, 255, 0, 0, 255}}},
      {"palette with transparency",
       zero_png({2, 1, 8, 3, {255, 0, 0, 0, 255, 0}, {0x80}}),
       {2, 1, {255, 0, 0, 0x80, 255, 0, 0, 0x80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard clipboard;
    ASSERT_TRUE(write_clipboard(clipboard, "image/png", c.upload).has_value());
    const Bytes held = std::get<Bytes>(clipboard.content());
    ASSERT_GE(held.size(), 26u);
    EXPECT_EQ(held[24], 8);  // bit depth
    EXPECT_EQ(held[25], 6);  // RGBA
    EXPECT_EQ(held[28], 0);  // not interlaced
    const Picture placed = decode(held);
    EXPECT_EQ(placed.width, c.expected.width);
    EXPECT_EQ(placed.height, c.expected.height);
    EXPECT_EQ(placed.rgba, c.expected.rgba);
  }
}

TEST(ClipboardWrite, AWrittenPictureReadsBackWithTheSamePixels) {
  const Picture picture = gradient(7, 4);
  FakeClipboard clipboard;
  ASSERT_TRUE(write_clipboard(clipboard, "image/png", encode(picture)).has_value());
  const auto read = read_clipboard(clipboard);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->media_type, "image/png");
  const Picture back = decode(read->bytes);
  EXPECT_EQ(back.width, picture.width);
  EXPECT_EQ(back.height, picture.height);
  EXPECT_EQ(back.rgba, picture.rgba);
}

// --- Memory of a refused picture -------------------------------------------------------------

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Writing "5" sets the peak back to the present resident size, so the peak measures this test
// alone.
bool reset_peak() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return clear_refs.good();
}

// How much the peak (or, where it cannot be reset, the resident size) grew while `work` ran, in
// KiB.
template <class Work>
long growth_kib_while(Work&& work, const char* what) {
  const bool peak_reset = reset_peak();
  const long before = status_kib(peak_reset ? "VmHWM" : "VmRSS");
  work();
  const long after = status_kib(peak_reset ? "VmHWM" : "VmRSS");
  EXPECT_GE(before, 0);
  std::cout << what << " grew " << (peak_reset ? "the peak" : "the resident size") << " by "
            << after - before << " KiB\n";
  return after - before;
}

TEST(ClipboardWrite, ACompressedBombIsRefusedWithoutItsDecodedSize) {
  const Bytes bomb = zero_png({8000, 8000, 8, 0});
  ASSERT_LT(bomb.size(), kClipboardPngLimit);
  FakeClipboard clipboard;
  std::expected<void, std::string> written;
  const long grown =
      growth_kib_while([&] { written = write_clipboard(clipboard, "image/png", bomb); },
                       "refusing an upload of 64,000,000 decoded bytes");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kTooManyPixels);
  EXPECT_LT(grown, 16 * 1024);
}

// --- Reading ---------------------------------------------------------------------------------

TEST(ClipboardRead, ContentAndItsPrecedence) {
  struct Case {
    const char* name;
    std::shared_ptr<Clipboard> clipboard;
    std::string error;  // empty: a content is expected
    std::string media_type = {};
    Bytes text = {};
    std::optional<Picture> picture = {};
  };
  const Picture picture = gradient(4, 3);
  const Bytes picture_file = encode(picture);
  const std::string over_limit(kClipboardTextLimit + 1, 'x');
  const Case cases[] = {
      {"text", holding(std::string("你好")), "", "text/plain", bytes_of("你好")},
      {"text at the limit", holding(std::string(kClipboardTextLimit, 'y')), "", "text/plain",
       Bytes(kClipboardTextLimit, 'y')},
      {"long text beats a picture", holding_both(over_limit, picture_file),
       "剪贴板文字不能超过 1 MiB"},
      {"text with NUL", holding(std::string("a\0b", 3)), "剪贴板文字不能包含空字符"},
      {"text not UTF-8", holding(std::string("\xC3(")), "剪贴板文字不是有效 UTF-8"},
      {"empty text gives way to a picture",
       holding_both("", picture_file),
       "",
       "image/png",
       {},
       picture},
      {"picture", holding(picture_file), "", "image/png", {}, picture},
      {"empty text alone", holding(std::string()), kNothingToRead},
      {"empty", holding(FakeClipboard::Empty{}), kNothingToRead},
      {"other formats only", holding(FakeClipboard::OtherFormats{}), kNothingToRead},
      {"busy", busy(), kNothingToRead},
      {"picture not a PNG", holding(bytes_of("BM not a png")), kNothingToRead},
      {"picture with broken data", holding(png_with_image_data({4, 4, 8, 6}, {1, 2, 3})),
       kNothingToRead},
      {"picture of width 0", holding(png_with_image_data({0, 1, 8, 6}, {1, 2, 3})), kNothingToRead},
      {"picture at the pixel cap with a large file", holding(encode(noisy_top(4096, 4096, 320))),
       "剪贴板 PNG 不能超过 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_clipboard(*c.clipboard);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->media_type, c.media_type);
    if (!c.picture) {
      EXPECT_EQ(read->bytes, c.text);
      continue;
    }
    const Picture got = decode(read->bytes);
    EXPECT_EQ(got.width, c.picture->width);
    EXPECT_EQ(got.height, c.picture->height);
    EXPECT_EQ(got.rgba, c.picture->rgba);
  }
}

// A small file that declares a picture over the pixel cap: decoding it to find out would cost
// 256,000,000 bytes of RGBA.
TEST(ClipboardRead, ACompressedBombIsRefusedWithoutItsDecodedSize) {
  FakeClipboard clipboard;
  clipboard.set_content(zero_png({8000, 8000, 8, 0}));
  std::expected<ClipboardContent, std::string> read;
  const long grown = growth_kib_while([&] { read = read_clipboard(clipboard); },
                                      "refusing a desktop picture of 64,000,000 pixels");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), kTooManyPixels);
  EXPECT_LT(grown, 16 * 1024);
}

// What another program copied is refused only by the read's own size tests, judged on the
// header; the upload's limits on sides and decoded size play no part.
TEST(ClipboardRead, PictureSizesAroundEachLimit) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // empty: the picture comes back
    std::array<std::uint8_t, 4> pixel = {0, 0, 0, 255};
  };
  const Bytes garbage = {1, 2, 3};
  const Case cases[] = {
      {"16384 wide", zero_png({16384, 1, 8, 0}), ""},
      {"16385 wide", zero_png({16385, 1, 8, 0}), ""},
      {"16385 wide, RGBA", zero_png({16385, 1, 8, 6}), "", {0, 0, 0, 0}},
      {"16385 high", zero_png({1, 16385, 8, 0}), ""},
      {"the pixel cap in one row", zero_png({16'777'216, 1, 8, 0}), ""},
      {"one pixel over the cap in one row", zero_png({16'777'217, 1, 8, 0}), kTooManyPixels},
      {"4096 x 4096 RGBA", zero_png({4096, 4096, 8, 6}), "", {0, 0, 0, 0}},
      {"4096 x 4096 16-bit RGBA, 128 MiB in its own layout",
       zero_png({4096, 4096, 16, 6}),
       "",
       {0, 0, 0, 0}},
      {"4097 x 4096 RGB", zero_png({4097, 4096, 8, 2}), kTooManyPixels},
      {"4096 x 4097 RGBA", zero_png({4096, 4097, 8, 6}), kTooManyPixels},
      {"4097 x 4097 RGB", zero_png({4097, 4097, 8, 2}), kTooManyPixels},
      {"4097 x 4097 RGBA", zero_png({4097, 4097, 8, 6}), kTooManyPixels},
      {"65536 x 65536, 16-bit RGBA", png_with_image_data({65536, 65536, 16, 6}, garbage),
       kTooManyPixels},
      {"the longest row the decoder reads, 16-bit RGBA",
       png_with_image_data({536'870'911, png::kMaxSide, 16, 6}, garbage), kTooManyPixels},
      // A row longer than a decoder can address is no readable picture at all.
      {"the largest sides, 16-bit RGBA",
       png_with_image_data({png::kMaxSide, png::kMaxSide, 16, 6}, garbage), kNothingToRead},
      // The size tests come before any image data is looked at.
      {"4097 x 4097 with broken data", png_with_image_data({4097, 4097, 8, 6}, garbage),
       kTooManyPixels},
      {"16385 x 1 with broken data", png_with_image_data({16385, 1, 8, 0}, garbage),
       kNothingToRead},
  };
  // A failed case ends only its own check, so that the table reports every case.
  const auto check = [](const Case& c) {
    FakeClipboard clipboard;
    clipboard.set_content(c.file);
    const auto read = read_clipboard(clipboard);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      return;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->media_type, "image/png");
    EXPECT_LE(read->bytes.size(), kClipboardPngLimit);
    const Picture got = decode(read->bytes);
    const png::PngHeader sent = png::PngDecoder::open(c.file, {}).value().header();
    EXPECT_EQ(got.width, sent.width);
    EXPECT_EQ(got.height, sent.height);
    ASSERT_EQ(got.rgba.size(), std::size_t{sent.width} * sent.height * 4);
    bool uniform = true;
    for (std::size_t i = 0; uniform && i < got.rgba.size(); i += 4)
      uniform = std::equal(c.pixel.begin(), c.pixel.end(), got.rgba.begin() + i);
    EXPECT_TRUE(uniform);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// One unfiltered row of image data per entry of `rows`.
Bytes png_with_rows(const PngShape& shape, std::initializer_list<Bytes> rows) {
  Bytes data;
  for (const Bytes& row : rows) {
    data.push_back(0);
    data.insert(data.end(), row.begin(), row.end());
  }
  return png_with_image_data(shape, zlib_stored(data));
}

// Desktop pictures are decoded straight to RGBA, uploads through their own layout: both must
// give the same pixels.
TEST(ClipboardRead, EveryLayoutBecomesTheSameRgbaAsAnUpload) {
  struct Case {
    const char* name;
    Bytes file;
    Bytes rgba;
  };
  const Case cases[] = {
      {"8-bit grey",
       png_with_rows({2, 1, 8, 0}, {{10, 200}}),
       {10, 10, 10, 255, 200, 200, 200, 255}},
      {"1-bit grey",
       png_with_rows({9, 1, 1, 0}, {{0b1010'0000, 0b1000'0000}}),
       {255, 255, 255, 255, 0, 0,   0, 255, 255, 255, 255, 255, 0, 0,   0,   255, 0,   0,
        0,   255, 0,   0,   0, 255, 0, 0,   0,   255, 0,   0,   0, 255, 255, 255, 255, 255}},
      {"16-bit grey",
       png_with_rows({2, 1, 16, 0}, {{0xAB, 0xCD, 0x12, 0x34}}),
       {0xAB, 0xAB, 0xAB, 255, 0x12, 0x12, 0x12, 255}},
      {"grey and alpha",
       png_with_rows({1, 2, 8, 4}, {{7, 9}, {200, 0}}),
       {7, 7, 7, 9, 200, 200, 200, 0}},
      {"16-bit grey and alpha",
       png_with_rows({1, 1, 16, 4}, {{0xFE, 0x01, 0x7F, 0xFF}}),
       {0xFE, 0xFE, 0xFE, 0x7F}},
      {"RGB", png_with_rows({1, 1, 8, 2}, {{1, 2, 3}}), {1, 2, 3, 255}},
      {"RGB with a colour key, which stays opaque",
       png_with_image_data({1, 1, 8, 2, {}, {0, 1, 0, 2, 0, 3}}, zlib_stored({0, 1, 2, 3})),
       {1, 2, 3, 255}},
      {"16-bit RGB",
       png_with_rows({1, 1, 16, 2}, {{0x12, 0x34, 0xFF, 0x00, 0x00, 0xFF}}),
       {0x12, 0xFF, 0x00, 255}},
      {"RGBA", png_with_rows({1, 1, 8, 6}, {{1, 2, 3, 4}}), {1, 2, 3, 4}},
      {"16-bit RGBA",
       png_with_rows({1, 1, 16, 6}, {{0x12, 0x34, 0xFF, 0x00, 0x00, 0xFF, 0x80, 0x01}}),
       {0x12, 0xFF, 0x00, 0x80}},
      {"2-bit palette with transparency",
       png_with_image_data({3, 1, 2, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255}, {0x80}},
                           zlib_stored({0, 0b0001'1000})),
       {255, 0, 0, 0x80, 0, 255, 0, 255, 0, 0, 255, 255}},
      {"8-bit palette",
       png_with_rows({2, 1, 8, 3, {9, 8, 7, 6, 5, 4}}, {{1, 0}}),
       {6, 5, 4, 255, 9, 8, 7, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard desktop;
    desktop.set_content(c.file);
    const auto read = read_clipboard(desktop);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(decode(read->bytes).rgba, c.rgba);

    FakeClipboard uploaded;
    ASSERT_TRUE(write_clipboard(uploaded, "image/png", c.file).has_value());
    EXPECT_EQ(decode(std::get<Bytes>(uploaded.content())).rgba, c.rgba);
  }
}

// --- Conversion to RGBA ----------------------------------------------------------------------

Bytes host_order_16(std::initializer_list<std::uint16_t> samples) {
  Bytes out;
  for (std::uint16_t sample : samples) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&sample);
    out.insert(out.end(), raw, raw + 2);
  }
  return out;
}

TEST(PngConversion, EveryLayoutBecomesEightBitRgba) {
  struct Case {
    const char* name;
    png::DecodedPicture decoded;
    Bytes rgba;
  };
  const Case cases[] = {
      {"grey", {2, 1, {1, 1}, {10, 200}}, {10, 10, 10, 255, 200, 200, 200, 255}},
      {"grey and alpha", {1, 1, {2, 1}, {7, 9}}, {7, 7, 7, 9}},
      {"RGB", {1, 1, {3, 1}, {1, 2, 3}}, {1, 2, 3, 255}},
      {"RGBA", {1, 1, {4, 1}, {1, 2, 3, 4}}, {1, 2, 3, 4}},
      {"16-bit grey", {1, 1, {1, 2}, host_order_16({0xABCD})}, {0xAB, 0xAB, 0xAB, 255}},
      {"16-bit RGBA",
       {1, 1, {4, 2}, host_order_16({0x1234, 0xFF00, 0x00FF, 0x8001})},
       {0x12, 0xFF, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(png::to_rgba8(c.decoded), c.rgba);
  }
}

}  // namespace
}  // namespace orvo::clipboard
