// Reading ISO base media boxes and video packets in tests: a box walker that parses a buffer
// into a tree (type, offset, size, payload, children), big-endian field readers, path lookup
// ("moof/traf/trun"), and a splitter of video packets into header length, header text and body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing::mp4 {

using ByteSpan = std::span<const std::uint8_t>;

struct Box {
  std::string type;
  // Of the first size byte, counted from the start of the buffer given to parse_boxes.
  std::size_t offset = 0;
  // The whole box, header included.
  std::uint64_t size = 0;
  // 8, or 16 for a box with a 64-bit size.
  std::size_t header_size = 8;
  // Everything after the header (for a full box, the version and flags word comes first).
  ByteSpan payload;
  // Parsed for container boxes and for the sample-description boxes (stsd, dref, hvc1, ...).
  std::vector<Box> children;

  // Full-box fields: the top 8 bits and the low 24 bits of the payload's first word.
  std::uint8_t version() const;
  std::uint32_t flags() const;
  // The payload after the version and flags word.
  ByteSpan full_box_body() const;

  // The first descendant along `path` ("traf/trun"), or nullptr.
  const Box* find(std::string_view path) const;
};

// Parses consecutive boxes that fill `data` exactly; the error names the first malformed box.
std::expected<std::vector<Box>, std::string> parse_boxes(ByteSpan data);

// The first box along `path` ("moov/trak/tkhd"), or nullptr; every match of it.
const Box* find_box(std::span<const Box> boxes, std::string_view path);
std::vector<const Box*> find_boxes(std::span<const Box> boxes, std::string_view path);

// The box types of a list, in order: {"ftyp", "moov"}.
std::vector<std::string> box_types(std::span<const Box> boxes);

// Big-endian fields at an offset; out-of-range reads throw std::out_of_range.
std::uint16_t read_u16(ByteSpan data, std::size_t offset);
std::uint32_t read_u24(ByteSpan data, std::size_t offset);
std::uint32_t read_u32(ByteSpan data, std::size_t offset);
std::uint64_t read_u64(ByteSpan data, std::size_t offset);

// Reads fields one after another; a read past the end throws std::out_of_range.
class FieldReader {
 public:
  explicit FieldReader(ByteSpan data) : data_(data) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u24();
  std::uint32_t u32();
  std::uint64_t u64();
  ByteSpan bytes(std::size_t count);
  std::string text(std::size_t count);
  // True when every byte of the next `count` is zero.
  bool zeros(std::size_t count);

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return data_.size() - position_; }

 private:
  ByteSpan data_;
  std::size_t position_ = 0;
};

// A video packet: u32 header length, the JSON header, the body (boxes).
struct VideoPacketParts {
  std::uint32_t header_length = 0;
  std::string header;
  ByteSpan body;
};
std::expected<VideoPacketParts, std::string> split_video_packet(ByteSpan packet);

}  // namespace orvo::testing::mp4
