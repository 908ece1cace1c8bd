#include "platform/media_encoder_standin.h"

#include <malloc.h>
#include <x265.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/thread_name.h"

namespace orvo::platform::media {
namespace {

// Media Foundation codes that only the stand-in hands out.
constexpr ErrorCode kUnexpected{0x8000FFFF};                // E_UNEXPECTED
constexpr ErrorCode kBufferTooSmall{0xC00D36B1};            // MF_E_BUFFERTOOSMALL
constexpr ErrorCode kInvalidStreamNumber{0xC00D36B3};       // MF_E_INVALIDSTREAMNUMBER
constexpr ErrorCode kInvalidType{0xC00D36BD};               // MF_E_INVALIDTYPE
constexpr ErrorCode kNoSampleTimestamp{0xC00D36C8};         // MF_E_NO_SAMPLE_TIMESTAMP
constexpr ErrorCode kPropertyVariantTypeWrong{0xC00D6D67};  // MF_E_TRANSFORM_PROPERTY_...
constexpr ErrorCode kAsyncLocked{0xC00D6D77};               // MF_E_TRANSFORM_ASYNC_LOCKED

constexpr std::uint32_t kSetTypeTestOnly = 0x1;  // MFT_SET_TYPE_TEST_ONLY
constexpr std::uint32_t kMaxFrameSide = 8192;
constexpr std::uint32_t kMaxBufferSide = 16384;
constexpr std::uint32_t kPitchAlignment = 256;
constexpr std::int64_t kHundredNanosecondsPerSecond = 10'000'000;

std::unexpected<ErrorCode> fail(ErrorCode code) {
  return std::unexpected(code);
}

// ---------------------------------------------------------------------------------------------
// Attribute stores.

using AttributeValue = std::variant<std::uint32_t, std::uint64_t, MediaGuid>;

template <class Interface>
class AttributeStore : public Interface {
 public:
  Result<std::uint32_t> get_uint32(Attribute key) const override { return get<std::uint32_t>(key); }
  Result<std::uint64_t> get_uint64(Attribute key) const override { return get<std::uint64_t>(key); }
  Result<MediaGuid> get_guid(Attribute key) const override { return get<MediaGuid>(key); }
  Result<void> set_uint32(Attribute key, std::uint32_t value) override { return set(key, value); }
  Result<void> set_uint64(Attribute key, std::uint64_t value) override { return set(key, value); }
  Result<void> set_guid(Attribute key, MediaGuid value) override { return set(key, value); }

 private:
  template <class T>
  Result<T> get(Attribute key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return fail(codes::attribute_not_found);
    if (const T* value = std::get_if<T>(&found->second)) return *value;
    return fail(kInvalidType);
  }

  Result<void> set(Attribute key, AttributeValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(key, value);
    return {};
  }

  mutable std::mutex mutex_;
  std::unordered_map<Attribute, AttributeValue> values_;
};

class StandinMediaType final : public AttributeStore<MediaType> {};

std::shared_ptr<MediaType> video_type(MediaGuid subtype) {
  auto type = std::make_shared<StandinMediaType>();
  (void)type->set_guid(Attribute::major_type, MediaGuid::video);
  (void)type->set_guid(Attribute::subtype, subtype);
  return type;
}

// ---------------------------------------------------------------------------------------------
// Buffers and samples.

class MemoryBuffer final : public MediaBuffer {
 public:
  explicit MemoryBuffer(std::uint32_t max_length) : bytes_(max_length) {}

  Result<std::span<std::uint8_t>> lock() override {
    std::lock_guard lock(mutex_);
    ++locks_;
    return std::span<std::uint8_t>(bytes_);
  }
  Result<void> unlock() override {
    std::lock_guard lock(mutex_);
    if (locks_ == 0) return fail(codes::invalid_request);
    --locks_;
    return {};
  }
  std::uint32_t current_length() const override {
    std::lock_guard lock(mutex_);
    return current_length_;
  }
  Result<void> set_current_length(std::uint32_t length) override {
    std::lock_guard lock(mutex_);
    if (length > bytes_.size()) return fail(error_codes::invalid_argument);
    current_length_ = length;
    return {};
  }
  std::shared_ptr<Buffer2D> as_2d() override { return nullptr; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t current_length_ = 0;
  std::uint32_t locks_ = 0;
};

// Picture memory for NV12 buffers, kept for the next buffer of the same size: an encoder asks
// for one buffer per frame, and fresh memory would be faulted in page by page every time. The
// bytes are not cleared; whoever fills a picture writes all of it.
class PictureMemoryPool;

class PictureMemory {
 public:
  PictureMemory(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size,
                std::weak_ptr<PictureMemoryPool> pool)
      : bytes_(std::move(bytes)), size_(size), pool_(std::move(pool)) {}
  PictureMemory(PictureMemory&&) noexcept = default;
  PictureMemory& operator=(PictureMemory&&) = delete;
  ~PictureMemory();

  std::uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
  std::weak_ptr<PictureMemoryPool> pool_;
};

class PictureMemoryPool : public std::enable_shared_from_this<PictureMemoryPool> {
 public:
  // Enough for the picture being filled, the samples inside an encoder and one on its way.
  static constexpr std::size_t kKept = 4;

  std::uint32_t reuses() const { return reuses_.load(); }

  PictureMemory take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      const auto found = std::find_if(free_.begin(), free_.end(),
                                      [&](const Entry& entry) { return entry.size == size; });
      if (found != free_.end()) {
        auto bytes = std::move(found->bytes);
        free_.erase(found);
        reuses_.fetch_add(1);
        return PictureMemory(std::move(bytes), size, weak_from_this());
      }
    }
    return PictureMemory(std::make_unique_for_overwrite<std::uint8_t[]>(size), size,
                         weak_from_this());
  }

  // Lets go of the kept memory, once no encoder is left to ask for it.
  void release_kept() {
    std::vector<Entry> kept;
    std::lock_guard lock(mutex_);
    kept.swap(free_);
  }

  // Keeps the newest few; a change of picture size soon pushes the old size out.
  void give_back(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (free_.size() == kKept) free_.erase(free_.begin());
    free_.push_back(Entry{std::move(bytes), size});
  }

