#include "platform/gpu.h"

#include "platform/bt709.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvo::platform::gpu {
namespace {

// The largest 2-D texture side Direct3D 11 accepts; it also keeps every size computation in
// 32 bits.
constexpr std::uint32_t kMaxTextureSide = 16384;
constexpr std::uint32_t kPitchAlignment = 256;
// D3D11_MAP_FLAG_DO_NOT_WAIT, the only flag Map accepts.
constexpr std::uint32_t kMapFlagDoNotWait = 0x100000;

std::unexpected<ErrorCode> invalid_argument() {
  return std::unexpected(error_codes::invalid_argument);
}

bool is_known(PixelFormat format) {
  return format == PixelFormat::bgra8 || format == PixelFormat::nv12;
}

std::uint32_t bytes_per_pixel(PixelFormat format) {
  return format == PixelFormat::nv12 ? 1 : 4;
}

std::uint32_t rows_of(const TextureDesc& desc) {
  return desc.format == PixelFormat::nv12 ? desc.height + desc.height / 2 : desc.height;
}

std::uint32_t row_bytes(const TextureDesc& desc) {
  return desc.width * bytes_per_pixel(desc.format);
}

bool is_valid(const TextureDesc& desc) {
  if (desc.width == 0 || desc.height == 0) return false;
  if (desc.width > kMaxTextureSide || desc.height > kMaxTextureSide) return false;
  if (!is_known(desc.format)) return false;
  if (desc.format == PixelFormat::nv12 && (desc.width % 2 != 0 || desc.height % 2 != 0)) {
    return false;
  }
  if (desc.mip_levels != 1 || desc.array_size != 1) return false;
  if (desc.sample_count != 1 || desc.sample_quality != 0) return false;
  switch (desc.usage) {
    case Usage::default_usage:
      return desc.cpu_access_flags == 0;
    case Usage::staging:
      return desc.bind_flags == 0 && desc.cpu_access_flags != 0;
  }
  return false;
}

bool matches(const Fault& fault, Call call, std::optional<PixelFormat> format,
             std::optional<Usage> usage) {
  if (fault.call != call) return false;
  if (fault.format && fault.format != format) return false;
  if (fault.usage && fault.usage != usage) return false;
  return true;
}

// The failure a fault makes of a call that hands out no object, whatever its kind.
std::optional<ErrorCode> failure_of(FaultInjector& faults, Call call,
                                    std::optional<PixelFormat> format = std::nullopt,
                                    std::optional<Usage> usage = std::nullopt) {
  if (auto fault = faults.next(call, format, usage)) return fault->code;
  return std::nullopt;
}

// Consults the faults for a call that hands out an object, then makes the object.
template <class T, class Make>
Result<std::shared_ptr<T>> hand_out(FaultInjector& faults, Call call,
                                    std::optional<PixelFormat> format, std::optional<Usage> usage,
                                    Make make) {
  if (auto fault = faults.next(call, format, usage)) {
    if (fault->kind == Fault::Kind::no_object) return std::shared_ptr<T>{};
    return std::unexpected(fault->code);
  }
  return make();
}

// ---------------------------------------------------------------------------------------------
// Conversion. Bilinear scaling samples at pixel centres with 8-bit weights, one pass per axis,
// each rounded back to 8 bits per channel.

struct Surface {
  std::uint8_t* data;
  std::uint32_t pitch;
  std::uint32_t width;
  std::uint32_t height;

  std::uint8_t* row(std::uint32_t y) const { return data + static_cast<std::size_t>(y) * pitch; }
};

// For every destination index of one axis: the two source taps and the weight (of 256) of the
// second.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  std::vector<std::uint32_t> weight;
  bool identity;

  Taps(std::uint32_t source, std::uint32_t destination)
      : first(destination),
        second(destination),
        weight(destination),
        identity(source == destination) {
    for (std::uint32_t i = 0; i < destination; ++i) {
      // ((i + 0.5) * source / destination - 0.5) * 256
      const std::int64_t numerator =
          (static_cast<std::int64_t>(2 * i + 1) * source - destination) * 128;
      const std::int64_t position = std::max<std::int64_t>(0, numerator / destination);
      std::uint32_t index = static_cast<std::uint32_t>(position >> 8);
      std::uint32_t fraction = static_cast<std::uint32_t>(position & 0xFF);
      if (index >= source - 1) {
        index = source - 1;
        fraction = 0;
      }
      first[i] = index;
      second[i] = fraction != 0 ? index + 1 : index;
      weight[i] = fraction;
    }
  }
};

