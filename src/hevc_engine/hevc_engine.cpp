#include "hevc_engine/hevc_engine.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include "capture/jpeg_frame.h"
#include "hevc_engine/encoder_selection.h"
#include "hevc_engine/fragment_writer.h"
#include "hevc_engine/nv12_convert.h"
#include "hevc_engine/output_queue.h"
#include "platform/thread_name.h"

namespace orvo::hevc_engine {
namespace {

namespace media = platform::media;
using platform::MonotonicInstant;
using namespace std::chrono_literals;

constexpr std::int64_t kHundredNsPerSecond = 10'000'000;
constexpr std::uint64_t kMaxPacketBytes = 8'388'608;
constexpr std::uint64_t kMaxFrameDelta = 4'294'967;
constexpr std::size_t kTimingEntries = 8;
constexpr auto kDrainTime = 250ms;
constexpr auto kIdleSleep = 1ms;

// Numbers instances across the process; the first is 1.
std::atomic<std::uint64_t> next_instance_number{1};

using Failure = std::unexpected<std::string>;

Failure media_failure(std::string_view text, platform::ErrorCode code) {
  return Failure(std::string(text) + media_error_text(code));
}

// "ProcessInput [0x80004005]: Unspecified error (0x80004005)".
Failure coded_failure(std::string_view call, platform::ErrorCode code) {
  return Failure(std::string(call) + " [0x" + platform::hex8(code.value) +
                 "]: " + media_error_text(code));
}

struct AccessUnit {
  std::vector<std::uint8_t> bytes;
  std::uint64_t frame_index = 0;
};

struct InputTiming {
  MonotonicInstant ready;
  double source_ms = 0.0;
  double nv12_ms = 0.0;
};

// Frame slots passed since the epoch at `fps`, saturating.
std::uint64_t frame_slot(std::chrono::nanoseconds since_epoch, std::uint32_t fps) {
  const auto slots = static_cast<unsigned __int128>(since_epoch.count()) * fps / 1'000'000'000;
  return slots > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(slots);
}

std::chrono::nanoseconds slot_start(std::uint64_t index, std::uint32_t fps) {
  const auto ns = static_cast<unsigned __int128>(index) * 1'000'000'000 / fps;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::min<unsigned __int128>(ns, std::numeric_limits<std::int64_t>::max())));
}

// One run of an instance, on its encoder thread.
class EngineRun {
 public:
  EngineRun(const EngineRuntime& runtime, const EngineRequest& request, std::uint64_t instance,
            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<EngineShared> shared)
      : encoders_(*runtime.encoders),
        clock_(*runtime.clock),
        request_(request),
        instance_(instance),
        stop_(std::move(stop)),
        shared_(std::move(shared)) {}

  std::expected<void, std::string> run() {
    // An instance stopped before it got going builds nothing: each step of its start (the
    // encoder's creation, its first frame, which opens the encoder inside) is expensive and is
    // taken only while the owner still wants the stream.
    if (stop_->load()) return {};
    if (auto started = start_encoder(); !started) return started;
    if (!encoder_) return {};
    while (true) {
      if (stop_->load()) {
        drain();
        return {};
      }
      const MonotonicInstant pass_start = clock_.monotonic_now();
      auto paused = backpressure(pass_start);
      if (!paused) return Failure(paused.error());
      if (!*paused && need_input_ > 0 && in_flight_ <= 1 && pass_start >= input_deadline_) {
        if (auto fed = feed_frame(); !fed) return fed;
      }
      auto event = next_event();
      if (!event) return Failure(event.error());
      if (*event == media::EventType::have_output) {
        if (auto handled = handle_output(); !handled) return handled;
        continue;
      }
      if (*event == media::EventType::need_input) ++need_input_;
      if (platform::saturating_elapsed(local_last_output_, clock_.monotonic_now()) >
          kNoOutputLimit) {
        return Failure("HEVC 编码器超过 5 秒没有输出");
      }
    }
  }

 private:
  template <class Body>
  void update_metrics(Body&& body) {
    platform::with_lock(*shared_, std::forward<Body>(body));
  }

