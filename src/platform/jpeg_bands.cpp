#include "platform/jpeg_bands.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvo::platform::jpeg_bands {
namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kDri = 0xDD;
constexpr std::uint8_t kSof0 = 0xC0;
constexpr std::uint8_t kRst0 = 0xD0;
// The SOF segment's frame height, from its marker on: FF C0, length (2), precision (1).
constexpr std::size_t kSofHeightOffset = 5;

using Bytes = std::span<const std::uint8_t>;
using Failure = std::unexpected<std::string>;

std::uint32_t ceil_div(std::uint32_t value, std::uint32_t divisor) {
  return value / divisor + (value % divisor != 0);
}

std::uint16_t read_u16(Bytes bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put_u16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

bool is_other_sof(std::uint8_t marker) {
  // SOF1..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
  return marker > kSof0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_standalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= kRst0 && marker <= kEoi);
}

// Where a band's parts lie in its bytes.
struct Band {
  std::size_t sof_at = 0;   // the SOF0 marker
  std::size_t sos_at = 0;   // the SOS marker
  std::size_t data_at = 0;  // the first entropy-coded byte, after the SOS segment
  std::size_t eoi_at = 0;   // the EOI marker that ends the data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  McuSize mcu;
};

struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t components = 0;
  McuSize mcu;
};

std::expected<Frame, std::string> read_frame(Bytes segment) {
  // FF C0, length, precision, height, width, component count, then 3 bytes a component.
  if (segment.size() < 10) return Failure("SOF segment too short");
  Frame frame;
  frame.height = read_u16(segment, 5);
  frame.width = read_u16(segment, 7);
  frame.components = segment[9];
  if (frame.components == 0 || segment.size() != 10 + 3 * std::size_t{frame.components})
    return Failure("SOF segment length does not match its components");
  if (frame.width == 0 || frame.height == 0) return Failure("SOF segment declares no pixels");
  std::uint32_t h_max = 1, v_max = 1;
  for (std::size_t c = 0; c < frame.components; ++c) {
    const std::uint8_t factors = segment[10 + 3 * c + 1];
    const std::uint32_t h = factors >> 4, v = factors & 0x0F;
    if (h < 1 || h > 4 || v < 1 || v > 4) return Failure("SOF segment has a bad sampling factor");
    h_max = std::max(h_max, h);
    v_max = std::max(v_max, v);
  }
  // A scan of one component is not interleaved: its MCU is one block whatever its factors.
  if (frame.components > 1) frame.mcu = {8 * h_max, 8 * v_max};
  return frame;
}

// The first marker at or after `at` that is not a stuffed byte (FF 00), or none.
std::optional<std::size_t> next_marker(Bytes bytes, std::size_t at) {
  while (at < bytes.size()) {
    const auto* found = static_cast<const std::uint8_t*>(
        std::memchr(bytes.data() + at, kMarker, bytes.size() - at));
    if (!found) return std::nullopt;
    const std::size_t position = static_cast<std::size_t>(found - bytes.data());
    if (position + 1 >= bytes.size()) return std::nullopt;
    if (bytes[position + 1] != 0x00) return position;
    at = position + 2;
  }
  return std::nullopt;
}

// Walks the segments by their lengths up to the SOS, then the entropy-coded data to its EOI.
std::expected<Band, std::string> parse_band(Bytes bytes) {
  if (bytes.size() < 4 || bytes[0] != kMarker || bytes[1] != kSoi)
    return Failure("band does not start with SOI");
  Band band;
  std::optional<Frame> frame;
  std::size_t at = 2;
  while (true) {
    if (at + 4 > bytes.size()) return Failure("band ends inside its headers");
    if (bytes[at] != kMarker) return Failure("band headers hold a byte that is no marker");
    const std::uint8_t marker = bytes[at + 1];
    if (is_standalone(marker) || marker == kMarker)
      return Failure("band headers hold a marker without a segment");
    const std::size_t length = read_u16(bytes, at + 2);
    if (length < 2 || at + 2 + length > bytes.size())
      return Failure("band segment runs past the band's end");
    const Bytes segment = bytes.subspan(at, 2 + length);
    if (marker == kSof0) {
      if (frame) return Failure("band has two SOF segments");
      auto read = read_frame(segment);
      if (!read) return std::unexpected(read.error());
      frame = *read;
      band.sof_at = at;
    } else if (is_other_sof(marker)) {
      return Failure("band is not a baseline JPEG");
    } else if (marker == kDri) {
      return Failure("band has a restart interval of its own");
    } else if (marker == kSos) {
      if (!frame) return Failure("band has an SOS before its SOF");
      if (length < 3 || segment[4] != frame->components)
        return Failure("band's scan does not hold every component");
      band.sos_at = at;
      band.data_at = at + 2 + length;
      break;
    }
    at += 2 + length;
  }
  const std::optional<std::size_t> end = next_marker(bytes, band.data_at);
  if (!end) return Failure("band's entropy-coded data has no EOI");
  if (bytes[*end + 1] != kEoi) return Failure("band's entropy-coded data holds a marker");
  if (*end + 2 != bytes.size()) return Failure("band has bytes after its EOI");
  band.eoi_at = *end;
  band.width = frame->width;
  band.height = frame->height;
  band.mcu = frame->mcu;
  return band;
}