 private:
  struct Entry {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
  };
  std::atomic<std::uint32_t> reuses_{0};
  std::mutex mutex_;
  std::vector<Entry> free_;
};

PictureMemory::~PictureMemory() {
  if (!bytes_) return;
  if (auto pool = pool_.lock()) pool->give_back(std::move(bytes_), size_);
}

// An NV12 picture with rows padded to the pitch: height Y rows, then height / 2 CbCr rows. Its
// linear view (lock) is the picture without padding, as a contiguous copy when the pitch is
// wider than a row; unlock writes the copy back.
class Nv12Buffer final : public MediaBuffer,
                         public Buffer2D,
                         public std::enable_shared_from_this<Nv12Buffer> {
 public:
  Nv12Buffer(PictureMemoryPool& pool, std::uint32_t width, std::uint32_t height,
             bool reports_narrow_pitch)
      : width_(width),
        height_(height),
        reports_narrow_pitch_(reports_narrow_pitch),
        pitch_((width + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment),
        storage_(pool.take(static_cast<std::size_t>(pitch_) * rows())) {}

  Result<std::span<std::uint8_t>> lock() override {
    std::lock_guard lock(mutex_);
    if (locks_2d_ > 0) return fail(codes::invalid_request);
    if (linear_locks_++ == 0 && pitch_ != width_) {
      linear_.resize(contiguous_size());
      for (std::uint32_t row = 0; row < rows(); ++row) {
        std::memcpy(linear_.data() + static_cast<std::size_t>(row) * width_, row_start(row),
                    width_);
      }
    }
    if (pitch_ == width_) return std::span<std::uint8_t>(storage_.data(), contiguous_size());
    return std::span<std::uint8_t>(linear_);
  }
  Result<void> unlock() override {
    std::lock_guard lock(mutex_);
    if (linear_locks_ == 0) return fail(codes::invalid_request);
    if (--linear_locks_ == 0 && pitch_ != width_) {
      for (std::uint32_t row = 0; row < rows(); ++row) {
        std::memcpy(row_start(row), linear_.data() + static_cast<std::size_t>(row) * width_,
                    width_);
      }
      linear_ = {};
    }
    return {};
  }
  std::uint32_t current_length() const override {
    std::lock_guard lock(mutex_);
    return current_length_;
  }
  Result<void> set_current_length(std::uint32_t length) override {
    std::lock_guard lock(mutex_);
    if (length > contiguous_size()) return fail(error_codes::invalid_argument);
    current_length_ = length;
    return {};
  }
  std::shared_ptr<Buffer2D> as_2d() override { return shared_from_this(); }

  Result<Locked2D> lock2d() override {
    std::lock_guard lock(mutex_);
    if (linear_locks_ > 0) return fail(codes::invalid_request);
    ++locks_2d_;
    const std::uint32_t pitch = reports_narrow_pitch_ ? width_ / 2 : pitch_;
    return Locked2D{storage_.data(), static_cast<std::int32_t>(pitch)};
  }
  Result<void> unlock2d() override {
    std::lock_guard lock(mutex_);
    if (locks_2d_ == 0) return fail(codes::invalid_request);
    --locks_2d_;
    return {};
  }
  Result<std::uint32_t> contiguous_length() const override { return contiguous_size(); }

 private:
  std::uint32_t rows() const { return height_ + height_ / 2; }
  std::uint32_t contiguous_size() const { return width_ * rows(); }
  std::uint8_t* row_start(std::uint32_t row) {
    return storage_.data() + static_cast<std::size_t>(row) * pitch_;
  }

  const std::uint32_t width_;
  const std::uint32_t height_;
  const bool reports_narrow_pitch_;
  const std::uint32_t pitch_;
  mutable std::mutex mutex_;
  PictureMemory storage_;
  std::vector<std::uint8_t> linear_;
  std::uint32_t current_length_ = 0;
  std::uint32_t linear_locks_ = 0;
  std::uint32_t locks_2d_ = 0;
};

class StandinSample final : public AttributeStore<Sample> {
 public:
  Result<void> add_buffer(std::shared_ptr<MediaBuffer> buffer) override {
    if (!buffer) return fail(error_codes::invalid_pointer);
    std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(buffer));
    return {};
  }
  Result<void> set_time(std::int64_t time_100ns) override {
    std::lock_guard lock(mutex_);
    time_ = time_100ns;
    return {};
  }
  Result<void> set_duration(std::int64_t duration_100ns) override {
    std::lock_guard lock(mutex_);
    duration_ = duration_100ns;
    return {};
  }
  Result<std::int64_t> time() const override {
    std::lock_guard lock(mutex_);
    if (!time_) return fail(kNoSampleTimestamp);
    return *time_;
  }
  Result<std::int64_t> duration() const override {
    std::lock_guard lock(mutex_);
    if (!duration_) return fail(ErrorCode{0xC00D36C9});  // MF_E_NO_SAMPLE_DURATION
    return *duration_;
  }
  // Several buffers are joined into one, which then replaces them in the sample.
  Result<std::shared_ptr<MediaBuffer>> contiguous_buffer() override {
    std::lock_guard lock(mutex_);
    if (buffers_.empty()) return fail(kUnexpected);
    if (buffers_.size() == 1) return buffers_.front();
    std::uint64_t total = 0;
    for (const auto& buffer : buffers_)
      total += buffer->current_length();
    if (total > std::numeric_limits<std::uint32_t>::max()) return fail(error_codes::out_of_memory);
    auto joined = std::make_shared<MemoryBuffer>(static_cast<std::uint32_t>(total));
    auto target = joined->lock();
    std::size_t offset = 0;
    for (const auto& buffer : buffers_) {
      auto source = buffer->lock();
      if (!source) {
        (void)joined->unlock();
        return fail(source.error());
      }
      const std::size_t length = std::min<std::size_t>(buffer->current_length(), source->size());
      std::memcpy(target->data() + offset, source->data(), length);
      offset += length;
      (void)buffer->unlock();
    }
    (void)joined->unlock();
    (void)joined->set_current_length(static_cast<std::uint32_t>(offset));
    buffers_.assign(1, joined);
    return joined;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  std::optional<std::int64_t> time_;
  std::optional<std::int64_t> duration_;
};

// ---------------------------------------------------------------------------------------------
// Reading an NV12 input picture, with the buffer locked for as long as the view is held.

struct Nv12View {
  const std::uint8_t* luma = nullptr;
  const std::uint8_t* chroma = nullptr;
  std::size_t pitch = 0;
};

class LockedPicture {
 public:
  static Result<LockedPicture> open(Sample& sample, std::uint32_t width, std::uint32_t height) {
    auto buffer = sample.contiguous_buffer();
    if (!buffer) return fail(buffer.error());
    if (!*buffer) return fail(error_codes::invalid_pointer);
    LockedPicture picture;
    picture.buffer_ = *buffer;
    if (auto two_d = picture.buffer_->as_2d()) {
      auto locked = two_d->lock2d();
      if (!locked) return fail(locked.error());
      picture.two_d_ = std::move(two_d);
      if (!locked->scanline0 || locked->pitch < 0 ||
          static_cast<std::uint32_t>(locked->pitch) < width) {
        return fail(error_codes::invalid_argument);
      }
      const auto pitch = static_cast<std::size_t>(locked->pitch);
      picture.view_ = {locked->scanline0, locked->scanline0 + pitch * height, pitch};
      return picture;
    }
    auto bytes = picture.buffer_->lock();
    if (!bytes) return fail(bytes.error());
    picture.linear_locked_ = true;
    const std::size_t needed = static_cast<std::size_t>(width) * height * 3 / 2;
    if (bytes->size() < needed || picture.buffer_->current_length() < needed) {
      return fail(error_codes::invalid_argument);
    }
    picture.view_ = {bytes->data(), bytes->data() + static_cast<std::size_t>(width) * height,
                     width};
    return picture;
  }

  LockedPicture(LockedPicture&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        two_d_(std::move(other.two_d_)),
        linear_locked_(std::exchange(other.linear_locked_, false)),
        view_(other.view_) {}
  LockedPicture& operator=(LockedPicture&&) = delete;
  ~LockedPicture() {
    if (two_d_) (void)two_d_->unlock2d();
    if (linear_locked_) (void)buffer_->unlock();
  }

  const Nv12View& view() const { return view_; }

 private:
  LockedPicture() = default;

  std::shared_ptr<MediaBuffer> buffer_;
  std::shared_ptr<Buffer2D> two_d_;
  bool linear_locked_ = false;
  Nv12View view_;
};

// ---------------------------------------------------------------------------------------------
// Statistics shared by a system and its transforms.

struct StatsCounters {
  std::atomic<std::uint32_t> activations{0};
  std::atomic<std::uint32_t> live_transforms{0};
  std::atomic<std::uint32_t> samples_encoded{0};
  std::atomic<std::uint32_t> forced_keyframes{0};
  std::atomic<std::uint32_t> max_samples_inside{0};
  std::atomic<std::uint32_t> inputs_accepted{0};
  std::atomic<std::uint32_t> idle_polls{0};
  std::atomic<std::uint32_t> max_concurrent_x265_setups{0};
  std::atomic<std::uint32_t> x265_encoders_opened{0};
  std::atomic<std::uint32_t> x265_opens_waiting{0};
  std::atomic<std::uint32_t> x265_opens_abandoned{0};
  std::atomic<std::uint32_t> max_live_transforms{0};
  std::atomic<std::uint32_t> streams_started{0};

  void note_inside(std::uint32_t count) { raise_to(max_samples_inside, count); }
  void note_concurrent_setups(std::uint32_t count) { raise_to(max_concurrent_x265_setups, count); }
  void note_live_transforms(std::uint32_t count) { raise_to(max_live_transforms, count); }

 private:
  static void raise_to(std::atomic<std::uint32_t>& maximum, std::uint32_t count) {
    std::uint32_t seen = maximum.load();
    while (count > seen && !maximum.compare_exchange_weak(seen, count)) {
    }
  }
};

// The tests' pacing of the workers of a system: open, or holding them to a budget of inputs.
class EncodeGate {
 public:
  void hold() {
    budget_.store(0);
    held_.store(true);
  }
  void allow(std::uint32_t count) { budget_.fetch_add(count); }
  void release() { held_.store(false); }

  bool held() const { return held_.load(); }
  bool may_encode() const { return !held_.load() || budget_.load() > 0; }
  // Spends one input of the budget; the worker has checked may_encode() first.
  void spend() {
    if (!held_.load()) return;
    std::uint32_t left = budget_.load();
    while (left > 0 && !budget_.compare_exchange_weak(left, left - 1)) {
    }
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<std::uint32_t> budget_{0};
};

// ---------------------------------------------------------------------------------------------
// Scripted failures of one transform. A failure fires on every call of its kind once `after`
// calls of that kind have succeeded; calls that fail for reasons of their own (an empty event
// queue, a refused type) do not count, so a script means the same however often a caller polls.

class FailurePoints {
 public:
  explicit FailurePoints(std::map<ScriptedCall, ScriptedFailure> script)
      : script_(std::move(script)) {}

  std::optional<ScriptedFailure> firing(ScriptedCall call) const {
    const auto found = script_.find(call);
    if (found == script_.end()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto count = succeeded_.find(call);
    const std::uint32_t succeeded = count == succeeded_.end() ? 0 : count->second;
    if (succeeded >= found->second.after) return found->second;
    return std::nullopt;
  }

  void succeeded(ScriptedCall call) {
    std::lock_guard lock(mutex_);
    ++succeeded_[call];
  }

 private:
  const std::map<ScriptedCall, ScriptedFailure> script_;
  mutable std::mutex mutex_;
  std::map<ScriptedCall, std::uint32_t> succeeded_;
};

// Runs `body` unless the call's scripted failure fires. An object-returning call may instead
// succeed without its object.
template <class Body>
auto scripted(FailurePoints& failures, ScriptedCall call, Body body) -> decltype(body()) {
  using Outcome = decltype(body());
  if (auto failure = failures.firing(call)) {
    if constexpr (requires { typename Outcome::value_type::element_type; }) {
      if (failure->no_object) return typename Outcome::value_type{};
    }
    return fail(failure->code);
  }
  Outcome outcome = body();
  if (outcome) failures.succeeded(call);
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// The transform's attributes: MF_TRANSFORM_ASYNC, and the unlock that a caller must set before
// an asynchronous transform takes any other call.

class TransformAttributes final : public AttributeStore<Attributes> {
 public:
  TransformAttributes(std::shared_ptr<FailurePoints> failures, bool asynchronous)
      : failures_(std::move(failures)) {
    if (asynchronous) (void)AttributeStore::set_uint32(Attribute::transform_async, 1);
  }

  Result<void> set_uint32(Attribute key, std::uint32_t value) override {
    auto set = [&] { return AttributeStore::set_uint32(key, value); };
    if (key != Attribute::transform_async_unlock) return set();
    return scripted(*failures_, ScriptedCall::async_unlock, set);
  }

  bool unlocked() const {
    auto value = get_uint32(Attribute::transform_async_unlock);
    return value && *value != 0;
  }

 private:
  std::shared_ptr<FailurePoints> failures_;
};

// ---------------------------------------------------------------------------------------------
// Media types as the transform keeps them.

struct OutputFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_numerator = 0;
  std::uint32_t fps_denominator = 1;
  std::uint32_t bitrate = 0;
  std::optional<std::uint32_t> keyframe_spacing;
  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

bool is_valid_frame_size(std::uint32_t width, std::uint32_t height) {
  return width >= 2 && height >= 2 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
         width % 2 == 0 && height % 2 == 0;
}

// The common video attributes: major type, subtype, frame size and rate, progressive frames.
Result<OutputFormat> read_video_type(const MediaType& type, MediaGuid subtype) {
  auto major = type.get_guid(Attribute::major_type);
  auto sub = type.get_guid(Attribute::subtype);
  auto size = type.get_uint64(Attribute::frame_size);
  auto rate = type.get_uint64(Attribute::frame_rate);
  if (!major || *major != MediaGuid::video || !sub || *sub != subtype || !size || !rate) {
    return fail(codes::invalid_media_type);
  }
  if (auto interlace = type.get_uint32(Attribute::interlace_mode);
      interlace && *interlace != kInterlaceProgressive) {
    return fail(codes::invalid_media_type);
  }
  OutputFormat format;
  format.width = static_cast<std::uint32_t>(*size >> 32);
  format.height = static_cast<std::uint32_t>(*size);
  format.fps_numerator = static_cast<std::uint32_t>(*rate >> 32);
  format.fps_denominator = static_cast<std::uint32_t>(*rate);
  if (!is_valid_frame_size(format.width, format.height) || format.fps_numerator == 0 ||
      format.fps_denominator == 0) {
    return fail(codes::invalid_media_type);
  }
  return format;
}

Result<OutputFormat> read_output_type(const MediaType& type) {
  auto format = read_video_type(type, MediaGuid::hevc);
  if (!format) return format;
  auto bitrate = type.get_uint32(Attribute::avg_bitrate);
  if (!bitrate || *bitrate == 0) return fail(codes::invalid_media_type);
  if (auto profile = type.get_uint32(Attribute::mpeg2_profile);
      profile && *profile != kProfileHevcMain) {
    return fail(codes::invalid_media_type);
  }
  format->bitrate = *bitrate;
  if (auto spacing = type.get_uint32(Attribute::max_keyframe_spacing); spacing && *spacing > 0) {
    format->keyframe_spacing = *spacing;
  }
  return format;
}

// ---------------------------------------------------------------------------------------------
// libx265.

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_numerator = 0;
  std::uint32_t fps_denominator = 1;
  std::uint32_t bitrate = 0;
  std::uint32_t keyint = 0;
  // Other level and VUI, so that the parameter sets differ from the usual ones.
  bool alternate_parameter_sets = false;
  friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

// One interleaved CbCr row to the planar Cb and Cr rows libx265 takes (it has no NV12 input;
// the Y plane goes in where it is). Built at -O3 so that it vectorises in an -O2 build.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("O3")]]
#endif
void split_chroma_row(const std::uint8_t* __restrict pairs, std::uint32_t half_width,
                      std::uint8_t* __restrict cb, std::uint8_t* __restrict cr) {
  for (std::uint32_t x = 0; x < half_width; ++x) {
    cb[x] = pairs[2 * x];
    cr[x] = pairs[2 * x + 1];
  }
}

struct EncodedUnit {
  std::int64_t serial = 0;
  std::vector<std::uint8_t> bytes;
};

struct ParamDeleter {
  void operator()(x265_param* param) const { x265_param_free(param); }
};

// libx265 builds and tears down its thread pools through libnuma, which is not safe for two
// encoders opened or closed at the same moment. Every open and close in the process takes a turn
// of its own; the count shows a system whether its setups ever overlapped.
//
// An open may wait for its turn while other encoders come and go. A transform that is flushed or
// released in the meantime no longer needs the encoder, so its open gives up its place in the
// line (and looks once more when its turn comes) instead of building an encoder, with its
// threads and pictures, only to close it again.
class X265Turns {
 public:
  static X265Turns& process() {
    static X265Turns turns;
    return turns;
  }

  // Waits for the turn; false, without the turn, once `abandoned` says so.
  template <class Abandoned>
  bool take(StatsCounters& stats, Abandoned abandoned) {
    std::unique_lock lock(mutex_);
    stats.x265_opens_waiting.fetch_add(1);
    changed_.wait(lock, [&] { return in_progress_ == 0 || abandoned(); });
    stats.x265_opens_waiting.fetch_sub(1);
    if (abandoned()) return false;
    stats.note_concurrent_setups(++in_progress_);
    return true;
  }
  void take(StatsCounters& stats) {
    take(stats, [] { return false; });
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      --in_progress_;
    }
    changed_.notify_all();
  }
  // Encoders open in the process; changed only by the holder of the turn.
  std::uint32_t& open_encoders() { return open_encoders_; }

  // A waiter's reason to give up may have changed.
  void wake_waiters() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Setups under way: one at the most, since a turn is given only while none is.
  std::uint32_t in_progress_ = 0;
  std::uint32_t open_encoders_ = 0;
};

class X265Turn {
 public:
  explicit X265Turn(StatsCounters& stats) { X265Turns::process().take(stats); }
  ~X265Turn() { X265Turns::process().give_back(); }
  X265Turn(const X265Turn&) = delete;
  X265Turn& operator=(const X265Turn&) = delete;
};

// libx265 allocates its pictures and pools, some hundred megabytes for a large picture, from the
// C heap at every open and frees them at close. The C library serves blocks this large with
// mappings of their own at first, but raises that threshold to the size of every such block
// freed, so from the first close on the next encoder's pictures come from the heap arenas, which
// mostly keep what is freed there: once encoders have come and gone the process stays tens of
// megabytes larger than it was. A fixed threshold keeps every large block a mapping of its own,
// returned to the system when it is freed.
constexpr int kLargeBlockBytes = 256 * 1024;

void keep_large_blocks_returnable() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes); });
}

// libx265 also keeps tables of its own for the life of the library, built by whichever worker
// thread first needs them: motion-vector costs for every quantiser a stream has used (a quarter
// of a megabyte each), and more. Encoders that come and go at many rates fill them up and pin
// the arenas of threads long gone. When the last encoder closes, the library lets go of them
// (the next open builds what it needs again), and the freed arena memory goes back too.
struct EncoderDeleter {
  std::shared_ptr<StatsCounters> stats;
  void operator()(x265_encoder* encoder) const {
    bool last = false;
    {
      X265Turn turn(*stats);
      x265_encoder_close(encoder);
      last = --X265Turns::process().open_encoders() == 0;
      if (last) x265_cleanup();
    }
    if (last) malloc_trim(0);
  }
};

// Threads of one encoder's pool. A hardware encoder costs the host no threads at all; libx265
// standing in for it keeps a small pool, so that the running instance and one still draining
// beside it do not crowd the host's own threads.
std::string x265_pool_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::to_string(std::min(cores, 4u));
}