  std::expected<void, std::string> start_encoder() {
    const EncoderSettings settings{request_.width, request_.height, request_.fps, hevc_bitrate()};
    auto encoder = create_hardware_hevc_encoder(encoders_, settings, request_.preference, clock_);
    if (!encoder) return Failure(encoder.error());
    // Stopped while the encoder was being made: release it before it streams.
    if (stop_->load()) return {};
    encoder_ = std::move(*encoder);
    ResetCounters& counters = encoder_->writer.counters;
    counters.encoder_instance = instance_;
    counters.encoder_start_reason = request_.reason;
    arm_encoder_start_reset(counters, clock_.monotonic_now(), request_.fps);
    update_metrics([&](EngineState& s) { s.encoder_name = encoder_->name; });

    if (auto r = encoder_->transform->process_message(media::Message::notify_begin_streaming); !r) {
      return media_failure("NOTIFY_BEGIN_STREAMING: ", r.error());
    }
    if (auto r = encoder_->transform->process_message(media::Message::notify_start_of_stream); !r) {
      return media_failure("NOTIFY_START_OF_STREAM: ", r.error());
    }
    const MonotonicInstant now = clock_.monotonic_now();
    input_deadline_ = now;
    local_last_output_ = now;
    return {};
  }

  std::expected<bool, std::string> backpressure(MonotonicInstant pass_start) {
    auto state = shared_->lock();
    if (!state) return Failure("HEVC 输出队列不可用");
    const bool paused = apply_backpressure(**state, in_flight_, pass_start, previous_pass_start_,
                                           local_last_output_);
    previous_pass_start_ = pass_start;
    return paused;
  }

  // The next event's type, or other when there is none (after a short sleep).
  std::expected<media::EventType, std::string> next_event() {
    auto event = encoder_->events->get_event_no_wait();
    if (!event) {
      if (event.error() == media::codes::no_events_available) {
        std::this_thread::sleep_for(kIdleSleep);
        return media::EventType::other;
      }
      return media_failure("GetEvent: ", event.error());
    }
    if (!*event) return media::EventType::other;
    const auto status = (*event)->status();
    if (!status) return media_failure("MFT event status: ", status.error());
    if (*status != 0) return media_failure("MFT event failure: ", platform::ErrorCode{*status});
    const auto type = (*event)->type();
    if (!type) return media_failure("event GetType: ", type.error());
    return *type;
  }

  std::expected<void, std::string> feed_frame() {
    const MonotonicInstant source_start = clock_.monotonic_now();
    const capture::SourceFrame frame = (*request_.frames)();
    const double source_ms = platform::elapsed_ms(source_start, clock_.monotonic_now());
    if (std::holds_alternative<capture::NoFrame>(frame)) return {};
    // The frame source may have taken a while; a stopped instance hands the encoder nothing
    // more (its first input is what makes the encoder set itself up).
    if (stop_->load()) return {};
    if (auto checked = check_frame(frame); !checked) return checked;

    const MonotonicInstant now = clock_.monotonic_now();
    if (!epoch_) {
      encoder_->writer.epoch_origin_ms = capture::unix_millis(clock_.wall_now());
      epoch_ = now;
    }
    const std::uint64_t slot = frame_slot(platform::saturating_elapsed(*epoch_, now), request_.fps);
    if (slot > next_index_) {
      update_metrics([&](EngineState& s) { s.capture_skipped_slots += slot - next_index_; });
      next_index_ = slot;
    }
    if (encoder_->codec_api &&
        (next_index_ % request_.fps == 0 || encoder_->writer.reset_pending)) {
      (void)encoder_->codec_api->set_value(media::codec_properties::force_key_frame,
                                           media::PropertyValue::uint32(1));
    }

    const MonotonicInstant build_start = clock_.monotonic_now();
    auto sample = build_input_sample(frame);
    if (!sample) return Failure(sample.error());
    const double nv12_ms = platform::elapsed_ms(build_start, clock_.monotonic_now());
    timings_[next_index_] = {clock_.monotonic_now(), source_ms, nv12_ms};
    while (timings_.size() > kTimingEntries)
      timings_.erase(timings_.begin());

    const MonotonicInstant input_start = clock_.monotonic_now();
    if (auto r = encoder_->transform->process_input(0, *sample, 0); !r) {
      return coded_failure("ProcessInput", r.error());
    }
    const double input_ms = platform::elapsed_ms(input_start, clock_.monotonic_now());
    update_metrics([&](EngineState& s) { s.mft_input_ms = input_ms; });
    ++next_index_;
    input_deadline_ = *epoch_ + slot_start(next_index_, request_.fps);
    --need_input_;
    ++in_flight_;
    return {};
  }