// Every band's headers, SOI to the end of the SOS segment, must be the first band's: the same
// tables, sampling and width. Only the frame height may differ.
bool same_headers(Bytes first, const Band& first_band, Bytes other, const Band& other_band) {
  if (first_band.data_at != other_band.data_at || first_band.sof_at != other_band.sof_at)
    return false;
  const std::size_t height_at = first_band.sof_at + kSofHeightOffset;
  return std::equal(first.begin(), first.begin() + height_at, other.begin()) &&
         std::equal(first.begin() + height_at + 2, first.begin() + first_band.data_at,
                    other.begin() + height_at + 2);
}

struct Layout {
  std::uint32_t total_height = 0;
  std::uint32_t interval = 0;
  std::size_t size = 0;  // bytes of the joined picture
};

std::expected<Layout, std::string> check_layout(
    std::span<const std::span<const std::uint8_t>> bands, const std::vector<Band>& parsed) {
  const Band& first = parsed.front();
  Layout layout;
  std::uint64_t total_height = 0;
  // Headers once, a 6-byte DRI, every band's data with a 2-byte marker after it.
  std::size_t size = first.data_at + 6;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Band& band = parsed[i];
    if (i > 0 && !same_headers(bands[0], first, bands[i], band))
      return Failure("band " + std::to_string(i) + " has headers unlike the first band's");
    const bool last = i + 1 == parsed.size();
    if (!last && band.height != first.height)
      return Failure("band " + std::to_string(i) + " is not as tall as the first band");
    if (last && band.height > first.height)
      return Failure("the last band is taller than the first");
    total_height += band.height;
    size += band.eoi_at - band.data_at + 2;
  }
  if (first.height % first.mcu.height != 0)
    return Failure("the first band is not a whole number of MCU rows");
  if (total_height > 65535) return Failure("the bands are taller than a JPEG frame can be");
  const std::uint64_t interval =
      std::uint64_t{ceil_div(first.width, first.mcu.width)} * (first.height / first.mcu.height);
  if (interval > kMaxRestartInterval)
    return Failure("a band holds more MCUs than a restart interval can");
  layout.total_height = static_cast<std::uint32_t>(total_height);
  layout.interval = static_cast<std::uint32_t>(interval);
  layout.size = size;
  return layout;
}

void append(std::vector<std::uint8_t>& out, Bytes bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_joined(std::span<const std::span<const std::uint8_t>> bands,
                  const std::vector<Band>& parsed, const Layout& layout,
                  std::vector<std::uint8_t>& out) {
  const Bytes first = bands[0];
  const Band& head = parsed.front();
  out.reserve(out.size() + layout.size);
  const std::size_t headers_at = out.size();
  append(out, first.first(head.sos_at));
  put_u16(out.data() + headers_at + head.sof_at + kSofHeightOffset, layout.total_height);
  const std::uint8_t dri[6] = {kMarker,
                               kDri,
                               0x00,
                               0x04,
                               static_cast<std::uint8_t>(layout.interval >> 8),
                               static_cast<std::uint8_t>(layout.interval)};
  append(out, dri);
  append(out, first.subspan(head.sos_at, head.data_at - head.sos_at));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Band& band = parsed[i];
    if (i > 0) {
      out.push_back(kMarker);
      out.push_back(static_cast<std::uint8_t>(kRst0 + (i - 1) % 8));
    }
    append(out, bands[i].subspan(band.data_at, band.eoi_at - band.data_at));
  }
  out.push_back(kMarker);
  out.push_back(kEoi);
}

}  // namespace

BandPlan plan_bands(std::uint32_t width, std::uint32_t height, McuSize mcu,
                    std::uint32_t wanted_bands) {
  const std::uint32_t mcu_rows = ceil_div(height, mcu.height);
  if (wanted_bands <= 1 || mcu_rows <= 1) return {height, 1};
  const std::uint32_t mcus_per_row = std::max(1u, ceil_div(width, mcu.width));
  const std::uint32_t most_mcu_rows = std::max(1u, kMaxRestartInterval / mcus_per_row);
  const std::uint32_t mcu_rows_per_band = std::min(ceil_div(mcu_rows, wanted_bands), most_mcu_rows);
  const std::uint32_t rows_per_band = mcu_rows_per_band * mcu.height;
  const std::uint32_t bands = band_count(height, rows_per_band);
  if (bands <= 1) return {height, 1};
  return {rows_per_band, bands};
}

std::uint32_t band_count(std::uint32_t height, std::uint32_t rows_per_band) {
  return ceil_div(height, rows_per_band);
}

std::expected<void, std::string> join_bands(std::span<const std::span<const std::uint8_t>> bands,
                                            std::vector<std::uint8_t>& out) {
  if (bands.empty()) return Failure("no bands to join");
  std::vector<Band> parsed;
  parsed.reserve(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    auto band = parse_band(bands[i]);
    if (!band) return Failure("band " + std::to_string(i) + ": " + band.error());
    parsed.push_back(*band);
  }
  if (bands.size() == 1) {
    append(out, bands[0]);
    return {};
  }
  const auto layout = check_layout(bands, parsed);
  if (!layout) return std::unexpected(layout.error());
  write_joined(bands, parsed, *layout, out);
  return {};
}

}  // namespace orvo::platform::jpeg_bands