using X265Param = std::unique_ptr<x265_param, ParamDeleter>;

// The parameters of one encoder, configured for the lowest latency: with no lookahead, no
// B-frames and one frame thread, every picture comes out of the call that takes it in.
Result<X265Param> configured_x265_param(const EncoderSettings& settings) {
  X265Param param(x265_param_alloc());
  if (!param) return fail(error_codes::out_of_memory);
  if (x265_param_default_preset(param.get(), "ultrafast", "zerolatency") < 0) {
    return fail(error_codes::unspecified_failure);
  }
  param->logLevel = X265_LOG_ERROR;
  param->sourceWidth = static_cast<int>(settings.width);
  param->sourceHeight = static_cast<int>(settings.height);
  param->fpsNum = settings.fps_numerator;
  param->fpsDenom = settings.fps_denominator;
  param->internalCsp = X265_CSP_I420;
  param->bframes = 0;
  param->lookaheadDepth = 0;
  param->frameNumThreads = 1;
  param->bEnableWavefront = 1;
  // The parameters hold only the pointer; the text lives as long as the program.
  static const std::string pool_threads = x265_pool_threads();
  param->numaPools = pool_threads.c_str();
  // libx265 signals an intra profile for a keyframe interval of 1, which Main cannot carry:
  // such a stream keeps an interval of 2 and makes every picture an IDR picture itself.
  param->keyframeMax = static_cast<int>(std::max<std::uint32_t>(settings.keyint, 2));
  param->bOpenGOP = 0;  // keyframes are IDR pictures
  // Sample adaptive offset on intra pictures only: see ~X265Session.
  param->bEnableSAO = 1;
  param->selectiveSAO = 1;
  param->bRepeatHeaders = 1;
  param->bAnnexB = 1;
  param->bEmitInfoSEI = 0;
  param->rc.rateControlMode = X265_RC_ABR;
  param->rc.bitrate = static_cast<int>(std::max<std::uint32_t>(1, settings.bitrate / 1000));
  for (const auto& [name, value] : {std::pair{"colorprim", "bt709"},
                                    {"transfer", "bt709"},
                                    {"colormatrix", "bt709"},
                                    {"range", "limited"}}) {
    if (x265_param_parse(param.get(), name, value) != 0) {
      return fail(error_codes::unspecified_failure);
    }
  }
  if (settings.alternate_parameter_sets) {
    param->levelIdc = 62;
    param->vui.aspectRatioIdc = 1;  // square pixels, said explicitly
  }
  // The profile the output type asks for (Main, the only one the transform takes).
  if (x265_param_apply_profile(param.get(), "main") != 0) {
    return fail(error_codes::unspecified_failure);
  }
  return param;
}