  std::expected<void, std::string> check_frame(const capture::SourceFrame& frame) const {
    const auto size_changed = Failure("HEVC 采集尺寸发生变化，请重新连接");
    const std::uint64_t pixels = static_cast<std::uint64_t>(request_.width) * request_.height;
    if (const auto* bgra = std::get_if<capture::BgraFrame>(&frame)) {
      if (bgra->width != request_.width || bgra->height != request_.height || !bgra->bytes ||
          bgra->bytes->size() != pixels * 4) {
        return size_changed;
      }
    } else if (const auto* nv12 = std::get_if<capture::Nv12Frame>(&frame)) {
      if (nv12->width != request_.width || nv12->height != request_.height) return size_changed;
    }
    return {};
  }

  std::expected<std::shared_ptr<media::Sample>, std::string> build_input_sample(
      const capture::SourceFrame& frame) {
    const std::uint32_t width = request_.width;
    const std::uint32_t height = request_.height;
    auto buffer = encoders_.create_2d_media_buffer(width, height, media::kFourccNv12, false);
    if (!buffer) return media_failure("MFCreate2DMediaBuffer: ", buffer.error());
    if (!*buffer)
      return media_failure("MFCreate2DMediaBuffer: ", platform::error_codes::invalid_pointer);
    std::shared_ptr<media::Buffer2D> buffer2d = (*buffer)->as_2d();
    if (!buffer2d) return media_failure("cast IMF2DBuffer: ", platform::error_codes::no_interface);
    auto locked = buffer2d->lock2d();
    if (!locked) return media_failure("Lock2D: ", locked.error());
    if (auto written = write_frame(frame, *locked); !written) {
      (void)buffer2d->unlock2d();
      return Failure(written.error());
    }
    if (auto r = buffer2d->unlock2d(); !r) return media_failure("Unlock2D: ", r.error());
    const auto length = buffer2d->contiguous_length();
    if (!length) return media_failure("GetContiguousLength: ", length.error());
    if (auto r = (*buffer)->set_current_length(*length); !r) {
      return media_failure("SetCurrentLength: ", r.error());
    }
    auto sample = encoders_.create_sample();
    if (!sample) return media_failure("MFCreateSample: ", sample.error());
    if (!*sample) return media_failure("MFCreateSample: ", platform::error_codes::invalid_pointer);
    if (auto r = (*sample)->add_buffer(*buffer); !r) return media_failure("AddBuffer: ", r.error());
    const std::int64_t frame_duration = kHundredNsPerSecond / request_.fps;
    if (auto r = (*sample)->set_time(static_cast<std::int64_t>(next_index_) * frame_duration); !r) {
      return media_failure("SetSampleTime: ", r.error());
    }
    if (auto r = (*sample)->set_duration(frame_duration); !r) {
      return media_failure("SetSampleDuration: ", r.error());
    }
    return *sample;
  }

  std::expected<void, std::string> write_frame(const capture::SourceFrame& frame,
                                               const media::Locked2D& locked) const {
    const std::uint32_t width = request_.width;
    const std::uint32_t height = request_.height;
    if (const auto* nv12 = std::get_if<capture::Nv12Frame>(&frame)) {
      if (!nv12->bytes ||
          nv12->bytes->size() != static_cast<std::uint64_t>(width) * height * 3 / 2) {
        return Failure("NV12 packed frame size invalid");
      }
      if (!locked.scanline0 || locked.pitch < static_cast<std::int32_t>(width)) {
        return Failure("NV12 destination pitch invalid");
      }
      copy_nv12(*nv12->bytes, width, height, locked.scanline0,
                static_cast<std::size_t>(locked.pitch));
      return {};
    }
    const auto& bgra = std::get<capture::BgraFrame>(frame);
    if (!locked.scanline0 || locked.pitch < static_cast<std::int32_t>(width)) {
      return Failure("BGRA/NV12 缓冲区尺寸或步长无效");
    }
    convert_bgra_to_nv12(*bgra.bytes, width, height, locked.scanline0,
                         static_cast<std::size_t>(locked.pitch));
    return {};
  }

