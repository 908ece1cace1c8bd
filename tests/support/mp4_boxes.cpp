#include "support/mp4_boxes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvo::testing::mp4 {
namespace {

// Boxes whose payload holds further boxes, and where those begin in the payload: after the
// full-box word and entry count (dref, stsd) or after the visual sample entry fields.
struct ContainerType {
  std::string_view type;
  std::size_t children_at;
};
constexpr std::array<ContainerType, 17> kContainers = {{
    {"moov", 0},
    {"trak", 0},
    {"mdia", 0},
    {"minf", 0},
    {"dinf", 0},
    {"stbl", 0},
    {"mvex", 0},
    {"moof", 0},
    {"traf", 0},
    {"edts", 0},
    {"mfra", 0},
    {"udta", 0},
    {"dref", 8},
    {"stsd", 8},
    {"hvc1", 78},
    {"hev1", 78},
    {"avc1", 78},
}};

std::optional<std::size_t> children_offset(std::string_view type) {
  for (const ContainerType& container : kContainers) {
    if (container.type == type) return container.children_at;
  }
  return std::nullopt;
}

void check_range(ByteSpan data, std::size_t offset, std::size_t count) {
  if (offset > data.size() || count > data.size() - offset)
    throw std::out_of_range("read past the end of the data");
}

std::uint64_t read_be(ByteSpan data, std::size_t offset, std::size_t count) {
  check_range(data, offset, count);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i)
    value = value << 8 | data[offset + i];
  return value;
}

std::expected<std::vector<Box>, std::string> parse_range(ByteSpan data, std::size_t base);

std::expected<Box, std::string> parse_one(ByteSpan data, std::size_t at, std::size_t base) {
  const std::size_t left = data.size() - at;
  if (left < 8)
    return std::unexpected("truncated box header at offset " + std::to_string(base + at));
  Box box;
  box.offset = base + at;
  box.type.assign(reinterpret_cast<const char*>(data.data() + at + 4), 4);
  box.size = read_be(data, at, 4);
  if (box.size == 1) {
    if (left < 16) return std::unexpected("truncated 64-bit size of " + box.type);
    box.size = read_be(data, at + 8, 8);
    box.header_size = 16;
  } else if (box.size == 0) {
    box.size = left;  // runs to the end of its parent
  }
  if (box.size < box.header_size || box.size > left)
    return std::unexpected("box " + box.type + " at offset " + std::to_string(box.offset) +
                           " has size " + std::to_string(box.size) + " but " +
                           std::to_string(left) + " bytes are left");
  box.payload = data.subspan(at + box.header_size, box.size - box.header_size);
  if (auto children_at = children_offset(box.type)) {
    if (*children_at > box.payload.size())
      return std::unexpected("box " + box.type + " is too short for its fields");
    auto children =
        parse_range(box.payload.subspan(*children_at), box.offset + box.header_size + *children_at);
    if (!children) return std::unexpected(std::move(children.error()));
    box.children = std::move(*children);
  }
  return box;
}

std::expected<std::vector<Box>, std::string> parse_range(ByteSpan data, std::size_t base) {
  std::vector<Box> boxes;
  std::size_t at = 0;
  while (at < data.size()) {
    auto box = parse_one(data, at, base);
    if (!box) return std::unexpected(std::move(box.error()));
    at += static_cast<std::size_t>(box->size);
    boxes.push_back(std::move(*box));
  }
  return boxes;
}

void collect(std::span<const Box> boxes, std::string_view path, std::vector<const Box*>& out) {
  const std::size_t slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  for (const Box& box : boxes) {
    if (box.type != head) continue;
    if (slash == std::string_view::npos) {
      out.push_back(&box);
    } else {
      collect(box.children, path.substr(slash + 1), out);
    }
  }
}

}  // namespace

std::uint8_t Box::version() const {
  return static_cast<std::uint8_t>(read_be(payload, 0, 1));
}

std::uint32_t Box::flags() const {
  return static_cast<std::uint32_t>(read_be(payload, 1, 3));
}

ByteSpan Box::full_box_body() const {
  check_range(payload, 0, 4);
  return payload.subspan(4);
}

const Box* Box::find(std::string_view path) const {
  return find_box(children, path);
}

std::expected<std::vector<Box>, std::string> parse_boxes(ByteSpan data) {
  return parse_range(data, 0);
}

const Box* find_box(std::span<const Box> boxes, std::string_view path) {
  std::vector<const Box*> matches = find_boxes(boxes, path);
  return matches.empty() ? nullptr : matches.front();
}

std::vector<const Box*> find_boxes(std::span<const Box> boxes, std::string_view path) {
  std::vector<const Box*> matches;
  collect(boxes, path, matches);
  return matches;
}

std::vector<std::string> box_types(std::span<const Box> boxes) {
  std::vector<std::string> types;
  for (const Box& box : boxes)
    types.push_back(box.type);
  return types;
}

std::uint16_t read_u16(ByteSpan data, std::size_t offset) {
  return static_cast<std::uint16_t>(read_be(data, offset, 2));
}

std::uint32_t read_u24(ByteSpan data, std::size_t offset) {
  return static_cast<std::uint32_t>(read_be(data, offset, 3));
}

std::uint32_t read_u32(ByteSpan data, std::size_t offset) {
  return static_cast<std::uint32_t>(read_be(data, offset, 4));
}

std::uint64_t read_u64(ByteSpan data, std::size_t offset) {
  return read_be(data, offset, 8);
}

std::uint8_t FieldReader::u8() {
  return static_cast<std::uint8_t>(read_be(data_, std::exchange(position_, position_ + 1), 1));
}

std::uint16_t FieldReader::u16() {
  return static_cast<std::uint16_t>(read_be(data_, std::exchange(position_, position_ + 2), 2));
}

std::uint32_t FieldReader::u24() {
  return static_cast<std::uint32_t>(read_be(data_, std::exchange(position_, position_ + 3), 3));
}

std::uint32_t FieldReader::u32() {
  return static_cast<std::uint32_t>(read_be(data_, std::exchange(position_, position_ + 4), 4));
}

std::uint64_t FieldReader::u64() {
  return read_be(data_, std::exchange(position_, position_ + 8), 8);
}

ByteSpan FieldReader::bytes(std::size_t count) {
  check_range(data_, position_, count);
  return data_.subspan(std::exchange(position_, position_ + count), count);
}

std::string FieldReader::text(std::size_t count) {
  const ByteSpan raw = bytes(count);
  return std::string(raw.begin(), raw.end());
}

bool FieldReader::zeros(std::size_t count) {
  const ByteSpan raw = bytes(count);
  return std::all_of(raw.begin(), raw.end(), [](std::uint8_t byte) { return byte == 0; });
}

std::expected<VideoPacketParts, std::string> split_video_packet(ByteSpan packet) {
  if (packet.size() < 4) return std::unexpected("packet shorter than its header length");
  VideoPacketParts parts;
  parts.header_length = read_u32(packet, 0);
  if (parts.header_length > packet.size() - 4)
    return std::unexpected("header length " + std::to_string(parts.header_length) +
                           " exceeds the packet");
  const ByteSpan header = packet.subspan(4, parts.header_length);
  parts.header.assign(header.begin(), header.end());
  parts.body = packet.subspan(4 + parts.header_length);
  return parts;
}

}  // namespace orvo::testing::mp4