// One open libx265 encoder.
class X265Session {
 public:
  // None, and no encoder, when `abandoned` says so before the open's turn comes.
  template <class Abandoned>
  static Result<std::unique_ptr<X265Session>> open(const EncoderSettings& settings,
                                                   const std::shared_ptr<StatsCounters>& stats,
                                                   Abandoned abandoned) {
    auto param = configured_x265_param(settings);
    if (!param) return std::unexpected(param.error());
    if (!X265Turns::process().take(*stats, abandoned)) {
      stats->x265_opens_abandoned.fetch_add(1);
      return std::unique_ptr<X265Session>();
    }
    x265_encoder* opened = x265_encoder_open(param->get());
    if (opened) ++X265Turns::process().open_encoders();
    X265Turns::process().give_back();
    std::unique_ptr<x265_encoder, EncoderDeleter> encoder(opened, EncoderDeleter{stats});
    if (!encoder) return fail(error_codes::unspecified_failure);
    stats->x265_encoders_opened.fetch_add(1);
    return std::unique_ptr<X265Session>(
        new X265Session(settings, std::move(*param), std::move(encoder)));
  }

  // libx265 3.5 frees the SAO row buffers of its frame encoder at the close only when the last
  // picture it encoded was filtered with SAO. With SAO off, every encoder that encoded anything
  // would leave three times the picture width behind for each row of CTUs (0.2 MB at 1080p), in
  // the heap arena of the thread that opened it, and encoders come and go with every stream. So
  // intra pictures (one a second) are filtered, which costs next to nothing, and an encoder whose
  // last picture was not intra encodes one more, dropped, before it is closed.
  ~X265Session() {
    if (closing_picture_needed_) encode_closing_picture();
  }
  X265Session(const X265Session&) = delete;
  X265Session& operator=(const X265Session&) = delete;

  const EncoderSettings& settings() const { return settings_; }
  std::size_t buffered() const { return buffered_; }

  Result<void> encode(const Nv12View& picture, std::int64_t serial, bool idr,
                      std::vector<EncodedUnit>& out) {
    split_chroma(picture);
    x265_picture input;
    x265_picture_init(param_.get(), &input);
    input.planes[0] = const_cast<std::uint8_t*>(picture.luma);
    input.planes[1] = cb_.data();
    input.planes[2] = cr_.data();
    input.stride[0] = static_cast<int>(picture.pitch);
    input.stride[1] = input.stride[2] = static_cast<int>(settings_.width / 2);
    input.pts = serial;
    input.sliceType = idr || settings_.keyint <= 1 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    last_pts_ = serial;
    ++buffered_;
    return collect(&input, out);
  }

  // Takes out every buffered picture; the encoder takes no input after this.
  Result<void> flush(std::vector<EncodedUnit>& out) {
    while (buffered_ > 0) {
      const std::size_t before = out.size();
      if (auto result = collect(nullptr, out); !result) return result;
      if (out.size() == before) break;
    }
    buffered_ = 0;
    return {};
  }

 private:
  X265Session(const EncoderSettings& settings, std::unique_ptr<x265_param, ParamDeleter> param,
              std::unique_ptr<x265_encoder, EncoderDeleter> encoder)
      : settings_(settings),
        param_(std::move(param)),
        encoder_(std::move(encoder)),
        cb_(static_cast<std::size_t>(settings.width / 2) * (settings.height / 2)),
        cr_(cb_.size()) {}

  // Its content does not matter, so one grey row stands for every row of every plane.
  void encode_closing_picture() {
    const std::vector<std::uint8_t> row(settings_.width, 0x80);
    x265_picture picture;
    x265_picture_init(param_.get(), &picture);
    for (int plane = 0; plane < 3; ++plane) {
      picture.planes[plane] = const_cast<std::uint8_t*>(row.data());
      picture.stride[plane] = 0;
    }
    picture.pts = last_pts_ + 1;
    picture.sliceType = X265_TYPE_IDR;
    x265_nal* nals = nullptr;
    std::uint32_t nal_count = 0;
    (void)x265_encoder_encode(encoder_.get(), &nals, &nal_count, &picture, nullptr);
  }

  void split_chroma(const Nv12View& picture) {
    const std::uint32_t half_width = settings_.width / 2;
    for (std::uint32_t row = 0; row < settings_.height / 2; ++row) {
      split_chroma_row(picture.chroma + row * picture.pitch, half_width,
                       cb_.data() + static_cast<std::size_t>(row) * half_width,
                       cr_.data() + static_cast<std::size_t>(row) * half_width);
    }
  }

  Result<void> collect(x265_picture* input, std::vector<EncodedUnit>& out) {
    x265_picture output;
    x265_picture_init(param_.get(), &output);
    x265_nal* nals = nullptr;
    std::uint32_t nal_count = 0;
    const int pictures = x265_encoder_encode(encoder_.get(), &nals, &nal_count, input, &output);
    // A failed encoder, or one being flushed, takes no more pictures.
    if (pictures < 0 || !input) closing_picture_needed_ = false;
    if (pictures < 0) return fail(error_codes::unspecified_failure);
    if (pictures == 0 || nal_count == 0) return {};
    if (input) closing_picture_needed_ = !IS_X265_TYPE_I(output.sliceType);
    EncodedUnit unit;
    unit.serial = output.pts;
    for (std::uint32_t i = 0; i < nal_count; ++i) {
      unit.bytes.insert(unit.bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    out.push_back(std::move(unit));
    if (buffered_ > 0) --buffered_;
    return {};
  }

  EncoderSettings settings_;
  std::unique_ptr<x265_param, ParamDeleter> param_;
  std::unique_ptr<x265_encoder, EncoderDeleter> encoder_;
  std::vector<std::uint8_t> cb_;
  std::vector<std::uint8_t> cr_;
  std::size_t buffered_ = 0;
  std::int64_t last_pts_ = 0;
  bool closing_picture_needed_ = false;
};

// A filler-data NAL unit (type 38) of `bytes` bytes of 0xFF after the access unit; decoders skip
// it, and it travels in the sample like any other NAL unit.
void append_filler_data(std::vector<std::uint8_t>& access_unit, std::uint32_t bytes) {
  if (bytes == 0) return;
  constexpr std::uint8_t kFillerHeader[] = {0x00, 0x00, 0x00, 0x01, 38 << 1, 0x01};
  access_unit.insert(access_unit.end(), std::begin(kFillerHeader), std::end(kFillerHeader));
  access_unit.insert(access_unit.end(), bytes, 0xFF);
  access_unit.push_back(0x80);  // rbsp trailing bits
}

// ---------------------------------------------------------------------------------------------
// Events.

class StandinEvent final : public MediaEvent {
 public:
  StandinEvent(EventType type, ErrorCode status) : type_(type), status_(status) {}
  Result<std::uint32_t> status() const override { return status_.value; }
  Result<EventType> type() const override { return type_; }

 private:
  EventType type_;
  ErrorCode status_;
};

// ---------------------------------------------------------------------------------------------
// The transform.

struct PendingInput {
  std::shared_ptr<Sample> sample;
  std::int64_t time = 0;
  std::int64_t duration = 0;
  bool force_idr = false;
};

struct OutputFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

// An entry of the output queue; none marks the point where the output format changes.
using QueuedOutput = std::optional<OutputFrame>;

// The last values the codec interface received for the low-latency properties.
struct CodecProperties {
  std::optional<bool> low_latency_mode;
  std::optional<bool> common_real_time;
  std::optional<std::uint32_t> default_b_picture_count;
  std::optional<std::uint32_t> gop_size;
};

// Each input's time, duration and keyframe request while libx265 holds it.
struct InputRecord {
  std::int64_t time = 0;
  std::int64_t duration = 0;
  bool forced = false;
};

// An asynchronous encoder transform. Until MF_TRANSFORM_ASYNC_UNLOCK is set it refuses every
// type and streaming call. After the start of stream it keeps two samples inside or asked for
// (NeedInput), hands them one at a time to its worker thread, and announces each access unit
// with HaveOutput followed by the NeedInput that refills the window. End of stream, a completed
// drain and a flush stop the asking until the next start of stream; a flush also drops
// everything inside, the encode under way included. The event generator and the codec
// interface hold the transform, so the worker lives until the last of them is released.
class StandinTransform final : public Transform,
                               public std::enable_shared_from_this<StandinTransform> {
 public:
  StandinTransform(const TransformScript& script, std::shared_ptr<FailurePoints> failures,
                   std::shared_ptr<StatsCounters> stats, std::shared_ptr<EncodeGate> gate,
                   std::shared_ptr<PictureMemoryPool> pictures)
      : script_(script),
        failures_(std::move(failures)),
        stats_(std::move(stats)),
        gate_(std::move(gate)),
        pictures_(std::move(pictures)),
        attributes_(std::make_shared<TransformAttributes>(failures_, script.asynchronous)),
        hung_(script.silent_after_outputs == 0u) {
    stats_->note_live_transforms(stats_->live_transforms.fetch_add(1) + 1);
  }

  ~StandinTransform() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped_.fetch_add(1);
    }
    changed_.notify_all();
    X265Turns::process().wake_waiters();
    if (worker_.joinable()) worker_.join();
    // The system's pictures are kept for its next encoder; with none left they go.
    if (stats_->live_transforms.fetch_sub(1) == 1) pictures_->release_kept();
  }