  std::expected<std::optional<AccessUnit>, std::string> read_output() {
    std::shared_ptr<media::Sample> given;
    if (!encoder_->provides_samples) {
      auto memory = encoders_.create_memory_buffer(encoder_->output_buffer_size);
      if (!memory) return Failure(media_error_text(memory.error()));
      auto sample = encoders_.create_sample();
      if (!sample) return Failure(media_error_text(sample.error()));
      if (auto r = (*sample)->add_buffer(*memory); !r) return Failure(media_error_text(r.error()));
      given = *sample;
    }
    media::OutputDataBuffer output{0, given, 0};
    const auto result = encoder_->transform->process_output(0, output);
    const bool stream_change =
        (!result && result.error() == media::codes::transform_stream_change) ||
        (output.status & media::kOutputFormatChange) != 0;
    if (stream_change) {
      if (auto r = encoder_->transform->set_output_type(0, encoder_->output_type, 0); !r) {
        return media_failure("SetOutputType(重声明): ", r.error());
      }
      return std::nullopt;
    }
    if (!result) return coded_failure("ProcessOutput", result.error());
    if (!output.sample) return Failure("ProcessOutput 没有样本");
    const auto time = output.sample->time();
    if (!time) return media_failure("GetSampleTime: ", time.error());
    if (*time < 0) return Failure("HEVC 输出时间戳无效");
    if (const auto decode_time = output.sample->get_uint64(media::Attribute::decode_timestamp);
        decode_time && static_cast<std::int64_t>(*decode_time) != *time) {
      return Failure("HEVC 输出包含 B 帧，拒绝低延迟协议");
    }
    const std::uint64_t frame_index =
        static_cast<std::uint64_t>(*time) /
        static_cast<std::uint64_t>(kHundredNsPerSecond / request_.fps);
    auto contiguous = output.sample->contiguous_buffer();
    if (!contiguous) return Failure(media_error_text(contiguous.error()));
    auto data = (*contiguous)->lock();
    if (!data) return Failure(media_error_text(data.error()));
    const std::size_t length = std::min<std::size_t>((*contiguous)->current_length(), data->size());
    std::vector<std::uint8_t> bytes(data->begin(), data->begin() + length);
    if (auto r = (*contiguous)->unlock(); !r) return Failure(media_error_text(r.error()));
    if (bytes.empty()) return std::nullopt;
    return AccessUnit{std::move(bytes), frame_index};
  }

  std::expected<void, std::string> handle_output() {
    const MonotonicInstant read_start = clock_.monotonic_now();
    auto unit = read_output();
    const double output_ms = platform::elapsed_ms(read_start, clock_.monotonic_now());
    update_metrics([&](EngineState& s) { s.mft_output_ms = output_ms; });
    if (!unit) return Failure(unit.error());
    if (!*unit) return {};

    const MonotonicInstant now = clock_.monotonic_now();
    if (in_flight_ > 0) --in_flight_;
    local_last_output_ = now;
    std::optional<InputTiming> timing;
    if (auto it = timings_.find((*unit)->frame_index); it != timings_.end()) {
      timing = it->second;
      timings_.erase(it);
    }
    update_metrics([&](EngineState& s) {
      s.last_output_at = now;
      s.watchdog_at = now;
      if (timing) {
        s.source_ms = timing->source_ms;
        s.nv12_ms = timing->nv12_ms;
        s.encode_ms = platform::elapsed_ms(timing->ready, now);
      }
    });
    if (!pending_) {
      pending_ = std::move(*unit);
      return {};
    }
    const std::uint64_t delta = (*unit)->frame_index - pending_->frame_index;
    if ((*unit)->frame_index <= pending_->frame_index || delta > kMaxFrameDelta) {
      return Failure("HEVC 输出时间戳未递增或样本时长过大");
    }
    if (auto written = write_pending(static_cast<std::uint32_t>(delta) * kTicksPerFrame, now);
        !written) {
      return written;
    }
    pending_ = std::move(*unit);
    return {};
  }

