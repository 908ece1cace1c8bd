// Small valid PNG files of every colour type and bit depth the format allows, plain and Adam7
// interlaced, palettes with and without tRNS and the grey and truecolour tRNS forms, written by
// a tiny encoder of our own (filter type 0, zlib) so that no file needs to be kept in the tree.
#include <zlib.h>

#include <array>
#include <string>

#include "seeds/seeds.h"

namespace orvo::fuzz::seeds {
namespace {

struct Form {
  std::uint8_t colour_type;
  std::uint8_t depth;
};

constexpr std::array<Form, 15> kForms = {{{0, 1},
                                          {0, 2},
                                          {0, 4},
                                          {0, 8},
                                          {0, 16},
                                          {2, 8},
                                          {2, 16},
                                          {3, 1},
                                          {3, 2},
                                          {3, 4},
                                          {3, 8},
                                          {4, 8},
                                          {4, 16},
                                          {6, 8},
                                          {6, 16}}};

std::size_t channels_of(std::uint8_t colour_type) {
  switch (colour_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// One sample of the picture: a pattern that differs in every pixel and channel.
std::uint32_t sample(std::uint32_t x, std::uint32_t y, std::size_t channel, std::uint8_t depth) {
  const std::uint32_t max = (1u << depth) - 1;
  return (x * 7 + y * 13 + static_cast<std::uint32_t>(channel) * 29 + x * y) % (max + 1);
}

// The filtered rows of the pixels (x0 + i*dx, y0 + j*dy) of a pass: filter type 0, then the
// samples packed big-endian from the most significant bit.
void append_pass(Bytes& raw, const Form& form, std::uint32_t width, std::uint32_t height,
                 std::uint32_t x0, std::uint32_t y0, std::uint32_t dx, std::uint32_t dy) {
  const std::size_t channels = channels_of(form.colour_type);
  for (std::uint32_t y = y0; y < height; y += dy) {
    if (x0 >= width) return;
    raw.push_back(0);
    std::uint32_t bits = 0;
    std::uint32_t filled = 0;
    for (std::uint32_t x = x0; x < width; x += dx) {
      for (std::size_t c = 0; c < channels; ++c) {
        const std::uint32_t value = sample(x, y, c, form.depth);
        if (form.depth == 16) {
          raw.push_back(static_cast<std::uint8_t>(value >> 8));
          raw.push_back(static_cast<std::uint8_t>(value));
          continue;
        }
        bits = (bits << form.depth) | value;
        filled += form.depth;
        if (filled == 8) {
          raw.push_back(static_cast<std::uint8_t>(bits));
          bits = 0;
          filled = 0;
        }
      }
    }
    if (filled > 0) raw.push_back(static_cast<std::uint8_t>(bits << (8 - filled)));
  }
}

Bytes image_data(const Form& form, std::uint32_t width, std::uint32_t height, bool interlaced) {
  Bytes raw;
  if (!interlaced) {
    append_pass(raw, form, width, height, 0, 0, 1, 1);
  } else {
    struct Pass {
      std::uint32_t x0, y0, dx, dy;
    };
    constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const Pass& pass : kAdam7)
      append_pass(raw, form, width, height, pass.x0, pass.y0, pass.dx, pass.dy);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(size);
  return packed;
}

Bytes png_file(const Form& form, std::uint32_t width, std::uint32_t height, bool interlaced,
               bool transparency) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {form.depth, form.colour_type, 0, 0,
                               static_cast<std::uint8_t>(interlaced ? 1 : 0)});
  put_chunk(out, "IHDR", header);
  const std::uint32_t entries = 1u << form.depth;
  if (form.colour_type == 3) {
    Bytes palette;
    for (std::uint32_t i = 0; i < entries; ++i)
      palette.insert(palette.end(),
                     {static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 91),
                      static_cast<std::uint8_t>(255 - i)});
    put_chunk(out, "PLTE", palette);
  }
  if (transparency) {
    Bytes trns;
    if (form.colour_type == 3) {
      for (std::uint32_t i = 0; i < entries / 2 + 1; ++i)
        trns.push_back(static_cast<std::uint8_t>(i * 53));
    } else {
      const std::size_t samples = form.colour_type == 2 ? 3 : 1;
      for (std::size_t i = 0; i < samples; ++i)
        trns.insert(trns.end(),
                    {0, static_cast<std::uint8_t>(1 % (1u << std::min<int>(form.depth, 8)))});
    }
    put_chunk(out, "tRNS", trns);
  }
  put_chunk(out, "IDAT", image_data(form, width, height, interlaced));
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace

void write_png_seeds(const std::filesystem::path& directory) {
  for (const Form& form : kForms) {
    for (const bool interlaced : {false, true}) {
      const bool can_be_transparent =
          form.colour_type == 0 || form.colour_type == 2 || form.colour_type == 3;
      for (const bool transparency : {false, true}) {
        if (transparency && !can_be_transparent) continue;
        const std::string name = "type" + std::to_string(form.colour_type) + "-depth" +
                                 std::to_string(form.depth) + (interlaced ? "-adam7" : "") +
                                 (transparency ? "-trns" : "");
        // The target's first byte says whether it repairs chunk CRCs after a mutation.
        Bytes seed = {0x01};
        const Bytes file = png_file(form, 5, 3, interlaced, transparency);
        seed.insert(seed.end(), file.begin(), file.end());
        save(directory / name, seed);
        if (form.depth == 8 && !transparency) {
          Bytes wide = {0x01};
          const Bytes larger = png_file(form, 33, 17, interlaced, false);
          wide.insert(wide.end(), larger.begin(), larger.end());
          save(directory / (name + "-33x17"), wide);
        }
      }
    }
  }
}

}  // namespace orvo::fuzz::seeds