  // Starts the worker. A thread that cannot start fails the activation with the code the system
  // gives for resources it cannot get; `refuse` plays a system that has no thread to give.
  Result<void> start_worker(bool refuse) {
    try {
      if (refuse) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return fail(error_codes::out_of_memory);
    }
    return {};
  }

  Result<std::shared_ptr<Attributes>> attributes() override {
    return scripted(*failures_, ScriptedCall::attributes,
                    [&] { return Result<std::shared_ptr<Attributes>>(attributes_); });
  }

  std::shared_ptr<CodecApi> codec_api() override;

  Result<std::shared_ptr<MediaType>> output_available_type(std::uint32_t stream,
                                                           std::uint32_t index) override {
    if (auto refused = admit(stream); !refused) return fail(refused.error());
    return scripted(*failures_, ScriptedCall::output_available_type,
                    [&]() -> Result<std::shared_ptr<MediaType>> {
                      std::vector<MediaGuid> offered;
                      if (script_.offers_hevc_output_type) offered.push_back(MediaGuid::hevc);
                      offered.push_back(MediaGuid::h264);
                      if (index >= offered.size()) return fail(codes::no_more_types);
                      return video_type(offered[index]);
                    });
  }

  Result<void> set_output_type(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                               std::uint32_t flags) override {
    if (auto refused = admit(stream); !refused) return refused;
    return scripted(*failures_, ScriptedCall::set_output_type,
                    [&] { return apply_output_type(type, flags); });
  }

  Result<void> set_input_type(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                              std::uint32_t flags) override {
    if (auto refused = admit(stream); !refused) return refused;
    return scripted(*failures_, ScriptedCall::set_input_type,
                    [&] { return apply_input_type(type, flags); });
  }

  Result<OutputStreamInfo> output_stream_info(std::uint32_t stream) override {
    if (auto refused = admit(stream); !refused) return fail(refused.error());
    return scripted(*failures_, ScriptedCall::output_stream_info,
                    [&]() -> Result<OutputStreamInfo> {
                      std::lock_guard lock(mutex_);
                      if (!types_set()) return fail(codes::transform_type_not_set);
                      return OutputStreamInfo{script_.provides_samples ? kProvidesSamples : 0u,
                                              script_.output_sample_size};
                    });
  }

  Result<std::shared_ptr<EventGenerator>> event_generator() override;

  Result<void> process_message(Message message) override {
    if (auto refused = admit(0); !refused) return refused;
    switch (message) {
      case Message::notify_begin_streaming:
        return scripted(*failures_, ScriptedCall::begin_streaming, [] { return Result<void>(); });
      case Message::notify_start_of_stream:
        return scripted(*failures_, ScriptedCall::start_of_stream,
                        [&] { return start_of_stream(); });
      case Message::notify_end_of_stream:
        return end_of_stream();
      case Message::command_drain:
        return drain();
      case Message::command_flush:
        return flush();
    }
    return fail(error_codes::invalid_argument);
  }

  Result<void> process_input(std::uint32_t stream, const std::shared_ptr<Sample>& sample,
                             std::uint32_t) override {
    if (auto refused = admit(stream); !refused) return refused;
    return scripted(*failures_, ScriptedCall::process_input, [&] { return accept_input(sample); });
  }

  Result<void> process_output(std::uint32_t, OutputDataBuffer& buffer) override {
    if (auto refused = admit(buffer.stream_id); !refused) return refused;
    if (auto failure = failures_->firing(ScriptedCall::process_output);
        failure && failure->no_object) {
      buffer.sample.reset();
      buffer.status = 0;
      return {};
    }
    return scripted(*failures_, ScriptedCall::process_output,
                    [&] { return deliver_output(buffer); });
  }

  // For the event generator.
  Result<std::shared_ptr<MediaEvent>> next_event() {
    return scripted(*failures_, ScriptedCall::get_event,
                    [&]() -> Result<std::shared_ptr<MediaEvent>> {
                      std::lock_guard lock(mutex_);
                      if (events_.empty()) {
                        stats_->idle_polls.fetch_add(1);
                        return fail(codes::no_events_available);
                      }
                      auto event = std::move(events_.front());
                      events_.pop_front();
                      return event;
                    });
  }

  // For the codec interface.
  Result<void> codec_supports(const Guid& property) const;
  Result<void> codec_set(const Guid& property, const PropertyValue& value);

 private:
  static bool same_picture(const OutputFormat& a, const OutputFormat& b) {
    return a.width == b.width && a.height == b.height && a.fps_numerator == b.fps_numerator &&
           a.fps_denominator == b.fps_denominator;
  }

  Result<void> apply_output_type(const std::shared_ptr<MediaType>& type, std::uint32_t flags) {
    std::optional<OutputFormat> format;
    if (type) {
      auto read = read_output_type(*type);
      if (!read) return fail(read.error());
      format = *read;
    }
    std::lock_guard lock(mutex_);
    // Once the input is set, the picture can only be declared again as it is.
    if (format && input_type_set_ && output_format_ && !same_picture(*format, *output_format_)) {
      return fail(codes::invalid_media_type);
    }
    if (flags & kSetTypeTestOnly) return {};
    output_format_ = format;
    if (!format) input_type_set_ = false;
    awaiting_output_type_ = false;
    return {};
  }

  Result<void> apply_input_type(const std::shared_ptr<MediaType>& type, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    if (!output_format_) return fail(codes::transform_type_not_set);
    if (type) {
      auto read = read_video_type(*type, MediaGuid::nv12);
      if (!read) return fail(read.error());
      if (!same_picture(*read, *output_format_)) return fail(codes::invalid_media_type);
    }
    if (flags & kSetTypeTestOnly) return {};
    input_type_set_ = static_cast<bool>(type);
    return {};
  }

  Result<void> accept_input(const std::shared_ptr<Sample>& sample);
  Result<void> deliver_output(OutputDataBuffer& buffer);
  std::optional<std::int64_t> reported_time(const OutputFrame& frame);

  bool types_set() const { return output_format_ && input_type_set_; }
  std::size_t inside() const { return inputs_.size() + (encoding_ ? 1 : 0); }

  // The checks every streaming and type call makes first.
  Result<void> admit(std::uint32_t stream) const {
    if (script_.asynchronous && !attributes_->unlocked()) return fail(kAsyncLocked);
    if (stream != 0) return fail(kInvalidStreamNumber);
    return {};
  }

  void post(EventType type, ErrorCode status = ErrorCode{0}) {
    events_.push_back(std::make_shared<StandinEvent>(type, status));
  }

  // Asks for input until two samples are inside or asked for.
  void request_inputs() {
    if (!accepting_ || draining_ || hung_) return;
    while (requested_ + inside() < script_.input_window) {
      ++requested_;
      post(EventType::need_input);
    }
  }

  // Streaming stops asking for input until the next start of stream.
  void stop_requesting() {
    accepting_ = false;
    requested_ = 0;
  }

  Result<void> start_of_stream() {
    std::lock_guard lock(mutex_);
    if (!types_set()) return fail(codes::transform_type_not_set);
    accepting_ = true;
    request_inputs();
    stats_->streams_started.fetch_add(1);
    return {};
  }