  // Writes the pending access unit now that its duration is known, and queues its packet.
  std::expected<void, std::string> write_pending(std::uint32_t duration_ticks,
                                                 MonotonicInstant now) {
    auto state = shared_->lock();
    if (!state) return Failure("HEVC 输出队列不可用");
    EngineState& s = **state;
    FragmentWriter& writer = encoder_->writer;
    apply_queue_reset(s, writer.counters, writer.reset_pending,
                      {pending_->bytes.size(), pending_->frame_index, in_flight_, now});
    const MonotonicInstant wrap_start = clock_.monotonic_now();
    auto packet = packetize_access_unit(writer, pending_->bytes, pending_->frame_index,
                                        duration_ticks, clock_.monotonic_now());
    s.fmp4_wrap_ms = platform::elapsed_ms(wrap_start, clock_.monotonic_now());
    if (!packet) return Failure(packet.error());
    s.resets_emitted = writer.counters.resets_emitted;
    s.overflow_count = writer.counters.overflow_count;
    s.total_dropped_packets = writer.counters.total_dropped_packets;
    s.waiting_for_keyframe = writer.reset_pending;
    if (!*packet) return {};
    if ((*packet)->size() > kMaxPacketBytes) return Failure("HEVC 分片超过 8MiB");
    const std::uint64_t media_time = writer.epoch_origin_ms + writer.base_index * 1000 / writer.fps;
    if (writer.last_reset_diagnostics) {
      s.last_reset_reason = writer.last_reset_diagnostics->reset_reason;
      s.last_reset_id = writer.last_reset_diagnostics->reset_id;
      writer.last_reset_diagnostics.reset();
    }
    push_packet(s, std::move(**packet), media_time, now);
    return {};
  }

  void drain() {
    media::Transform& transform = *encoder_->transform;
    (void)transform.process_message(media::Message::command_drain);
    const MonotonicInstant start = clock_.monotonic_now();
    while (platform::saturating_elapsed(start, clock_.monotonic_now()) < kDrainTime) {
      auto event = encoder_->events->get_event_no_wait();
      if (!event || !*event) {
        std::this_thread::sleep_for(kIdleSleep);
        continue;
      }
      const auto type = (*event)->type();
      if (type && *type == media::EventType::drain_complete) break;
      if (type && *type == media::EventType::have_output) {
        (void)read_output();
      } else {
        std::this_thread::sleep_for(kIdleSleep);
      }
    }
    (void)transform.process_message(media::Message::notify_end_of_stream);
    (void)transform.process_message(media::Message::command_flush);
    pending_.reset();
    encoder_.reset();
  }

  media::EncoderSystem& encoders_;
  const platform::Clock& clock_;
  EngineRequest request_;
  std::uint64_t instance_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<EngineShared> shared_;
  std::unique_ptr<HardwareHevcEncoder> encoder_;
  std::uint64_t need_input_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t next_index_ = 0;
  std::optional<MonotonicInstant> epoch_;
  MonotonicInstant input_deadline_;
  MonotonicInstant local_last_output_;
  std::optional<MonotonicInstant> previous_pass_start_;
  std::optional<AccessUnit> pending_;
  std::map<std::uint64_t, InputTiming> timings_;
};

std::expected<void, std::string> set_up_and_run(const EngineRuntime& runtime,
                                                const EngineRequest& request,
                                                std::uint64_t instance,
                                                const std::shared_ptr<std::atomic<bool>>& stop,
                                                const std::shared_ptr<EngineShared>& shared) {
  auto apartment = runtime.encoders->initialize_thread();
  if (!apartment) return media_failure("CoInitializeEx(MTA): ", apartment.error());
  auto media_platform = runtime.encoders->startup();
  if (!media_platform) return media_failure("MFStartup: ", media_platform.error());
  EngineRun run(runtime, request, instance, stop, shared);
  return run.run();
}

// Nothing a platform call or the frame source throws may end the process: it ends this run
// like any other failure, so that supervision starts a new instance.
std::expected<void, std::string> run_catching(const EngineRuntime& runtime,
                                              const EngineRequest& request, std::uint64_t instance,
                                              const std::shared_ptr<std::atomic<bool>>& stop,
                                              const std::shared_ptr<EngineShared>& shared) {
  try {
    return set_up_and_run(runtime, request, instance, stop, shared);
  } catch (const std::exception& error) {
    return Failure(std::string("HEVC 编码线程异常: ") + error.what());
  } catch (...) {
    return Failure("HEVC 编码线程异常");
  }
}

// The encoder thread's body: thread and media-platform set-up around one run, and the run's
// failure stored for the owner's next pop.
void hevc_engine_thread_main(EngineRuntime runtime, EngineRequest request, std::uint64_t instance,
                             std::shared_ptr<std::atomic<bool>> stop,
                             std::shared_ptr<EngineShared> shared) {
  platform::set_current_thread_name("mf-hevc-encoder");
  const auto outcome = run_catching(runtime, request, instance, stop, shared);
  if (!outcome) {
    platform::with_lock(*shared, [&](EngineState& s) { s.fatal_error = outcome.error(); });
  }
}

bool valid_request(const EngineRequest& r) {
  // Heights below 2 are refused like widths: an encoder cannot take an empty picture.
  return r.width >= 2 && r.width <= 8192 && r.height >= 2 && r.height <= 8192 && r.width % 2 == 0 &&
         r.height % 2 == 0 && r.fps >= 1 && r.fps <= 60 && r.frames;
}

}  // namespace

EngineRuntime system_engine_runtime() {
  return {media::system_encoder_system(), platform::system_clock(),
          std::make_shared<EncoderThreads>()};
}

std::uint32_t hevc_bitrate_from(const char* percent_text) {
  constexpr std::uint32_t kDefault = 2'000'000;
  if (!percent_text || !*percent_text) return kDefault;
  std::string_view text(percent_text);
  if (text.front() == '+') text.remove_prefix(1);
  std::uint32_t percent = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), percent);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return kDefault;
  percent = std::clamp<std::uint32_t>(percent, 25, 100);
  return std::max<std::uint32_t>(percent * 20'000, 800'000);
}