std::uint32_t load_pixel(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

void store_pixel(std::uint8_t* p, std::uint32_t value) {
  std::memcpy(p, &value, sizeof value);
}

// (a * (256 - weight) + b * weight + 128) / 256 on every byte of a word, the bytes taken
// alternately into 16-bit lanes: the sums stay below 65536, so lanes never carry into each other.
template <class Word>
Word lerp_bytes(Word a, Word b, Word weight) {
  constexpr Word kLanes = static_cast<Word>(0x00FF00FF00FF00FFull);
  constexpr Word kHalf = static_cast<Word>(0x0080008000800080ull);
  const Word keep = 256 - weight;
  const Word even = (((a & kLanes) * keep + (b & kLanes) * weight + kHalf) >> 8) & kLanes;
  const Word odd = (((a >> 8) & kLanes) * keep + ((b >> 8) & kLanes) * weight + kHalf) & ~kLanes;
  return even | odd;
}

void blend_vertically(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t weight,
                      std::size_t bytes, std::uint8_t* out) {
  const std::uint16_t keep = static_cast<std::uint16_t>(256 - weight);
  const std::uint16_t take = static_cast<std::uint16_t>(weight);
  std::size_t i = 0;
  // Fixed-size blocks in local arrays: no aliasing and a known trip count, so the compiler
  // vectorises the inner loop.
  constexpr std::size_t kBlock = 16;
  for (; i + kBlock <= bytes; i += kBlock) {
    std::uint8_t a[kBlock], b[kBlock], blended[kBlock];
    std::memcpy(a, top + i, kBlock);
    std::memcpy(b, bottom + i, kBlock);
    for (std::size_t k = 0; k < kBlock; ++k) {
      blended[k] = static_cast<std::uint8_t>((a[k] * keep + b[k] * take + 128) >> 8);
    }
    std::memcpy(out + i, blended, kBlock);
  }
  for (; i < bytes; i += 4) {
    store_pixel(out + i, lerp_bytes(load_pixel(top + i), load_pixel(bottom + i), weight));
  }
}

void blend_horizontally(const std::uint8_t* source, const Taps& columns, std::uint8_t* out) {
  const std::size_t count = columns.first.size();
  const std::uint32_t* first = columns.first.data();
  const std::uint32_t* second = columns.second.data();
  const std::uint32_t* weight = columns.weight.data();
  for (std::size_t x = 0; x < count; ++x) {
    store_pixel(out + x * 4, lerp_bytes(load_pixel(source + first[x] * 4),
                                        load_pixel(source + second[x] * 4), weight[x]));
  }
}

// Produces destination-sized BGRA rows from a source of another size, blending the two source
// rows first (a streaming pass) and then across the row (a gathering one). Each task owns one;
// it has two slots of scratch rows so that two rows can be alive at once.
class RowScaler {
 public:
  RowScaler(const Surface& source, const Taps& columns, const Taps& rows)
      : source_(source), columns_(columns), rows_(rows) {
    for (Slot& slot : slots_) {
      slot.vertical.resize(static_cast<std::size_t>(source.width) * 4);
      if (!columns.identity) slot.horizontal.resize(columns.first.size() * 4);
    }
  }

  // Destination row `y`, in the slot's scratch or, where nothing blends, in the source.
  const std::uint8_t* row(std::uint32_t y, int slot_index) {
    Slot& slot = slots_[slot_index];
    const std::uint8_t* rows_blended = source_.row(rows_.first[y]);
    if (rows_.weight[y] != 0) {
      blend_vertically(rows_blended, source_.row(rows_.second[y]), rows_.weight[y],
                       slot.vertical.size(), slot.vertical.data());
      rows_blended = slot.vertical.data();
    }
    if (columns_.identity) return rows_blended;
    blend_horizontally(rows_blended, columns_, slot.horizontal.data());
    return slot.horizontal.data();
  }

 private:
  struct Slot {
    std::vector<std::uint8_t> vertical;
    std::vector<std::uint8_t> horizontal;
  };
  const Surface& source_;
  const Taps& columns_;
  const Taps& rows_;
  Slot slots_[2];
};

// Two BGRA rows to NV12 with the encoder's own BT.709 block arithmetic, so that both
// conversion paths give the same picture.
void bgra_rows_to_nv12(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                       std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv) {
  bt709::rows_to_nv12(top, bottom, width, y_top, y_bottom, uv);
}

constexpr std::size_t kRowsPerTask = 16;

void convert_to_nv12(const Surface& source, const Surface& luma_plane) {
  const std::uint32_t width = luma_plane.width;
  const std::uint32_t pairs = luma_plane.height / 2;
  // The UV rows follow the Y rows with the same pitch.
  const auto chroma_row = [&](std::uint32_t pair) {
    return luma_plane.row(luma_plane.height + pair);
  };
  const tbb::blocked_range<std::uint32_t> all_pairs(0, pairs, kRowsPerTask / 2);

  if (source.width == width && source.height == luma_plane.height) {
    tbb::parallel_for(all_pairs, [&](const tbb::blocked_range<std::uint32_t>& range) {
      for (std::uint32_t pair = range.begin(); pair != range.end(); ++pair) {
        bgra_rows_to_nv12(source.row(2 * pair), source.row(2 * pair + 1), width,
                          luma_plane.row(2 * pair), luma_plane.row(2 * pair + 1), chroma_row(pair));
      }
    });
    return;
  }

  const Taps columns(source.width, width);
  const Taps rows(source.height, luma_plane.height);
  tbb::parallel_for(all_pairs, [&](const tbb::blocked_range<std::uint32_t>& range) {
    RowScaler scaler(source, columns, rows);
    for (std::uint32_t pair = range.begin(); pair != range.end(); ++pair) {
      bgra_rows_to_nv12(scaler.row(2 * pair, 0), scaler.row(2 * pair + 1, 1), width,
                        luma_plane.row(2 * pair), luma_plane.row(2 * pair + 1), chroma_row(pair));
    }
  });
}

void convert_to_bgra(const Surface& source, const Surface& destination) {
  const tbb::blocked_range<std::uint32_t> all_rows(0, destination.height, kRowsPerTask);
  const std::size_t bytes = static_cast<std::size_t>(destination.width) * 4;
  if (source.width == destination.width && source.height == destination.height) {
    tbb::parallel_for(all_rows, [&](const tbb::blocked_range<std::uint32_t>& range) {
      for (std::uint32_t y = range.begin(); y != range.end(); ++y) {
        std::memcpy(destination.row(y), source.row(y), bytes);
      }
    });
    return;
  }

  const Taps columns(source.width, destination.width);
  const Taps rows(source.height, destination.height);
  tbb::parallel_for(all_rows, [&](const tbb::blocked_range<std::uint32_t>& range) {
    RowScaler scaler(source, columns, rows);
    for (std::uint32_t y = range.begin(); y != range.end(); ++y) {
      std::memcpy(destination.row(y), scaler.row(y, 0), bytes);
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Texture2D::Texture2D(const TextureDesc& desc, std::uint8_t* data, std::uint32_t row_pitch,
                     std::shared_ptr<void> keep_alive)
    : desc_(desc), data_(data), row_pitch_(row_pitch), keep_alive_(std::move(keep_alive)) {}

std::shared_ptr<Texture2D> Texture2D::allocate(const TextureDesc& desc) {
  if (!is_valid(desc)) return nullptr;
  const std::uint32_t pitch =
      (row_bytes(desc) + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  auto storage = std::make_shared<std::uint8_t[]>(static_cast<std::size_t>(pitch) * rows_of(desc));
  std::uint8_t* data = storage.get();
  return std::shared_ptr<Texture2D>(new Texture2D(desc, data, pitch, std::move(storage)));
}

std::shared_ptr<Texture2D> Texture2D::wrap(const TextureDesc& desc, std::uint8_t* data,
                                           std::uint32_t row_pitch,
                                           std::shared_ptr<void> keep_alive) {
  if (!is_valid(desc) || data == nullptr || row_pitch < row_bytes(desc)) return nullptr;
  return std::shared_ptr<Texture2D>(new Texture2D(desc, data, row_pitch, std::move(keep_alive)));
}

std::uint32_t Texture2D::storage_rows() const {
  return rows_of(desc_);
}

// ---------------------------------------------------------------------------------------------

FaultInjector::FaultInjector(FaultPlan plan)
    : plan_(std::move(plan)), matches_(plan_.faults.size(), 0) {}

// matches_[i] counts the matching calls that succeeded while fault i waited; once it fires it
// holds skip + 1, which retires a fault that fires once.
std::optional<Fault> FaultInjector::next(Call call, std::optional<PixelFormat> format,
                                         std::optional<Usage> usage) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < plan_.faults.size(); ++i) {
    const Fault& fault = plan_.faults[i];
    if (!matches(fault, call, format, usage)) continue;
    const bool ready = matches_[i] == fault.skip || (matches_[i] > fault.skip && fault.repeat);
    if (!ready) continue;
    matches_[i] = fault.skip + 1;
    return fault;
  }
  for (std::size_t i = 0; i < plan_.faults.size(); ++i) {
    const Fault& fault = plan_.faults[i];
    if (matches(fault, call, format, usage) && matches_[i] < fault.skip) ++matches_[i];
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

VideoProcessorEnumerator::VideoProcessorEnumerator(ContentDesc desc,
                                                   std::shared_ptr<FaultInjector> faults)
    : desc_(desc), faults_(std::move(faults)) {}

Result<std::uint32_t> VideoProcessorEnumerator::check_video_processor_format(PixelFormat format) {
  if (auto fault = faults_->next(Call::check_video_processor_format, format)) {
    if (fault->kind == Fault::Kind::format_flags) return fault->flags;
    return std::unexpected(fault->code);
  }
  if (!is_known(format)) return 0u;
  return kFormatSupportInput | kFormatSupportOutput;
}

Result<std::shared_ptr<VideoProcessorEnumerator>> VideoDevice::create_video_processor_enumerator(
    const ContentDesc& desc) {
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 ||
      desc.output_height == 0) {
    return invalid_argument();
  }
  return hand_out<VideoProcessorEnumerator>(
      *faults_, Call::create_video_processor_enumerator, std::nullopt, std::nullopt,
      [&] { return std::make_shared<VideoProcessorEnumerator>(desc, faults_); });
}

Result<std::shared_ptr<VideoProcessor>> VideoDevice::create_video_processor(
    VideoProcessorEnumerator& enumerator, std::uint32_t rate_conversion_index) {
  // The stand-in offers one rate conversion capability, as most drivers do.
  if (rate_conversion_index != 0) return invalid_argument();
  return hand_out<VideoProcessor>(
      *faults_, Call::create_video_processor, std::nullopt, std::nullopt,
      [&] { return std::make_shared<VideoProcessor>(enumerator.content()); });
}

Result<std::shared_ptr<OutputView>> VideoDevice::create_output_view(
    const std::shared_ptr<Texture2D>& texture, VideoProcessorEnumerator&,
    const OutputViewDesc& desc) {
  if (!texture || desc.mip_slice != 0) return invalid_argument();
  const TextureDesc& texture_desc = texture->desc();
  if (!is_known(texture_desc.format) || (texture_desc.bind_flags & kBindRenderTarget) == 0) {
    return invalid_argument();
  }
  return hand_out<OutputView>(*faults_, Call::create_output_view, texture_desc.format,
                              texture_desc.usage,
                              [&] { return std::make_shared<OutputView>(texture); });
}

Result<std::shared_ptr<InputView>> VideoDevice::create_input_view(
    const std::shared_ptr<Texture2D>& texture, VideoProcessorEnumerator&,
    const InputViewDesc& desc) {
  if (!texture || desc.mip_slice != 0 || desc.array_slice != 0) return invalid_argument();
  const TextureDesc& texture_desc = texture->desc();
  if (texture_desc.format != PixelFormat::bgra8 || texture_desc.usage == Usage::staging) {
    return invalid_argument();
  }
  return hand_out<InputView>(*faults_, Call::create_input_view, texture_desc.format,
                             texture_desc.usage,
                             [&] { return std::make_shared<InputView>(texture); });
}

// ---------------------------------------------------------------------------------------------

void VideoContext::set_stream_frame_format(VideoProcessor& processor, std::uint32_t stream_index,
                                           FrameFormat format) {
  if (stream_index == 0) processor.stream_frame_format = format;
}

Result<void> VideoContext::video_processor_blt(VideoProcessor&, OutputView& output, std::uint32_t,
                                               std::span<const StreamDesc> streams) {
  const StreamDesc* stream = nullptr;
  for (const StreamDesc& candidate : streams) {
    if (!candidate.enable) continue;
    // One input stream is all this processor composes, and it keeps no reference frames.
    if (stream != nullptr || candidate.input_surface == nullptr || candidate.past_frames != 0 ||
        candidate.future_frames != 0) {
      return invalid_argument();
    }
    stream = &candidate;
  }
  if (stream == nullptr) return invalid_argument();
  const Texture2D& in = stream->input_surface->texture();
  Texture2D& out = output.texture();
  if (&in == &out) return invalid_argument();
  if (auto code = failure_of(*faults_, Call::video_processor_blt)) return std::unexpected(*code);

  const Surface source{in.data_, in.row_pitch_, in.desc_.width, in.desc_.height};
  const Surface destination{out.data_, out.row_pitch_, out.desc_.width, out.desc_.height};
  if (out.desc_.format == PixelFormat::nv12) {
    convert_to_nv12(source, destination);
  } else {
    convert_to_bgra(source, destination);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<VideoContext>> DeviceContext::query_video_context() {
  return hand_out<VideoContext>(*faults_, Call::query_video_context, std::nullopt, std::nullopt,
                                [&] { return std::make_shared<VideoContext>(faults_); });
}

// Like Direct3D, a copy between textures of different sizes or formats is dropped.
void DeviceContext::copy_resource(Texture2D& destination, const Texture2D& source) {
  const TextureDesc& to = destination.desc_;
  const TextureDesc& from = source.desc_;
  if (&destination == &source || to.width != from.width || to.height != from.height ||
      to.format != from.format) {
    return;
  }
  const std::size_t bytes = row_bytes(to);
  for (std::uint32_t row = 0; row < destination.storage_rows(); ++row) {
    std::memcpy(destination.data_ + static_cast<std::size_t>(row) * destination.row_pitch_,
                source.data_ + static_cast<std::size_t>(row) * source.row_pitch_, bytes);
  }
}

Result<MappedSubresource> DeviceContext::map(Texture2D& texture, std::uint32_t subresource,
                                             MapType type, std::uint32_t flags) {
  std::uint32_t needed = 0;
  switch (type) {
    case MapType::read:
      needed = kCpuAccessRead;
      break;
    case MapType::write:
      needed = kCpuAccessWrite;
      break;
    case MapType::read_write:
      needed = kCpuAccessRead | kCpuAccessWrite;
      break;
    default:
      return invalid_argument();
  }
  const TextureDesc& desc = texture.desc_;
  if (desc.usage != Usage::staging || (desc.cpu_access_flags & needed) != needed ||
      subresource != 0 || texture.mapped_ || (flags & ~kMapFlagDoNotWait) != 0) {
    return invalid_argument();
  }
  if (auto code = failure_of(*faults_, Call::map, desc.format, desc.usage)) {
    return std::unexpected(*code);
  }
  texture.mapped_ = true;
  return MappedSubresource{texture.data_, texture.row_pitch_,
                           texture.row_pitch_ * texture.storage_rows()};
}

void DeviceContext::unmap(Texture2D& texture, std::uint32_t subresource) {
  if (subresource == 0) texture.mapped_ = false;
}

// ---------------------------------------------------------------------------------------------

Device::Device(FaultPlan plan)
    : faults_(std::make_shared<FaultInjector>(std::move(plan))), context_(faults_) {}

Result<std::shared_ptr<VideoDevice>> Device::query_video_device() {
  return hand_out<VideoDevice>(*faults_, Call::query_video_device, std::nullopt, std::nullopt,
                               [&] { return std::make_shared<VideoDevice>(faults_); });
}

Result<std::shared_ptr<Texture2D>> Device::create_texture2d(const TextureDesc& desc) {
  if (!is_valid(desc)) return invalid_argument();
  return hand_out<Texture2D>(*faults_, Call::create_texture2d, desc.format, desc.usage,
                             [&] { return Texture2D::allocate(desc); });
}

}  // namespace orvo::platform::gpu