  Result<void> end_of_stream() {
    std::lock_guard lock(mutex_);
    stop_requesting();
    return {};
  }

  Result<void> drain() {
    {
      std::lock_guard lock(mutex_);
      draining_ = true;
    }
    changed_.notify_all();
    return {};
  }

  Result<void> flush() {
    {
      std::lock_guard lock(mutex_);
      inputs_.clear();
      outputs_.clear();
      ++generation_;
      dropped_.fetch_add(1);
      draining_ = false;
      stop_requesting();
    }
    X265Turns::process().wake_waiters();
    return {};
  }

  EncoderSettings settings() const {
    EncoderSettings settings;
    const OutputFormat& format = *output_format_;
    settings.width = format.width;
    settings.height = format.height;
    settings.fps_numerator = format.fps_numerator;
    settings.fps_denominator = format.fps_denominator;
    settings.bitrate = format.bitrate;
    const std::uint32_t fps = std::max<std::uint32_t>(
        1, (format.fps_numerator + format.fps_denominator - 1) / format.fps_denominator);
    settings.keyint =
        codec_.gop_size.value_or(0) > 0 ? *codec_.gop_size : format.keyframe_spacing.value_or(fps);
    settings.alternate_parameter_sets = script_.new_parameter_sets_after_outputs &&
                                        outputs_made_ >= *script_.new_parameter_sets_after_outputs;
    return settings;
  }

  bool work_ready() const {
    if (hung_) return false;
    if (!inputs_.empty()) return gate_->may_encode();
    return draining_ && !encoding_;
  }

  void run();
  void encode_next(std::unique_lock<std::mutex>& lock);
  void finish_drain(std::unique_lock<std::mutex>& lock);
  void publish(std::vector<EncodedUnit>& units);

  const TransformScript script_;
  const std::shared_ptr<FailurePoints> failures_;
  const std::shared_ptr<StatsCounters> stats_;
  const std::shared_ptr<EncodeGate> gate_;
  const std::shared_ptr<PictureMemoryPool> pictures_;
  const std::shared_ptr<TransformAttributes> attributes_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Configuration.
  std::optional<OutputFormat> output_format_;
  bool input_type_set_ = false;
  CodecProperties codec_;
  bool force_next_keyframe_ = false;
  // Streaming.
  bool accepting_ = false;
  bool draining_ = false;
  bool encoding_ = false;
  std::size_t requested_ = 0;
  std::uint64_t generation_ = 0;  // advanced by a flush, which drops the encode under way
  // Advanced with every flush and at release, under the lock; read without it by a worker
  // waiting for its turn to open an encoder, which the change makes give up.
  std::atomic<std::uint64_t> dropped_{0};
  std::deque<PendingInput> inputs_;
  std::deque<QueuedOutput> outputs_;
  std::deque<std::shared_ptr<MediaEvent>> events_;
  bool awaiting_output_type_ = false;
  // Scripted behaviour.
  std::uint32_t outputs_made_ = 0;
  bool stream_change_made_ = false;
  std::optional<std::int64_t> first_output_time_;
  bool hung_;  // a silent encoder after its last output
  bool stopping_ = false;
  // Worker-only state.
  std::unique_ptr<X265Session> session_;
  std::map<std::int64_t, InputRecord> in_encoder_;
  std::int64_t next_serial_ = 0;
  std::uint64_t session_generation_ = 0;

  std::thread worker_;  // last: started when everything else exists
};

class StandinEventGenerator final : public EventGenerator {
 public:
  explicit StandinEventGenerator(std::shared_ptr<StandinTransform> transform)
      : transform_(std::move(transform)) {}
  Result<std::shared_ptr<MediaEvent>> get_event_no_wait() override {
    return transform_->next_event();
  }

 private:
  std::shared_ptr<StandinTransform> transform_;
};

class StandinCodecApi final : public CodecApi {
 public:
  explicit StandinCodecApi(std::shared_ptr<StandinTransform> transform)
      : transform_(std::move(transform)) {}
  Result<void> is_supported(const Guid& property) override {
    return transform_->codec_supports(property);
  }
  Result<void> set_value(const Guid& property, const PropertyValue& value) override {
    return transform_->codec_set(property, value);
  }

 private:
  std::shared_ptr<StandinTransform> transform_;
};

std::shared_ptr<CodecApi> StandinTransform::codec_api() {
  if (failures_->firing(ScriptedCall::codec_api)) return nullptr;
  failures_->succeeded(ScriptedCall::codec_api);
  return std::make_shared<StandinCodecApi>(shared_from_this());
}

Result<std::shared_ptr<EventGenerator>> StandinTransform::event_generator() {
  return scripted(*failures_, ScriptedCall::event_generator, [&] {
    return Result<std::shared_ptr<EventGenerator>>(
        std::make_shared<StandinEventGenerator>(shared_from_this()));
  });
}

bool is_known_property(const Guid& property) {
  using namespace codec_properties;
  return property == low_latency_mode || property == common_real_time ||
         property == default_b_picture_count || property == gop_size || property == force_key_frame;
}

template <class T>
bool listed(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

Result<void> StandinTransform::codec_supports(const Guid& property) const {
  if (!is_known_property(property) || listed(script_.unsupported_properties, property)) {
    return fail(error_codes::not_implemented);
  }
  return {};
}

Result<void> StandinTransform::codec_set(const Guid& property, const PropertyValue& value) {
  using namespace codec_properties;
  if (auto unsupported = codec_supports(property); !unsupported) return unsupported;
  const bool is_flag = property == low_latency_mode || property == common_real_time;
  if (value.type != (is_flag ? PropertyValue::Type::boolean : PropertyValue::Type::uint32)) {
    return fail(kPropertyVariantTypeWrong);
  }
  if (listed(script_.refused_properties, property)) return fail(error_codes::invalid_argument);
  std::lock_guard lock(mutex_);
  if (property == low_latency_mode) codec_.low_latency_mode = value.value != 0;
  if (property == common_real_time) codec_.common_real_time = value.value != 0;
  if (property == default_b_picture_count) codec_.default_b_picture_count = value.value;
  if (property == gop_size) codec_.gop_size = value.value;
  if (property == force_key_frame && value.value != 0) force_next_keyframe_ = true;
  return {};
}

Result<void> StandinTransform::accept_input(const std::shared_ptr<Sample>& sample) {
  if (!sample) return fail(error_codes::invalid_pointer);
  OutputFormat format;
  {
    std::lock_guard lock(mutex_);
    if (!types_set()) return fail(codes::transform_type_not_set);
    format = *output_format_;
  }
  auto time = sample->time();
  if (!time) return fail(time.error());
  auto duration = sample->duration();
  const std::int64_t frame_duration =
      kHundredNanosecondsPerSecond * format.fps_denominator / format.fps_numerator;
  // The picture is checked here, so that a bad sample fails the call that brings it.
  if (auto picture = LockedPicture::open(*sample, format.width, format.height); !picture) {
    return fail(picture.error());
  }
  {
    std::lock_guard lock(mutex_);
    if (!accepting_ || draining_ || requested_ == 0) return fail(codes::not_accepting);
    --requested_;
    inputs_.push_back(PendingInput{sample, *time, duration.value_or(frame_duration),
                                   std::exchange(force_next_keyframe_, false)});
    stats_->note_inside(static_cast<std::uint32_t>(inside()));
    stats_->inputs_accepted.fetch_add(1);
  }
  changed_.notify_all();
  return {};
}

std::optional<std::int64_t> StandinTransform::reported_time(const OutputFrame& frame) {
  if (!first_output_time_) first_output_time_ = frame.time;
  switch (script_.output_times) {
    case OutputTimes::as_given:
      return frame.time;
    case OutputTimes::negative:
      return -frame.duration - frame.time;
    case OutputTimes::repeated:
      return *first_output_time_;
    case OutputTimes::missing:
      return std::nullopt;
  }
  return frame.time;
}

Result<void> StandinTransform::deliver_output(OutputDataBuffer& buffer) {
  // A transform that provides samples takes none from the caller; otherwise the caller lends a
  // sample with a memory buffer, and a buffer too small keeps the output queued.
  if (script_.provides_samples == static_cast<bool>(buffer.sample)) {
    return fail(buffer.sample ? error_codes::invalid_argument : error_codes::invalid_pointer);
  }
  std::lock_guard lock(mutex_);
  if (!types_set() || awaiting_output_type_) return fail(codes::transform_type_not_set);
  if (outputs_.empty()) return fail(codes::transform_need_more_input);
  if (!outputs_.front()) {
    outputs_.pop_front();
    awaiting_output_type_ = true;
    buffer.status = kOutputFormatChange;
    return fail(codes::transform_stream_change);
  }
  const OutputFrame& frame = *outputs_.front();
  const auto size = static_cast<std::uint32_t>(frame.bytes.size());
  std::shared_ptr<Sample> sample = buffer.sample;
  std::shared_ptr<MediaBuffer> target;
  if (script_.provides_samples) {
    sample = std::make_shared<StandinSample>();
    target = std::make_shared<MemoryBuffer>(size);
    (void)sample->add_buffer(target);
  } else {
    auto contiguous = sample->contiguous_buffer();
    if (!contiguous) return fail(contiguous.error());
    target = *contiguous;
  }
  auto bytes = target->lock();
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < size) {
    (void)target->unlock();
    return fail(kBufferTooSmall);
  }
  std::memcpy(bytes->data(), frame.bytes.data(), size);
  (void)target->unlock();
  (void)target->set_current_length(size);
  (void)sample->set_duration(frame.duration);
  if (const auto time = reported_time(frame)) {
    (void)sample->set_time(*time);
    // An encoder that reorders frames decodes each one a frame before it is shown.
    const std::int64_t decode_time = script_.reorders_frames ? *time - frame.duration : *time;
    (void)sample->set_uint64(Attribute::decode_timestamp, static_cast<std::uint64_t>(decode_time));
  }
  buffer.sample = std::move(sample);
  buffer.status = 0;
  outputs_.pop_front();
  return {};
}