std::uint32_t hevc_bitrate() {
  return hevc_bitrate_from(std::getenv("QUILLET_HEVC_BITRATE_PERCENT"));
}

std::expected<HevcEngineHandle, std::string> start_hevc_engine(const EngineRuntime& runtime,
                                                               EngineRequest request) {
  const std::uint64_t instance = next_instance_number.fetch_add(1);
  if (!valid_request(request)) return std::unexpected(std::string("HEVC 编码尺寸或帧率无效"));
  if (!runtime.encoders || !runtime.clock || !runtime.threads) {
    return std::unexpected(std::string("无法启动 HEVC 编码线程: no encoder runtime"));
  }
  const MonotonicInstant now = runtime.clock->monotonic_now();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<EngineShared>(now);
  platform::with_lock(*shared, [&](EngineState& s) {
    s.encoder_instance = instance;
    s.start_reason = request.reason;
    s.packet_limit = packet_limit_for(request.fps);
    s.flow_packet_budget = s.packet_limit - 1;
  });
  // The thread shares the platform and the clock but not its own thread group, which joins it.
  EngineRuntime thread_runtime{runtime.encoders, runtime.clock, nullptr};
  auto started = runtime.threads->start(stop, [thread_runtime, request, instance, stop, shared] {
    hevc_engine_thread_main(thread_runtime, request, instance, stop, shared);
  });
  if (!started) return std::unexpected("无法启动 HEVC 编码线程: " + started.error());
  return HevcEngineHandle(std::move(stop), std::move(shared));
}

EncoderThreads::~EncoderThreads() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (Entry& entry : entries)
    entry.stop->store(true);
  for (Entry& entry : entries)
    entry.thread.join();
}

std::expected<void, std::string> EncoderThreads::start(std::shared_ptr<std::atomic<bool>> stop,
                                                       std::function<void()> body) {
  std::unique_lock lock(mutex_);
  join_finished();
  const auto deadline = std::chrono::steady_clock::now() + end_wait_;
  if (!ended_.wait_until(lock, deadline, [&] { return live() < live_limit_; })) {
    return std::unexpected(std::string("上一个编码实例未能及时结束"));
  }
  join_finished();
  const auto entry = entries_.insert(entries_.end(), Entry{{}, std::move(stop), false});
  try {
    // The entry exists before the thread does, and the thread marks it only under the lock,
    // which this start holds until the handle is stored.
    entry->thread = std::thread([this, entry, body = std::move(body)] {
      body();
      {
        std::lock_guard done_lock(mutex_);
        entry->done = true;
      }
      ended_.notify_all();
    });
  } catch (const std::system_error& error) {
    entries_.erase(entry);
    return std::unexpected(std::string(error.what()));
  }
  most_running_ = std::max(most_running_, live());
  return {};
}

std::size_t EncoderThreads::running() {
  std::lock_guard lock(mutex_);
  join_finished();
  return entries_.size();
}

std::size_t EncoderThreads::most_running() const {
  std::lock_guard lock(mutex_);
  return most_running_;
}

std::size_t EncoderThreads::live() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const Entry& entry) { return !entry.done; }));
}

void EncoderThreads::join_finished() {
  std::erase_if(entries_, [](Entry& entry) {
    if (!entry.done) return false;
    entry.thread.join();
    return true;
  });
}

}  // namespace orvo::hevc_engine