// ---------------------------------------------------------------------------------------------
// The worker: takes inputs one at a time, encodes them without the lock, and queues their
// outputs and events.

void StandinTransform::run() {
  set_current_thread_name("x265-standin");
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return stopping_ || work_ready(); };
  while (true) {
    // A held gate opens without telling the transform: look again every millisecond.
    if (gate_->held()) {
      changed_.wait_for(lock, std::chrono::milliseconds(1), ready);
    } else {
      changed_.wait(lock, ready);
    }
    if (stopping_) return;
    if (!work_ready()) continue;
    if (!inputs_.empty()) {
      encode_next(lock);
    } else {
      finish_drain(lock);
    }
  }
}

void StandinTransform::encode_next(std::unique_lock<std::mutex>& lock) {
  PendingInput input = std::move(inputs_.front());
  inputs_.pop_front();
  gate_->spend();
  if (!types_set()) {
    post(EventType::other, codes::transform_type_not_set);
    return;
  }
  encoding_ = true;
  const EncoderSettings wanted = settings();
  const std::uint64_t generation = generation_;
  const std::uint64_t dropped = dropped_.load();
  lock.unlock();

  std::vector<EncodedUnit> units;
  std::optional<ErrorCode> failure;
  // Pictures still inside libx265 when the stream was flushed belong to no one: start afresh.
  if (session_ && session_generation_ != generation && session_->buffered() > 0) {
    session_.reset();
    in_encoder_.clear();
  }
  session_generation_ = generation;
  if (session_ && session_->settings() != wanted) {
    if (auto flushed = session_->flush(units); !flushed) failure = flushed.error();
    session_.reset();
  }
  if (!session_ && !failure) {
    // None when the transform was flushed or released while the open waited: the input is
    // gone anyway.
    auto opened = X265Session::open(wanted, stats_, [&] { return dropped_.load() != dropped; });
    if (opened) {
      session_ = std::move(*opened);
    } else {
      failure = opened.error();
    }
  }
  if (session_ && !failure) {
    auto picture = LockedPicture::open(*input.sample, wanted.width, wanted.height);
    if (!picture) {
      failure = picture.error();
    } else {
      const std::int64_t serial = next_serial_++;
      in_encoder_[serial] = InputRecord{input.time, input.duration, input.force_idr};
      if (auto encoded = session_->encode(picture->view(), serial, input.force_idr, units);
          !encoded) {
        failure = encoded.error();
        session_.reset();
      }
    }
  }
  input.sample.reset();

  lock.lock();
  encoding_ = false;
  if (generation == generation_) {
    publish(units);
    if (failure) post(EventType::other, *failure);
  } else {
    for (const EncodedUnit& unit : units)
      in_encoder_.erase(unit.serial);
  }
  request_inputs();
}

void StandinTransform::finish_drain(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t generation = generation_;
  std::vector<EncodedUnit> units;
  std::optional<ErrorCode> failure;
  if (session_ && session_->buffered() > 0) {
    lock.unlock();
    if (auto flushed = session_->flush(units); !flushed) failure = flushed.error();
    session_.reset();
    lock.lock();
  }
  if (generation != generation_ || !draining_) {
    for (const EncodedUnit& unit : units)
      in_encoder_.erase(unit.serial);
    return;
  }
  publish(units);
  if (failure) post(EventType::other, *failure);
  if (hung_) return;  // a hung encoder never completes its drain
  post(EventType::drain_complete);
  draining_ = false;
  stop_requesting();
}

void StandinTransform::publish(std::vector<EncodedUnit>& units) {
  for (EncodedUnit& unit : units) {
    const auto record = in_encoder_.extract(unit.serial);
    if (record.empty() || hung_) continue;
    // The format change is announced with the output that follows it, as its own event.
    if (script_.stream_change_after_outputs && !stream_change_made_ &&
        outputs_made_ >= *script_.stream_change_after_outputs) {
      stream_change_made_ = true;
      outputs_.push_back(std::nullopt);
      post(EventType::have_output);
    }
    const InputRecord& input = record.mapped();
    append_filler_data(unit.bytes, script_.access_unit_padding);
    outputs_.push_back(OutputFrame{std::move(unit.bytes), input.time, input.duration});
    post(EventType::have_output);
    ++outputs_made_;
    stats_->samples_encoded.fetch_add(1);
    if (input.forced) stats_->forced_keyframes.fetch_add(1);
    if (script_.silent_after_outputs && outputs_made_ >= *script_.silent_after_outputs) {
      hung_ = true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The system: enumeration, activation and the media platform's factories.

struct SystemShared {
  explicit SystemShared(EncoderCatalogue catalogue) : catalogue(std::move(catalogue)) {
    for (const TransformScript& script : this->catalogue.transforms) {
      activation_failures.push_back(std::make_shared<FailurePoints>(script.failures));
    }
  }

  // Failures of create_media_type belong to the transform that the calling thread activated
  // last: it is the one being configured there.
  std::shared_ptr<FailurePoints> configuring_here() {
    std::lock_guard lock(mutex);
    const auto found = configuring.find(std::this_thread::get_id());
    return found == configuring.end() ? nullptr : found->second.lock();
  }

  void note_configuring(const std::shared_ptr<FailurePoints>& failures) {
    std::lock_guard lock(mutex);
    std::erase_if(configuring, [](const auto& entry) { return entry.second.expired(); });
    configuring[std::this_thread::get_id()] = failures;
  }

  const EncoderCatalogue catalogue;
  const std::shared_ptr<StatsCounters> stats = std::make_shared<StatsCounters>();
  const std::shared_ptr<EncodeGate> gate = std::make_shared<EncodeGate>();
  // Buffers hold it weakly: one that outlives the system frees its memory itself.
  const std::shared_ptr<PictureMemoryPool> picture_memory = std::make_shared<PictureMemoryPool>();
  // Activations fail per transform script, counted over all of its activation objects.
  std::vector<std::shared_ptr<FailurePoints>> activation_failures;
  std::mutex mutex;
  std::map<std::thread::id, std::weak_ptr<FailurePoints>> configuring;
};

class StandinActivate final : public Activate {
 public:
  StandinActivate(std::shared_ptr<SystemShared> system, std::size_t index)
      : system_(std::move(system)), index_(index) {}

  Result<std::optional<std::string>> friendly_name() const override {
    return script().friendly_name;
  }

  Result<void> set_uint32(Attribute key, std::uint32_t value) override {
    std::lock_guard lock(mutex_);
    attributes_[key] = value;
    return {};
  }

  Result<std::shared_ptr<Transform>> activate() override {
    FailurePoints& activations = *system_->activation_failures[index_];
    return scripted(
        activations, ScriptedCall::activate, [&]() -> Result<std::shared_ptr<Transform>> {
          auto failures = std::make_shared<FailurePoints>(script().failures);
          auto transform = std::make_shared<StandinTransform>(
              script(), failures, system_->stats, system_->gate, system_->picture_memory);
          const bool refuse_thread = activations.firing(ScriptedCall::worker_thread).has_value();
          if (auto started = transform->start_worker(refuse_thread); !started) {
            return fail(started.error());
          }
          activations.succeeded(ScriptedCall::worker_thread);
          system_->note_configuring(failures);
          system_->stats->activations.fetch_add(1);
          return std::shared_ptr<Transform>(std::move(transform));
        });
  }

 private:
  const TransformScript& script() const { return system_->catalogue.transforms[index_]; }

  std::shared_ptr<SystemShared> system_;
  std::size_t index_;
  std::mutex mutex_;
  std::map<Attribute, std::uint32_t> attributes_;
};

class StandinAdapterFactory final : public AdapterFactory {
 public:
  explicit StandinAdapterFactory(std::shared_ptr<SystemShared> system)
      : system_(std::move(system)) {}

  Result<std::optional<AdapterDesc>> adapter(std::uint32_t index) override {
    const auto& adapters = system_->catalogue.adapters;
    if (index >= adapters.size()) return std::optional<AdapterDesc>{};
    const AdapterScript& adapter = adapters[index];
    return std::optional<AdapterDesc>(
        AdapterDesc{adapter.vendor_id, adapter.luid, adapter.description});
  }

 private:
  std::shared_ptr<SystemShared> system_;
};

class StandinSystem final : public StandinEncoderSystem {
 public:
  explicit StandinSystem(EncoderCatalogue catalogue)
      : shared_(std::make_shared<SystemShared>(std::move(catalogue))) {
    keep_large_blocks_returnable();
  }

  StandinStats stats() const override {
    const StatsCounters& counters = *shared_->stats;
    return StandinStats{
        counters.activations.load(),         counters.live_transforms.load(),
        counters.samples_encoded.load(),     counters.forced_keyframes.load(),
        counters.max_samples_inside.load(),  counters.inputs_accepted.load(),
        counters.idle_polls.load(),          counters.max_concurrent_x265_setups.load(),
        shared_->picture_memory->reuses(),   counters.x265_encoders_opened.load(),
        counters.x265_opens_waiting.load(),  counters.x265_opens_abandoned.load(),
        counters.max_live_transforms.load(), counters.streams_started.load()};
  }

  void hold_x265_turn() override { X265Turns::process().take(*shared_->stats); }
  void release_x265_turn() override { X265Turns::process().give_back(); }

  void hold_encoding() override { shared_->gate->hold(); }
  void allow_encodes(std::uint32_t count) override { shared_->gate->allow(count); }
  void release_encoding() override { shared_->gate->release(); }

  Result<Registration> initialize_thread() override {
    if (catalogue().initialize_thread_failure) return fail(*catalogue().initialize_thread_failure);
    return Registration();
  }

  Result<Registration> startup() override {
    if (catalogue().startup_failure) return fail(*catalogue().startup_failure);
    return Registration();
  }

  Result<std::vector<std::shared_ptr<Activate>>> enum_hardware_encoders() override {
    return enumerate([](const TransformScript& script) { return script.listed_globally; });
  }

  Result<std::vector<std::shared_ptr<Activate>>> enum_hardware_encoders_for_adapter(
      std::uint64_t adapter_luid) override {
    return enumerate(
        [&](const TransformScript& script) { return listed(script.adapter_luids, adapter_luid); });
  }

  Result<std::shared_ptr<AdapterFactory>> create_adapter_factory() override {
    if (catalogue().adapter_factory_failure) return fail(*catalogue().adapter_factory_failure);
    return std::shared_ptr<AdapterFactory>(std::make_shared<StandinAdapterFactory>(shared_));
  }

  Result<std::shared_ptr<MediaType>> create_media_type() override {
    auto create = [] {
      return Result<std::shared_ptr<MediaType>>(std::make_shared<StandinMediaType>());
    };
    auto failures = shared_->configuring_here();
    if (!failures) return create();
    return scripted(*failures, ScriptedCall::create_media_type, create);
  }

  Result<std::shared_ptr<Sample>> create_sample() override {
    return std::shared_ptr<Sample>(std::make_shared<StandinSample>());
  }

  Result<std::shared_ptr<MediaBuffer>> create_memory_buffer(std::uint32_t size) override {
    return std::shared_ptr<MediaBuffer>(std::make_shared<MemoryBuffer>(size));
  }

  // Only top-down NV12 pictures of even sizes: the one kind of input the encoders take.
  Result<std::shared_ptr<MediaBuffer>> create_2d_media_buffer(std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t fourcc,
                                                              bool bottom_up) override {
    if (fourcc != kFourccNv12 || bottom_up || width == 0 || height == 0 || width % 2 != 0 ||
        height % 2 != 0 || width > kMaxBufferSide || height > kMaxBufferSide) {
      return fail(error_codes::invalid_argument);
    }
    return std::shared_ptr<MediaBuffer>(std::make_shared<Nv12Buffer>(
        *shared_->picture_memory, width, height, catalogue().narrow_input_pitch));
  }

 private:
  const EncoderCatalogue& catalogue() const { return shared_->catalogue; }

  template <class Filter>
  Result<std::vector<std::shared_ptr<Activate>>> enumerate(Filter filter) {
    if (catalogue().enumeration_failure) return fail(*catalogue().enumeration_failure);
    std::vector<std::shared_ptr<Activate>> found;
    for (std::size_t i = 0; i < catalogue().transforms.size(); ++i) {
      if (filter(catalogue().transforms[i])) {
        found.push_back(std::make_shared<StandinActivate>(shared_, i));
      }
    }
    return found;
  }

  std::shared_ptr<SystemShared> shared_;
};

// ---------------------------------------------------------------------------------------------
// Catalogues.

constexpr std::uint64_t kNvidiaLuid = 0x0000'0001'0000'4E56;
constexpr std::uint64_t kIntelLuid = 0x0000'0001'0000'4943;

AdapterScript nvidia_adapter() {
  return AdapterScript{kVendorNvidia, kNvidiaLuid, "NVIDIA stand-in adapter"};
}
AdapterScript intel_adapter() {
  return AdapterScript{kVendorIntel, kIntelLuid, "Intel stand-in adapter"};
}

TransformScript nvidia_transform() {
  TransformScript script;
  script.friendly_name = "NVIDIA HEVC Encoder (x265 software stand-in)";
  script.adapter_luids = {kNvidiaLuid};
  return script;
}

TransformScript intel_transform() {
  TransformScript script;
  script.friendly_name = "Intel(R) Quick Sync Video H.265 Encoder MFT (x265 software stand-in)";
  script.adapter_luids = {kIntelLuid};
  return script;
}

}  // namespace

namespace catalogues {

EncoderCatalogue none() {
  return EncoderCatalogue{};
}

EncoderCatalogue nvidia() {
  EncoderCatalogue catalogue;
  catalogue.adapters = {nvidia_adapter()};
  catalogue.transforms = {nvidia_transform()};
  return catalogue;
}

EncoderCatalogue intel() {
  EncoderCatalogue catalogue;
  catalogue.adapters = {intel_adapter()};
  catalogue.transforms = {intel_transform()};
  return catalogue;
}

EncoderCatalogue both() {
  EncoderCatalogue catalogue;
  catalogue.adapters = {nvidia_adapter(), intel_adapter()};
  catalogue.transforms = {nvidia_transform(), intel_transform()};
  return catalogue;
}

}  // namespace catalogues

std::shared_ptr<StandinEncoderSystem> make_standin_encoder_system(EncoderCatalogue catalogue) {
  return std::make_shared<StandinSystem>(std::move(catalogue));
}

std::vector<std::string> x265_stream_options(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t fps, std::uint32_t bitrate) {
  const auto param = configured_x265_param({width, height, fps, 1, bitrate, fps, false});
  if (!param) return {};
  const x265_param& p = **param;
  const auto number = [](const char* name, auto value) {
    return std::string(name) + "=" + std::to_string(value);
  };
  const auto flag = [](const char* name, int on) { return (on ? "" : "no-") + std::string(name); };
  const char* rate_control = p.rc.rateControlMode == X265_RC_ABR   ? "abr"
                             : p.rc.rateControlMode == X265_RC_CRF ? "crf"
                                                                   : "cqp";
  return {number("frame-threads", p.frameNumThreads),
          std::string("numa-pools=") + (p.numaPools ? p.numaPools : ""),
          flag("wpp", p.bEnableWavefront),
          number("bitdepth", p.internalBitDepth),
          number("input-csp", p.internalCsp),
          "fps=" + std::to_string(p.fpsNum) + "/" + std::to_string(p.fpsDenom),
          "input-res=" + std::to_string(p.sourceWidth) + "x" + std::to_string(p.sourceHeight),
          number("ref", p.maxNumReferences),
          flag("repeat-headers", p.bRepeatHeaders),
          flag("annexb", p.bAnnexB),
          flag("open-gop", p.bOpenGOP),
          number("keyint", p.keyframeMax),
          number("bframes", p.bframes),
          number("rc-lookahead", p.lookaheadDepth),
          number("scenecut", p.scenecutThreshold),
          number("ctu", p.maxCUSize),
          number("min-cu-size", p.minCUSize),
          number("me", p.searchMethod),
          number("subme", p.subpelRefine),
          number("rd", p.rdLevel),
          number("rdoq-level", p.rdoqLevel),
          p.bEnableLoopFilter ? "deblock=" + std::to_string(p.deblockingFilterTCOffset) + ":" +
                                    std::to_string(p.deblockingFilterBetaOffset)
                              : std::string("no-deblock"),
          flag("sao", p.bEnableSAO),
          number("selective-sao", p.selectiveSAO),
          flag("early-skip", p.bEnableEarlySkip),
          flag("rskip", p.recursionSkipMode),
          flag("fast-intra", p.bEnableFastIntra),
          std::string("rc=") + rate_control,
          number("bitrate", p.rc.bitrate),
          number("aq-mode", p.rc.aqMode),
          flag("cutree", p.rc.cuTree),
          number("colorprim", p.vui.colorPrimaries),
          number("transfer", p.vui.transferCharacteristics),
          number("colormatrix", p.vui.matrixCoeffs),
          number("range", p.vui.bEnableVideoFullRangeFlag)};
}

}  // namespace orvo::platform::media
