#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/media_encoder.h"
#include "platform/media_encoder_standin.h"
#include "support/required_tools.h"
#include "support/xvfb.h"

namespace orvo::platform::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr ErrorCode kFailure = error_codes::unspecified_failure;
constexpr ErrorCode kBufferTooSmall{0xC00D36B1};
constexpr ErrorCode kInvalidStreamNumber{0xC00D36B3};
constexpr ErrorCode kNoSampleTimestamp{0xC00D36C8};
constexpr ErrorCode kPropertyVariantTypeWrong{0xC00D6D67};
constexpr ErrorCode kAsyncLocked{0xC00D6D77};
constexpr std::uint32_t kSetTypeTestOnly = 0x1;

std::string hex(ErrorCode code) {
  return hex8(code.value);
}

// ---------------------------------------------------------------------------------------------
// The host's configuration steps, recorded as text: "ok", or the failing step and its code.

struct Settings {
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 2'000'000;
};

struct Configured {
  std::shared_ptr<Transform> transform;
  std::shared_ptr<CodecApi> codec;
  std::shared_ptr<EventGenerator> events;
  std::shared_ptr<MediaType> output_type;
  OutputStreamInfo info;
};

std::uint64_t pair64(std::uint32_t high, std::uint32_t low) {
  return static_cast<std::uint64_t>(high) << 32 | low;
}

template <class T>
std::string failed(const std::string& step, const Result<T>& result) {
  return step + ": " + hex(result.error());
}

std::expected<Configured, std::string> configure(EncoderSystem& system, Activate& activate,
                                                 const Settings& settings = {}) {
  (void)activate.set_uint32(Attribute::transform_async_unlock, 1);
  auto transform = activate.activate();
  if (!transform) return std::unexpected(failed("activate", transform));
  if (!*transform) return std::unexpected("activate: no object");
  Configured configured;
  configured.transform = *transform;
  Transform& mft = **transform;
  auto attributes = mft.attributes();
  if (!attributes) return std::unexpected(failed("attributes", attributes));
  if (!*attributes) return std::unexpected("attributes: no object");
  auto async = (*attributes)->get_uint32(Attribute::transform_async);
  if (!async || *async != 1) return std::unexpected("not async");
  if (auto unlocked = (*attributes)->set_uint32(Attribute::transform_async_unlock, 1); !unlocked) {
    return std::unexpected(failed("async unlock", unlocked));
  }
  (void)(*attributes)->set_uint32(Attribute::low_latency, 1);

  configured.codec = mft.codec_api();
  if (configured.codec) {
    const std::pair<Guid, PropertyValue> properties[] = {
        {codec_properties::low_latency_mode, PropertyValue::boolean(true)},
        {codec_properties::common_real_time, PropertyValue::boolean(true)},
        {codec_properties::default_b_picture_count, PropertyValue::uint32(0)},
        {codec_properties::gop_size, PropertyValue::uint32(settings.fps)},
    };
    for (const auto& [property, value] : properties) {
      if (!configured.codec->is_supported(property)) continue;
      if (auto set = configured.codec->set_value(property, value); !set) {
        return std::unexpected(failed("codec property " + guid_text(property), set));
      }
    }
  }

  std::shared_ptr<MediaType> output;
  for (std::uint32_t index = 0; index < 24; ++index) {
    auto type = mft.output_available_type(0, index);
    if (!type || !*type) break;
    auto subtype = (*type)->get_guid(Attribute::subtype);
    if (subtype && *subtype == MediaGuid::hevc) {
      output = *type;
      break;
    }
  }
  if (!output) {
    auto created = system.create_media_type();
    if (!created) return std::unexpected(failed("create output type", created));
    if (!*created) return std::unexpected("create output type: no object");
    output = *created;
    (void)output->set_guid(Attribute::major_type, MediaGuid::video);
    (void)output->set_guid(Attribute::subtype, MediaGuid::hevc);
  }
  (void)output->set_uint32(Attribute::avg_bitrate, settings.bitrate);
  (void)output->set_uint64(Attribute::frame_size, pair64(settings.width, settings.height));
  (void)output->set_uint64(Attribute::frame_rate, pair64(settings.fps, 1));
  (void)output->set_uint32(Attribute::interlace_mode, kInterlaceProgressive);
  (void)output->set_uint32(Attribute::mpeg2_profile, kProfileHevcMain);
  (void)output->set_uint32(Attribute::max_keyframe_spacing, settings.fps);
  if (auto set = mft.set_output_type(0, output, 0); !set) {
    return std::unexpected(failed("set output type", set));
  }
  configured.output_type = output;

  auto input = system.create_media_type();
  if (!input) return std::unexpected(failed("create input type", input));
  if (!*input) return std::unexpected("create input type: no object");
  (void)(*input)->set_guid(Attribute::major_type, MediaGuid::video);
  (void)(*input)->set_guid(Attribute::subtype, MediaGuid::nv12);
  (void)(*input)->set_uint32(Attribute::interlace_mode, kInterlaceProgressive);
  (void)(*input)->set_uint64(Attribute::frame_size, pair64(settings.width, settings.height));
  (void)(*input)->set_uint64(Attribute::frame_rate, pair64(settings.fps, 1));
  if (auto set = mft.set_input_type(0, *input, 0); !set) {
    return std::unexpected(failed("set input type", set));
  }

  auto info = mft.output_stream_info(0);
  if (!info) return std::unexpected(failed("output stream info", info));
  configured.info = *info;
  auto events = mft.event_generator();
  if (!events) return std::unexpected(failed("event generator", events));
  if (!*events) return std::unexpected("event generator: no object");
  configured.events = *events;
  return configured;
}

std::shared_ptr<Activate> first_encoder(EncoderSystem& system) {
  auto found = system.enum_hardware_encoders();
  if (!found || found->empty()) return nullptr;
  return found->front();
}

EncoderCatalogue scripted(const std::function<void(TransformScript&)>& edit) {
  EncoderCatalogue catalogue = catalogues::nvidia();
  edit(catalogue.transforms.front());
  return catalogue;
}

// ---------------------------------------------------------------------------------------------
// NV12 pictures and Annex-B access units.

struct Colour {
  std::uint8_t y, cb, cr;
};
constexpr Colour kRed{81, 90, 240};
constexpr Colour kBlue{41, 240, 110};

using Painter = std::function<Colour(std::uint32_t x, std::uint32_t y)>;

Painter solid(Colour colour) {
  return [colour](std::uint32_t, std::uint32_t) { return colour; };
}

Painter gradient(std::uint32_t shift) {
  return [shift](std::uint32_t x, std::uint32_t y) {
    return Colour{static_cast<std::uint8_t>(16 + (x + y + shift) % 200),
                  static_cast<std::uint8_t>(64 + x % 128), static_cast<std::uint8_t>(64 + y % 128)};
  };
}

// A sample over a 2-D NV12 buffer whose row padding holds junk that must not reach the picture.
std::shared_ptr<Sample> nv12_sample(EncoderSystem& system, const Settings& settings,
                                    const Painter& paint, std::int64_t time) {
  auto buffer = *system.create_2d_media_buffer(settings.width, settings.height, kFourccNv12, false);
  auto view = buffer->as_2d();
  auto locked = *view->lock2d();
  const std::size_t pitch = static_cast<std::size_t>(locked.pitch);
  std::fill_n(locked.scanline0, pitch * (settings.height + settings.height / 2), 0xEE);
  for (std::uint32_t y = 0; y < settings.height; ++y) {
    for (std::uint32_t x = 0; x < settings.width; ++x)
      locked.scanline0[y * pitch + x] = paint(x, y).y;
  }
  std::uint8_t* chroma = locked.scanline0 + pitch * settings.height;
  for (std::uint32_t y = 0; y < settings.height / 2; ++y) {
    for (std::uint32_t x = 0; x < settings.width / 2; ++x) {
      const Colour colour = paint(2 * x, 2 * y);
      chroma[y * pitch + 2 * x] = colour.cb;
      chroma[y * pitch + 2 * x + 1] = colour.cr;
    }
  }
  (void)view->unlock2d();
  (void)buffer->set_current_length(*view->contiguous_length());
  auto sample = *system.create_sample();
  (void)sample->add_buffer(buffer);
  (void)sample->set_time(time);
  (void)sample->set_duration(10'000'000 / settings.fps);
  return sample;
}

// NAL unit types of an access unit, in order.
std::vector<int> nal_types(const Bytes& unit) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      types.push_back((unit[i + 3] >> 1) & 0x3F);
      i += 2;
    }
  }
  return types;
}

bool contains(const std::vector<int>& types, int type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool is_idr_with_parameter_sets(const Bytes& unit) {
  const auto types = nal_types(unit);
  return contains(types, 32) && contains(types, 33) && contains(types, 34) &&
         (contains(types, 19) || contains(types, 20));
}

bool is_idr(const Bytes& unit) {
  const auto types = nal_types(unit);
  return contains(types, 19) || contains(types, 20);
}

// The bytes of the VPS, SPS and PPS units of an access unit.
Bytes parameter_sets(const Bytes& unit) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) starts.push_back(i + 3);
  }
  Bytes sets;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const int type = (unit[starts[n]] >> 1) & 0x3F;
    if (type < 32 || type > 34) continue;
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : unit.size();
    while (end > starts[n] && unit[end - 1] == 0)
      --end;
    sets.insert(sets.end(), unit.begin() + starts[n], unit.begin() + end);
  }
  return sets;
}

// ---------------------------------------------------------------------------------------------
// Driving a configured transform through its events, as the host's encoder thread does.

struct Output {
  Bytes bytes;
  std::int64_t time = 0;
  std::int64_t duration = 0;
  std::optional<std::int64_t> decode_time;
};

class Stream {
 public:
  Stream(EncoderSystem& system, Configured configured, Settings settings = {})
      : system_(system), configured_(std::move(configured)), settings_(settings) {}

  Transform& transform() { return *configured_.transform; }
  Configured& configured() { return configured_; }
  std::int64_t frame_time(std::uint32_t index) const {
    return static_cast<std::int64_t>(index) * (10'000'000 / settings_.fps);
  }

  Result<void> start() {
    if (auto begun = transform().process_message(Message::notify_begin_streaming); !begun) {
      return begun;
    }
    return transform().process_message(Message::notify_start_of_stream);
  }

  Result<void> feed(const Painter& paint) {
    auto sample = nv12_sample(system_, settings_, paint, frame_time(fed));
    auto result = transform().process_input(0, sample, 0);
    if (result) {
      ++fed;
      --need;
    }
    return result;
  }

  // Handles one event; false when the queue was empty.
  bool poll() {
    auto event = configured_.events->get_event_no_wait();
    if (!event) {
      if (event.error() != codes::no_events_available) event_failures.push_back(event.error());
      return false;
    }
    const auto status = (*event)->status();
    if (*status != 0) {
      failed_statuses.push_back(*status);
      return true;
    }
    switch (*(*event)->type()) {
      case EventType::need_input:
        ++need;
        break;
      case EventType::have_output:
        read_output();
        break;
      case EventType::drain_complete:
        drained = true;
        break;
      case EventType::other:
        break;
    }
    max_outstanding = std::max(max_outstanding, need + fed - static_cast<int>(outputs.size()));
    return true;
  }

  // Feeds `frames` pictures whenever the transform asks, until it has given that many outputs
  // (or stops giving them). `force_at` frames get a keyframe request first.
  void run(std::uint32_t frames, const std::function<Painter(std::uint32_t)>& picture,
           const std::set<std::uint32_t>& force_at = {}) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (outputs.size() < frames && std::chrono::steady_clock::now() < give_up) {
      if (need > 0 && static_cast<std::uint32_t>(fed) < frames) {
        if (force_at.contains(fed) && configured_.codec) {
          (void)configured_.codec->set_value(codec_properties::force_key_frame,
                                             PropertyValue::uint32(1));
        }
        if (auto fed_one = feed(picture(fed)); !fed_one) input_failures.push_back(fed_one.error());
      }
      if (!poll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!failed_statuses.empty() || !input_failures.empty() || !output_failures.empty() ||
          !event_failures.empty()) {
        return;
      }
    }
  }

  // Polls until `done` holds or the transform stays quiet for a while.
  void wait_for(const std::function<bool()>& done, std::chrono::milliseconds quiet) {
    auto last_event = std::chrono::steady_clock::now();
    const auto give_up = last_event + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      if (poll()) {
        last_event = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_event > quiet) {
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  Bytes stream_bytes() const {
    Bytes all;
    for (const Output& output : outputs)
      all.insert(all.end(), output.bytes.begin(), output.bytes.end());
    return all;
  }

  int need = 0;
  int fed = 0;
  int max_outstanding = 0;
  int stream_changes = 0;
  bool drained = false;
  std::vector<Output> outputs;
  std::vector<std::uint32_t> failed_statuses;
  std::vector<ErrorCode> event_failures;
  std::vector<ErrorCode> input_failures;
  std::vector<ErrorCode> output_failures;

 private:
  void read_output() {
    OutputDataBuffer buffer;
    if (!configured_.info.flags) {
      const std::uint32_t size = std::max<std::uint32_t>(configured_.info.size, 4096);
      buffer.sample = *system_.create_sample();
      (void)buffer.sample->add_buffer(*system_.create_memory_buffer(size));
    }
    auto result = transform().process_output(0, buffer);
    if (!result && result.error() == codes::transform_stream_change) {
      EXPECT_EQ(buffer.status & kOutputFormatChange, kOutputFormatChange);
      ++stream_changes;
      auto again = transform().set_output_type(0, configured_.output_type, 0);
      if (!again) output_failures.push_back(again.error());
      return;
    }
    if (!result) {
      output_failures.push_back(result.error());
      return;
    }
    Output output;
    auto contiguous = *buffer.sample->contiguous_buffer();
    auto bytes = *contiguous->lock();
    output.bytes.assign(bytes.begin(), bytes.begin() + contiguous->current_length());
    (void)contiguous->unlock();
    output.time = *buffer.sample->time();
    output.duration = *buffer.sample->duration();
    if (auto decode = buffer.sample->get_uint64(Attribute::decode_timestamp)) {
      output.decode_time = static_cast<std::int64_t>(*decode);
    }
    outputs.push_back(std::move(output));
  }

  EncoderSystem& system_;
  Configured configured_;
  Settings settings_;
};

struct StreamSetup {
  std::shared_ptr<StandinEncoderSystem> system;
  std::unique_ptr<Stream> stream;
};

StreamSetup started_stream(EncoderCatalogue catalogue, Settings settings = {}) {
  StreamSetup setup;
  setup.system = make_standin_encoder_system(std::move(catalogue));
  auto configured = configure(*setup.system, *first_encoder(*setup.system), settings);
  if (!configured) {
    ADD_FAILURE() << configured.error();
    return setup;
  }
  setup.stream = std::make_unique<Stream>(*setup.system, std::move(*configured), settings);
  if (auto started = setup.stream->start(); !started) ADD_FAILURE() << hex(started.error());
  return setup;
}

std::function<Painter(std::uint32_t)> still(Colour colour) {
  return [colour](std::uint32_t) { return solid(colour); };
}

// Red, then a moving gradient, then blue.
Painter test_picture(std::uint32_t frame) {
  if (frame < 10) return solid(kRed);
  if (frame < 20) return gradient(frame * 4);
  return solid(kBlue);
}

// ---------------------------------------------------------------------------------------------

TEST(GuidText, WritesUpperCaseHexGroupsWithoutBraces) {
  EXPECT_EQ(guid_text(codec_properties::low_latency_mode), "9C27891A-ED7A-40E1-88E8-B22727A024EE");
  EXPECT_EQ(guid_text(Guid{0xA, 0x1, 0xB, {0, 1, 2, 3, 4, 5, 6, 0xF}}),
            "0000000A-0001-000B-0001-02030405060F");
}

TEST(MediaErrorCodes, CarryTheSystemsMessages) {
  EXPECT_EQ(system_message(codes::no_events_available),
            "There are no events available in the queue.");
  EXPECT_EQ(system_message(codes::transform_need_more_input),
            "The transform cannot produce output until it gets more input samples.");
  for (ErrorCode code :
       {codes::no_events_available, codes::transform_stream_change,
        codes::transform_need_more_input, codes::transform_type_not_set, codes::attribute_not_found,
        codes::not_accepting, codes::invalid_media_type, codes::no_more_types,
        codes::invalid_request, codes::shutdown, kBufferTooSmall, kInvalidStreamNumber,
        kNoSampleTimestamp, kPropertyVariantTypeWrong, kAsyncLocked}) {
    EXPECT_EQ(system_message(code).find("Unknown error"), std::string::npos) << hex(code);
  }
}

// ---------------------------------------------------------------------------------------------
// Catalogues.

std::string names(const Result<std::vector<std::shared_ptr<Activate>>>& found) {
  if (!found) return "failed " + hex(found.error());
  std::string text;
  for (const auto& activate : *found) {
    auto name = activate->friendly_name();
    text += (text.empty() ? "" : "|") + name->value_or("(none)");
  }
  return text;
}

std::string adapters(StandinEncoderSystem& system) {
  auto factory = *system.create_adapter_factory();
  std::string text;
  for (std::uint32_t index = 0;; ++index) {
    auto adapter = *factory->adapter(index);
    if (!adapter) break;
    text += (text.empty() ? "" : "|") + hex8(adapter->vendor_id).substr(4) + ":" +
            names(system.enum_hardware_encoders_for_adapter(adapter->luid));
  }
  return text;
}

constexpr const char* kNvidiaName = "NVIDIA HEVC Encoder (x265 software stand-in)";
constexpr const char* kIntelName =
    "Intel(R) Quick Sync Video H.265 Encoder MFT (x265 software stand-in)";

TEST(Catalogues, ListAdaptersAndTheirTransforms) {
  struct Case {
    const char* name;
    EncoderCatalogue catalogue;
    std::string global;
    std::string per_adapter;
  };
  const std::string nvidia = kNvidiaName;
  const std::string intel = kIntelName;
  const Case cases[] = {
      {"none", catalogues::none(), "", ""},
      {"nvidia", catalogues::nvidia(), nvidia, "10DE:" + nvidia},
      {"intel", catalogues::intel(), intel, "8086:" + intel},
      {"both", catalogues::both(), nvidia + "|" + intel, "10DE:" + nvidia + "|8086:" + intel},
  };
  for (const Case& c : cases) {
    auto system = make_standin_encoder_system(c.catalogue);
    EXPECT_EQ(names(system->enum_hardware_encoders()), c.global) << c.name;
    EXPECT_EQ(adapters(*system), c.per_adapter) << c.name;
  }
}

TEST(Catalogues, AnUnknownAdapterHasNoEncodersAndFailuresAreScripted) {
  auto system = make_standin_encoder_system(catalogues::nvidia());
  EXPECT_EQ(names(system->enum_hardware_encoders_for_adapter(0x1234)), "");

  EncoderCatalogue failing = catalogues::nvidia();
  failing.enumeration_failure = ErrorCode{0x80070005};
  failing.adapter_factory_failure = ErrorCode{0x887A0004};
  failing.initialize_thread_failure = error_codes::changed_thread_mode;
  failing.startup_failure = ErrorCode{0xC00D36B0};
  auto broken = make_standin_encoder_system(failing);
  EXPECT_EQ(names(broken->enum_hardware_encoders()), "failed 80070005");
  EXPECT_EQ(names(broken->enum_hardware_encoders_for_adapter(failing.adapters[0].luid)),
            "failed 80070005");
  EXPECT_EQ(broken->create_adapter_factory().error(), ErrorCode{0x887A0004});
  EXPECT_EQ(broken->initialize_thread().error(), error_codes::changed_thread_mode);
  EXPECT_EQ(broken->startup().error(), ErrorCode{0xC00D36B0});
  EXPECT_TRUE(system->initialize_thread().has_value());
  EXPECT_TRUE(system->startup().has_value());
}

// Runs in a child process, so that the system is built from the environment set there.
int check_system_from_environment(const char* value, const std::string& expected_adapters,
                                  const std::string& expected_stderr) {
  if (value) {
    setenv("HOST_STANDIN_HEVC_ENCODERS", value, 1);
  } else {
    unsetenv("HOST_STANDIN_HEVC_ENCODERS");
  }
  const std::string log = ::testing::TempDir() + "/standin_env_" + std::to_string(getpid());
  const int saved = dup(STDERR_FILENO);
  const int file = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  dup2(file, STDERR_FILENO);
  auto system = system_encoder_system();
  auto again = system_encoder_system();
  dup2(saved, STDERR_FILENO);
  std::ifstream in(log);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  unlink(log.c_str());
  std::string found;
  auto factory = *system->create_adapter_factory();
  for (std::uint32_t index = 0; auto adapter = *factory->adapter(index); ++index) {
    found += (found.empty() ? "" : "|") + hex8(adapter->vendor_id).substr(4);
  }
  if (system != again) return 1;
  if (found != expected_adapters) return 2;
  if (written != expected_stderr) return 3;
  return 0;
}

TEST(SystemEncoderSystem, TheEnvironmentNamesTheCatalogue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    std::string adapters;
    std::string stderr_text;
  };
  const Case cases[] = {
      {nullptr, "10DE", ""},
      {"nvidia", "10DE", ""},
      {"intel", "8086", ""},
      {"both", "10DE|8086", ""},
      {"none", "", ""},
      {"amd", "10DE",
       "HOST_STANDIN_HEVC_ENCODERS: unknown catalogue \"amd\" (nvidia, intel, both, none); using "
       "nvidia\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(std::exit(check_system_from_environment(c.value, c.adapters, c.stderr_text)),
                ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

// ---------------------------------------------------------------------------------------------
// Activation and attributes.

TEST(Activation, EachActivationMakesANewTransformThatLivesAsLongAsItsReferences) {
  auto system = make_standin_encoder_system(catalogues::nvidia());
  auto activate = first_encoder(*system);
  auto first = *activate->activate();
  auto second = *activate->activate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(system->stats().activations, 2u);
  EXPECT_EQ(system->stats().live_transforms, 2u);
  auto events = *first->event_generator();
  first.reset();
  EXPECT_EQ(system->stats().live_transforms, 2u) << "the event generator holds the transform";
  events.reset();
  second.reset();
  EXPECT_EQ(system->stats().live_transforms, 0u);
}

TEST(Activation, AWorkerThreadThatCannotStartFailsTheActivation) {
  auto system = make_standin_encoder_system(scripted([](TransformScript& script) {
    script.failures[ScriptedCall::worker_thread] = {kFailure, false, 1};
  }));
  auto activate = first_encoder(*system);
  auto first = activate->activate();
  ASSERT_TRUE(first && *first);
  auto second = activate->activate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), error_codes::out_of_memory);
  EXPECT_EQ(system->stats().activations, 1u);
  EXPECT_EQ(system->stats().live_transforms, 1u);
}

TEST(Activation, NamesAndAsynchronyComeFromTheScript) {
  auto system = make_standin_encoder_system(scripted([](TransformScript& script) {
    script.friendly_name.reset();
    script.asynchronous = false;
  }));
  auto activate = first_encoder(*system);
  EXPECT_EQ(*activate->friendly_name(), std::nullopt);
  EXPECT_EQ(configure(*system, *activate).error(), "not async");

  auto async_system = make_standin_encoder_system(catalogues::nvidia());
  auto transform = *first_encoder(*async_system)->activate();
  auto attributes = *transform->attributes();
  EXPECT_EQ(*attributes->get_uint32(Attribute::transform_async), 1u);
  EXPECT_EQ(attributes->get_uint32(Attribute::low_latency).error(), codes::attribute_not_found);
  EXPECT_TRUE(attributes->set_uint32(Attribute::low_latency, 1));
  EXPECT_EQ(*attributes->get_uint32(Attribute::low_latency), 1u);
}

TEST(Activation, AnAsynchronousTransformIsLockedUntilTheCallerUnlocksIt) {
  auto system = make_standin_encoder_system(catalogues::nvidia());
  auto transform = *first_encoder(*system)->activate();
  auto type = *system->create_media_type();
  OutputDataBuffer buffer;
  EXPECT_EQ(transform->output_available_type(0, 0).error(), kAsyncLocked);
  EXPECT_EQ(transform->set_output_type(0, type, 0).error(), kAsyncLocked);
  EXPECT_EQ(transform->set_input_type(0, type, 0).error(), kAsyncLocked);
  EXPECT_EQ(transform->output_stream_info(0).error(), kAsyncLocked);
  EXPECT_EQ(transform->process_message(Message::notify_begin_streaming).error(), kAsyncLocked);
  EXPECT_EQ(transform->process_input(0, *system->create_sample(), 0).error(), kAsyncLocked);
  EXPECT_EQ(transform->process_output(0, buffer).error(), kAsyncLocked);
  ASSERT_TRUE((*transform->attributes())->set_uint32(Attribute::transform_async_unlock, 1));
  EXPECT_TRUE(transform->output_available_type(0, 0).has_value());
}

// ---------------------------------------------------------------------------------------------
// Codec properties.

TEST(CodecApi, SupportsTheEncoderPropertiesUnlessScriptedOtherwise) {
  auto system = make_standin_encoder_system(scripted([](TransformScript& script) {
    script.unsupported_properties = {codec_properties::common_real_time};
    script.refused_properties = {codec_properties::default_b_picture_count};
  }));
  auto transform = *first_encoder(*system)->activate();
  auto codec = transform->codec_api();
  ASSERT_TRUE(codec);
  const Guid unknown{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_TRUE(codec->is_supported(codec_properties::low_latency_mode));
  EXPECT_TRUE(codec->is_supported(codec_properties::gop_size));
  EXPECT_TRUE(codec->is_supported(codec_properties::force_key_frame));
  EXPECT_TRUE(codec->is_supported(codec_properties::default_b_picture_count));
  EXPECT_EQ(codec->is_supported(codec_properties::common_real_time).error(),
            error_codes::not_implemented);
  EXPECT_EQ(codec->is_supported(unknown).error(), error_codes::not_implemented);

  EXPECT_TRUE(codec->set_value(codec_properties::low_latency_mode, PropertyValue::boolean(true)));
  EXPECT_TRUE(codec->set_value(codec_properties::gop_size, PropertyValue::uint32(30)));
  EXPECT_EQ(
      codec->set_value(codec_properties::default_b_picture_count, PropertyValue::uint32(0)).error(),
      error_codes::invalid_argument);
  EXPECT_EQ(codec->set_value(codec_properties::low_latency_mode, PropertyValue::uint32(1)).error(),
            kPropertyVariantTypeWrong);
  EXPECT_EQ(codec->set_value(codec_properties::gop_size, PropertyValue::boolean(true)).error(),
            kPropertyVariantTypeWrong);
}

TEST(CodecApi, RefusingTheValueFailsTheCandidateWithThePropertyName) {
  auto system = make_standin_encoder_system(scripted(
      [](TransformScript& script) { script.refused_properties = {codec_properties::gop_size}; }));
  EXPECT_EQ(configure(*system, *first_encoder(*system)).error(),
            "codec property 95F31B26-95A4-41AA-9303-246A7FC6EEF1: 80070057");
}

// ---------------------------------------------------------------------------------------------
// Media types.

TEST(MediaTypes, OutputTypesOfferHevcFirstThenH264) {
  for (bool offers_hevc : {true, false}) {
    auto system = make_standin_encoder_system(
        scripted([&](TransformScript& script) { script.offers_hevc_output_type = offers_hevc; }));
    auto transform = *first_encoder(*system)->activate();
    (void)(*transform->attributes())->set_uint32(Attribute::transform_async_unlock, 1);
    std::vector<MediaGuid> subtypes;
    std::uint32_t index = 0;
    Result<std::shared_ptr<MediaType>> type;
    while ((type = transform->output_available_type(0, index))) {
      EXPECT_EQ(*(*type)->get_guid(Attribute::major_type), MediaGuid::video);
      subtypes.push_back(*(*type)->get_guid(Attribute::subtype));
      ++index;
    }
    EXPECT_EQ(type.error(), codes::no_more_types);
    const std::vector<MediaGuid> expected =
        offers_hevc ? std::vector{MediaGuid::hevc, MediaGuid::h264} : std::vector{MediaGuid::h264};
    EXPECT_EQ(subtypes, expected);
    EXPECT_EQ(transform->output_available_type(1, 0).error(), kInvalidStreamNumber);
    // Without an HEVC type on offer the host builds its own, which the transform accepts.
    EXPECT_TRUE(configure(*system, *first_encoder(*system)).has_value());
  }
}

struct TypeRig {
  std::shared_ptr<StandinEncoderSystem> system;
  std::shared_ptr<Transform> transform;
};

TypeRig type_rig(EncoderCatalogue catalogue = catalogues::nvidia()) {
  TypeRig rig{make_standin_encoder_system(std::move(catalogue)), nullptr};
  rig.transform = *first_encoder(*rig.system)->activate();
  (void)(*rig.transform->attributes())->set_uint32(Attribute::transform_async_unlock, 1);
  return rig;
}

std::shared_ptr<MediaType> hevc_type(EncoderSystem& system, const Settings& settings = {}) {
  auto type = *system.create_media_type();
  (void)type->set_guid(Attribute::major_type, MediaGuid::video);
  (void)type->set_guid(Attribute::subtype, MediaGuid::hevc);
  (void)type->set_uint32(Attribute::avg_bitrate, settings.bitrate);
  (void)type->set_uint64(Attribute::frame_size, pair64(settings.width, settings.height));
  (void)type->set_uint64(Attribute::frame_rate, pair64(settings.fps, 1));
  return type;
}

std::shared_ptr<MediaType> nv12_type(EncoderSystem& system, const Settings& settings = {}) {
  auto type = *system.create_media_type();
  (void)type->set_guid(Attribute::major_type, MediaGuid::video);
  (void)type->set_guid(Attribute::subtype, MediaGuid::nv12);
  (void)type->set_uint64(Attribute::frame_size, pair64(settings.width, settings.height));
  (void)type->set_uint64(Attribute::frame_rate, pair64(settings.fps, 1));
  return type;
}

TEST(MediaTypes, TheOutputTypeNeedsHevcSizeRateAndBitrate) {
  struct Case {
    const char* name;
    std::function<void(MediaType&)> spoil;
  };
  const Case cases[] = {
      {"h264", [](MediaType& t) { (void)t.set_guid(Attribute::subtype, MediaGuid::h264); }},
      {"nv12", [](MediaType& t) { (void)t.set_guid(Attribute::subtype, MediaGuid::nv12); }},
      {"no size", [](MediaType& t) { (void)t.set_uint32(Attribute::frame_size, 0); }},
      {"odd width",
       [](MediaType& t) { (void)t.set_uint64(Attribute::frame_size, pair64(321, 240)); }},
      {"zero rate", [](MediaType& t) { (void)t.set_uint64(Attribute::frame_rate, pair64(0, 1)); }},
      {"no bitrate", [](MediaType& t) { (void)t.set_uint64(Attribute::avg_bitrate, 1); }},
      {"interlaced", [](MediaType& t) { (void)t.set_uint32(Attribute::interlace_mode, 3); }},
      {"main 10", [](MediaType& t) { (void)t.set_uint32(Attribute::mpeg2_profile, 2); }},
  };
  for (const Case& c : cases) {
    auto rig = type_rig();
    auto type = hevc_type(*rig.system);
    c.spoil(*type);
    EXPECT_EQ(rig.transform->set_output_type(0, type, 0).error(), codes::invalid_media_type)
        << c.name;
  }
  auto rig = type_rig();
  EXPECT_TRUE(rig.transform->set_output_type(0, hevc_type(*rig.system), 0));
}

TEST(MediaTypes, TheInputTypeIsNv12OfTheOutputsSizeAndRateSetAfterIt) {
  auto rig = type_rig();
  EXPECT_EQ(rig.transform->set_input_type(0, nv12_type(*rig.system), 0).error(),
            codes::transform_type_not_set);
  EXPECT_EQ(rig.transform->output_stream_info(0).error(), codes::transform_type_not_set);
  // A test-only call checks the type without setting it.
  ASSERT_TRUE(rig.transform->set_output_type(0, hevc_type(*rig.system), kSetTypeTestOnly));
  EXPECT_EQ(rig.transform->set_input_type(0, nv12_type(*rig.system), 0).error(),
            codes::transform_type_not_set);
  ASSERT_TRUE(rig.transform->set_output_type(0, hevc_type(*rig.system), 0));

  const Settings other_size{640, 480, 30, 2'000'000};
  const Settings other_rate{320, 240, 25, 2'000'000};
  auto hevc_input = nv12_type(*rig.system);
  (void)hevc_input->set_guid(Attribute::subtype, MediaGuid::hevc);
  for (const auto& wrong :
       {nv12_type(*rig.system, other_size), nv12_type(*rig.system, other_rate), hevc_input}) {
    EXPECT_EQ(rig.transform->set_input_type(0, wrong, 0).error(), codes::invalid_media_type);
  }
  EXPECT_TRUE(rig.transform->set_input_type(0, nv12_type(*rig.system), 0));
  auto info = rig.transform->output_stream_info(0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->flags, kProvidesSamples);
  EXPECT_EQ(rig.transform->output_stream_info(1).error(), kInvalidStreamNumber);
}

TEST(MediaTypes, StreamInfoReportsCallerSamplesAndTheirSize) {
  auto system = make_standin_encoder_system(scripted([](TransformScript& script) {
    script.provides_samples = false;
    script.output_sample_size = 65536;
  }));
  auto configured = configure(*system, *first_encoder(*system));
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(configured->info.flags, 0u);
  EXPECT_EQ(configured->info.size, 65536u);
}

// ---------------------------------------------------------------------------------------------
// Scripted failures of the configuration steps.

TEST(ScriptedFailures, FailTheirConfigurationStep) {
  const ErrorCode code{0x8007000E};
  struct Case {
    ScriptedCall call;
    ScriptedFailure failure;
    bool offers_hevc;
    std::string expected;
  };
  const Case cases[] = {
      {ScriptedCall::activate, {code}, true, "activate: 8007000E"},
      {ScriptedCall::activate, {code, true}, true, "activate: no object"},
      {ScriptedCall::attributes, {code}, true, "attributes: 8007000E"},
      {ScriptedCall::attributes, {code, true}, true, "attributes: no object"},
      {ScriptedCall::async_unlock, {code}, true, "async unlock: 8007000E"},
      {ScriptedCall::codec_api, {code}, true, "ok, no codec interface"},
      {ScriptedCall::output_available_type, {code}, true, "ok"},
      {ScriptedCall::output_available_type, {code, true}, true, "ok"},
      {ScriptedCall::create_media_type, {code}, false, "create output type: 8007000E"},
      {ScriptedCall::create_media_type, {code, true}, false, "create output type: no object"},
      {ScriptedCall::create_media_type, {code, false, 1}, false, "create input type: 8007000E"},
      {ScriptedCall::create_media_type, {code}, true, "create input type: 8007000E"},
      {ScriptedCall::set_output_type, {code}, true, "set output type: 8007000E"},
      {ScriptedCall::set_input_type, {code}, true, "set input type: 8007000E"},
      {ScriptedCall::output_stream_info, {code}, true, "output stream info: 8007000E"},
      {ScriptedCall::event_generator, {code}, true, "event generator: 8007000E"},
      {ScriptedCall::event_generator, {code, true}, true, "event generator: no object"},
  };
  for (const Case& c : cases) {
    auto system = make_standin_encoder_system(scripted([&](TransformScript& script) {
      script.offers_hevc_output_type = c.offers_hevc;
      script.failures[c.call] = c.failure;
    }));
    auto configured = configure(*system, *first_encoder(*system));
    std::string outcome = configured ? "ok" : configured.error();
    if (configured && !configured->codec) outcome += ", no codec interface";
    EXPECT_EQ(outcome, c.expected) << c.expected;
  }
}

TEST(ScriptedFailures, FireOnceTheirCountOfCallsHasSucceeded) {
  auto system = make_standin_encoder_system(scripted([](TransformScript& script) {
    script.failures[ScriptedCall::activate] = {kFailure, false, 1};
    script.failures[ScriptedCall::set_output_type] = {kFailure, false, 1};
    script.failures[ScriptedCall::output_available_type] = {kFailure, false, 1};
  }));
  auto activate = first_encoder(*system);
  auto configured = configure(*system, *activate);
  ASSERT_TRUE(configured) << configured.error();
  Transform& transform = *configured->transform;
  EXPECT_EQ(transform.output_available_type(0, 1).error(), kFailure);
  EXPECT_EQ(transform.set_output_type(0, configured->output_type, 0).error(), kFailure);
  EXPECT_EQ(transform.set_output_type(0, configured->output_type, 0).error(), kFailure);
  // Activations are counted over every activation object of the script.
  EXPECT_EQ(configure(*system, *first_encoder(*system)).error(), "activate: 80004005");
  EXPECT_EQ(configure(*system, *activate).error(), "activate: 80004005");
}

TEST(ScriptedFailures, MediaTypeFailuresBelongToTheTransformBeingConfigured) {
  EncoderCatalogue catalogue = catalogues::both();
  catalogue.transforms[0].failures[ScriptedCall::create_media_type] = {kFailure};
  auto system = make_standin_encoder_system(catalogue);
  auto found = *system->enum_hardware_encoders();
  EXPECT_EQ(configure(*system, *found[0]).error(), "create input type: 80004005");
  EXPECT_TRUE(configure(*system, *found[1]).has_value());
  EXPECT_TRUE(system->create_media_type().has_value());
}

TEST(ScriptedFailures, FailTheirStreamingCalls) {
  const ErrorCode code{0x887A0005};
  struct Case {
    ScriptedCall call;
    std::uint32_t after;
    std::string expected;
  };
  const Case cases[] = {
      {ScriptedCall::begin_streaming, 0, "start 887A0005"},
      {ScriptedCall::start_of_stream, 0, "start 887A0005"},
      {ScriptedCall::process_input, 2, "inputs 2, input failure 887A0005"},
      {ScriptedCall::process_output, 1, "outputs 1, output failure 887A0005"},
      {ScriptedCall::get_event, 3, "events 3, event failure 887A0005"},
  };
  for (const Case& c : cases) {
    auto system = make_standin_encoder_system(scripted([&](TransformScript& script) {
      script.failures[c.call] = {code, false, c.after};
    }));
    auto configured = configure(*system, *first_encoder(*system));
    ASSERT_TRUE(configured) << configured.error();
    Stream stream(*system, std::move(*configured));
    if (auto started = stream.start(); !started) {
      EXPECT_EQ("start " + hex(started.error()), c.expected);
      continue;
    }
    stream.run(4, still(kRed));
    std::string outcome;
    if (!stream.input_failures.empty()) {
      outcome = "inputs " + std::to_string(stream.fed) + ", input failure " +
                hex(stream.input_failures.front());
    } else if (!stream.output_failures.empty()) {
      outcome = "outputs " + std::to_string(stream.outputs.size()) + ", output failure " +
                hex(stream.output_failures.front());
    } else if (!stream.event_failures.empty()) {
      // Two NeedInput events and the first HaveOutput came through.
      outcome = "events 3, event failure " + hex(stream.event_failures.front());
      EXPECT_EQ(stream.outputs.size(), 1u);
    } else {
      outcome = "no failure";
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST(ScriptedFailures, AnEventQueryCanSucceedWithoutAnEvent) {
  auto setup = started_stream(scripted([](TransformScript& script) {
    script.failures[ScriptedCall::get_event] = {kFailure, true, 0};
  }));
  auto event = setup.stream->configured().events->get_event_no_wait();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Buffers and samples.

TEST(Buffers, TwoDimensionalNv12BuffersPadTheirRowsAndOfferAContiguousView) {
  auto system = make_standin_encoder_system(catalogues::none());
  auto buffer = *system->create_2d_media_buffer(6, 4, kFourccNv12, false);
  auto view = buffer->as_2d();
  ASSERT_TRUE(view);
  EXPECT_EQ(*view->contiguous_length(), 6u * 6u);
  auto locked = *view->lock2d();
  ASSERT_GE(locked.pitch, 6);
  EXPECT_NE(locked.pitch, 6) << "rows are padded, so callers must honour the pitch";
  for (int row = 0; row < 6; ++row) {
    for (int x = 0; x < 6; ++x)
      locked.scanline0[row * locked.pitch + x] = row * 10 + x;
  }
  EXPECT_EQ(buffer->lock().error(), codes::invalid_request) << "already locked as 2-D";
  ASSERT_TRUE(view->unlock2d());
  EXPECT_EQ(view->unlock2d().error(), codes::invalid_request);

  auto linear = *buffer->lock();
  ASSERT_EQ(linear.size(), 36u);
  EXPECT_EQ(linear[0], 0);
  EXPECT_EQ(linear[7], 11);
  EXPECT_EQ(linear[35], 55);
  linear[8] = 99;
  ASSERT_TRUE(buffer->unlock());
  locked = *view->lock2d();
  EXPECT_EQ(locked.scanline0[locked.pitch + 2], 99) << "the contiguous view writes back";
  (void)view->unlock2d();

  EXPECT_TRUE(buffer->set_current_length(36));
  EXPECT_EQ(buffer->set_current_length(37).error(), error_codes::invalid_argument);
  for (auto [width, height, fourcc, bottom_up] : {std::tuple{7u, 4u, kFourccNv12, false},
                                                  {6u, 4u, 0x34325241u, false},
                                                  {6u, 4u, kFourccNv12, true},
                                                  {0u, 4u, kFourccNv12, false}}) {
    EXPECT_EQ(system->create_2d_media_buffer(width, height, fourcc, bottom_up).error(),
              error_codes::invalid_argument);
  }
}

// Released pictures' memory goes to the next buffer of the same size without being cleared, so
// only what a caller writes, and nothing of the earlier picture, may show through its views.
TEST(Buffers, AReleasedPicturesMemoryServesTheNextBufferOfItsSizeOnly) {
  auto system = make_standin_encoder_system(catalogues::none());
  {
    auto earlier = *system->create_2d_media_buffer(6, 4, kFourccNv12, false);
    auto locked = *earlier->as_2d()->lock2d();
    std::fill_n(locked.scanline0, static_cast<std::size_t>(locked.pitch) * 6, 0x11);
    (void)earlier->as_2d()->unlock2d();
    ASSERT_TRUE(earlier->set_current_length(36));
  }
  EXPECT_EQ(system->stats().picture_memory_reuses, 0u);

  auto reused = *system->create_2d_media_buffer(6, 4, kFourccNv12, false);
  EXPECT_EQ(system->stats().picture_memory_reuses, 1u);
  EXPECT_EQ(reused->current_length(), 0u) << "a reused buffer starts empty";
  auto view = reused->as_2d();
  auto locked = *view->lock2d();
  std::vector<std::uint8_t> picture(36);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<std::uint8_t>(100 + i);
    locked.scanline0[(i / 6) * locked.pitch + i % 6] = picture[i];
  }
  ASSERT_TRUE(view->unlock2d());
  auto linear = *reused->lock();
  EXPECT_EQ(std::vector<std::uint8_t>(linear.begin(), linear.end()), picture)
      << "the contiguous view holds the new picture only";
  ASSERT_TRUE(reused->unlock());

  auto other = *system->create_2d_media_buffer(6, 4, kFourccNv12, false);
  EXPECT_NE(other->as_2d()->lock2d()->scanline0, locked.scanline0)
      << "memory in use is never handed out twice";
  (void)other->as_2d()->unlock2d();
  other.reset();
  (void)*system->create_2d_media_buffer(6, 8, kFourccNv12, false);
  EXPECT_EQ(system->stats().picture_memory_reuses, 1u) << "a taller picture takes fresh memory";

  system.reset();
  reused.reset();  // a buffer that outlives its system frees its own memory
}

// Picture memory is kept for the next picture of an encoder; once the system's last transform
// is gone there is no encoder left to ask for it, and it goes.
TEST(Buffers, KeptPictureMemoryGoesWithTheSystemsLastTransform) {
  auto system = make_standin_encoder_system(catalogues::nvidia());
  auto activate = first_encoder(*system);
  auto first = activate->activate();
  auto second = activate->activate();
  ASSERT_TRUE(first && second);
  const auto keep_one = [&] { (void)*system->create_2d_media_buffer(64, 32, kFourccNv12, false); };
  keep_one();
  first->reset();
  keep_one();
  EXPECT_EQ(system->stats().picture_memory_reuses, 1u) << "kept while a transform is left";
  second->reset();
  keep_one();
  EXPECT_EQ(system->stats().picture_memory_reuses, 1u) << "let go with the last transform";
}

TEST(Buffers, SamplesJoinTheirBuffersAndKnowWhetherTheyHaveATime) {
  auto system = make_standin_encoder_system(catalogues::none());
  auto sample = *system->create_sample();
  EXPECT_EQ(sample->time().error(), kNoSampleTimestamp);
  EXPECT_EQ(sample->contiguous_buffer().error(), ErrorCode{0x8000FFFF});
  EXPECT_EQ(sample->add_buffer(nullptr).error(), error_codes::invalid_pointer);
  for (const Bytes& part : {Bytes{1, 2, 3}, Bytes{4, 5}}) {
    auto buffer = *system->create_memory_buffer(8);
    auto bytes = *buffer->lock();
    std::copy(part.begin(), part.end(), bytes.begin());
    (void)buffer->unlock();
    (void)buffer->set_current_length(static_cast<std::uint32_t>(part.size()));
    (void)sample->add_buffer(buffer);
  }
  auto joined = *sample->contiguous_buffer();
  EXPECT_EQ(joined->current_length(), 5u);
  auto bytes = *joined->lock();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
  (void)joined->unlock();
  EXPECT_EQ(joined->unlock().error(), codes::invalid_request);
  ASSERT_TRUE(sample->set_time(-5));
  EXPECT_EQ(*sample->time(), -5);
  EXPECT_EQ(sample->get_uint64(Attribute::decode_timestamp).error(), codes::attribute_not_found);
  (void)sample->set_uint32(Attribute::avg_bitrate, 7);
  EXPECT_EQ(sample->get_uint64(Attribute::avg_bitrate).error(), ErrorCode{0xC00D36BD});
}

// ---------------------------------------------------------------------------------------------
// Streaming.

TEST(Streaming, InputIsTakenOnlyWhenAskedForAndQueuesReportEmptiness) {
  auto system = make_standin_encoder_system(catalogues::nvidia());
  auto configured = configure(*system, *first_encoder(*system));
  ASSERT_TRUE(configured) << configured.error();
  Stream stream(*system, std::move(*configured));
  EXPECT_EQ(stream.configured().events->get_event_no_wait().error(), codes::no_events_available);
  EXPECT_EQ(stream.feed(solid(kRed)).error(), codes::not_accepting) << "before the stream starts";
  OutputDataBuffer buffer;
  EXPECT_EQ(stream.transform().process_output(0, buffer).error(), codes::transform_need_more_input);
  ASSERT_TRUE(stream.start());
  while (stream.poll()) {
  }
  EXPECT_EQ(stream.need, 2) << "hardware encoders ask for two samples";
  ASSERT_TRUE(stream.feed(solid(kRed)));
  ASSERT_TRUE(stream.feed(solid(kRed)));
  EXPECT_EQ(stream.feed(solid(kRed)).error(), codes::not_accepting) << "nobody asked for a third";
  auto untimed = *system->create_sample();
  EXPECT_EQ(stream.transform().process_input(1, untimed, 0).error(), kInvalidStreamNumber);
  EXPECT_EQ(stream.transform().process_input(0, nullptr, 0).error(), error_codes::invalid_pointer);
}

// The stream's Annex B bytes as dir/stream.hevc, for ffmpeg to read.
fs::path write_stream_file(Stream& stream, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path file = dir / "stream.hevc";
  const Bytes bytes = stream.stream_bytes();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return file;
}

TEST(Streaming, EncodesEveryInputIntoOneAccessUnitThatFfmpegDecodes) {
  auto setup = started_stream(catalogues::nvidia());
  ASSERT_TRUE(setup.stream);
  Stream& stream = *setup.stream;
  stream.run(30, test_picture, {10, 20});
  ASSERT_TRUE(stream.failed_statuses.empty() && stream.input_failures.empty() &&
              stream.output_failures.empty());
  ASSERT_EQ(stream.outputs.size(), 30u);
  for (std::uint32_t i = 0; i < 30; ++i) {
    const Output& output = stream.outputs[i];
    EXPECT_EQ(output.time, stream.frame_time(i));
    EXPECT_EQ(output.duration, 333'333);
    EXPECT_EQ(output.decode_time, output.time);
    EXPECT_EQ(is_idr(output.bytes), i == 0 || i == 10 || i == 20) << "frame " << i;
  }
  EXPECT_TRUE(is_idr_with_parameter_sets(stream.outputs[0].bytes));
  EXPECT_TRUE(is_idr_with_parameter_sets(stream.outputs[10].bytes));
  EXPECT_LE(stream.max_outstanding, 2);
  const StandinStats stats = setup.system->stats();
  EXPECT_EQ(stats.samples_encoded, 30u);
  EXPECT_EQ(stats.forced_keyframes, 2u);
  EXPECT_GE(stats.max_samples_inside, 1u);
  EXPECT_LE(stats.max_samples_inside, 2u);

  const auto ffmpeg = orvo::testing::find_program("ffmpeg");
  const auto ffprobe = orvo::testing::find_program("ffprobe");
  if (!ffmpeg || !ffprobe) ORVO_TOOL_MISSING("ffmpeg or ffprobe is not installed");
  const fs::path dir = fs::path(::testing::TempDir()) / ("standin_" + std::to_string(getpid()));
  const fs::path file = write_stream_file(stream, dir);

  auto shell = [](const std::string& command) {
    return orvo::testing::run_command({"sh", "-c", command + " 2>&1"}, "");
  };
  const auto decoded = shell(*ffmpeg + " -v error -f hevc -i " + file.string() + " -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "");
  const auto probed =
      shell(*ffprobe + " -v error -count_frames -show_streams -f hevc " + file.string());
  EXPECT_NE(probed.out.find("color_space=bt709"), std::string::npos) << probed.out;
  EXPECT_NE(probed.out.find("color_range=tv"), std::string::npos);
  EXPECT_NE(probed.out.find("color_primaries=bt709"), std::string::npos);
  EXPECT_NE(probed.out.find("color_transfer=bt709"), std::string::npos);
  EXPECT_NE(probed.out.find("nb_read_frames=30"), std::string::npos);

  // The solid frames come back in their colour everywhere: the padding and the chroma order
  // were read right.
  const fs::path raw = dir / "frames.yuv";
  ASSERT_EQ(shell(*ffmpeg + " -v error -f hevc -i " + file.string() +
                  " -f rawvideo -pix_fmt yuv420p -y " + raw.string())
                .status,
            0);
  std::ifstream in(raw, std::ios::binary);
  const Bytes frames((std::istreambuf_iterator<char>(in)), {});
  const std::size_t luma = 320 * 240;
  const std::size_t frame_size = luma * 3 / 2;
  ASSERT_EQ(frames.size(), 30 * frame_size);
  for (auto [index, colour] : {std::pair{5u, kRed}, {29u, kBlue}}) {
    const auto* frame = frames.data() + index * frame_size;
    auto within = [](const std::uint8_t* begin, std::size_t count, std::uint8_t expected) {
      return std::all_of(begin, begin + count,
                         [&](std::uint8_t value) { return std::abs(value - expected) <= 4; });
    };
    EXPECT_TRUE(within(frame, luma, colour.y)) << "frame " << index;
    EXPECT_TRUE(within(frame + luma, luma / 4, colour.cb)) << "frame " << index;
    EXPECT_TRUE(within(frame + luma + luma / 4, luma / 4, colour.cr)) << "frame " << index;
  }
  fs::remove_all(dir);
}

// libx265 frees all of an encoder's memory at its close only when SAO is on (see the stand-in):
// it filters the keyframes and leaves the other pictures as they are.
TEST(Streaming, OnlyKeyframesAreFilteredWithSampleAdaptiveOffset) {
  auto setup = started_stream(catalogues::nvidia());
  ASSERT_TRUE(setup.stream);
  Stream& stream = *setup.stream;
  stream.run(12, [](std::uint32_t frame) { return gradient(frame * 4); }, {6});
  ASSERT_EQ(stream.outputs.size(), 12u);
  const auto ffmpeg = orvo::testing::find_program("ffmpeg");
  if (!ffmpeg) ORVO_TOOL_MISSING("ffmpeg is not installed");
  const fs::path dir = fs::path(::testing::TempDir()) / ("standin_sao_" + std::to_string(getpid()));
  const fs::path file = write_stream_file(stream, dir);
  const auto traced =
      orvo::testing::run_command({"sh", "-c",
                                  *ffmpeg + " -v info -f hevc -i " + file.string() +
                                      " -c copy -bsf:v trace_headers -f null - 2>&1"},
                                 "");
  fs::remove_all(dir);
  ASSERT_EQ(traced.status, 0) << traced.out;
  std::vector<bool> filtered;
  std::istringstream lines(traced.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sample_adaptive_offset_enabled_flag") != std::string::npos) {
      EXPECT_EQ(line.back(), '1') << line;
    }
    if (line.find("slice_sao_luma_flag") != std::string::npos)
      filtered.push_back(line.back() == '1');
  }
  ASSERT_EQ(filtered.size(), 12u) << traced.out;
  for (std::uint32_t i = 0; i < 12; ++i)
    EXPECT_EQ(filtered[i], is_idr(stream.outputs[i].bytes)) << "frame " << i;
}

TEST(Streaming, TakesContiguousMemoryBuffersAndRefusesShortPictures) {
  auto setup = started_stream(catalogues::nvidia());
  Stream& stream = *setup.stream;
  while (stream.need < 2)
    stream.poll();
  const std::uint32_t size = 320 * 240 * 3 / 2;
  for (std::uint32_t length : {size - 1, size}) {
    auto buffer = *setup.system->create_memory_buffer(size);
    auto bytes = *buffer->lock();
    std::fill(bytes.begin(), bytes.end(), 128);
    (void)buffer->unlock();
    (void)buffer->set_current_length(length);
    auto sample = *setup.system->create_sample();
    (void)sample->add_buffer(buffer);
    (void)sample->set_time(0);
    auto result = stream.transform().process_input(0, sample, 0);
    if (length < size) {
      EXPECT_EQ(result.error(), error_codes::invalid_argument);
    } else {
      EXPECT_TRUE(result);
    }
  }
  stream.wait_for([&] { return !stream.outputs.empty(); }, std::chrono::seconds(5));
  ASSERT_EQ(stream.outputs.size(), 1u);
  EXPECT_EQ(stream.outputs[0].duration, 333'333) << "a sample without a duration lasts a frame";
  EXPECT_TRUE(is_idr_with_parameter_sets(stream.outputs[0].bytes));
}

TEST(Streaming, TheGopSizeSetsTheKeyframeInterval) {
  auto setup = started_stream(catalogues::nvidia());
  ASSERT_TRUE(setup.stream->configured().codec->set_value(codec_properties::gop_size,
                                                          PropertyValue::uint32(6)));
  setup.stream->run(13, [](std::uint32_t frame) { return gradient(frame); });
  ASSERT_EQ(setup.stream->outputs.size(), 13u);
  for (std::uint32_t i = 0; i < 13; ++i) {
    EXPECT_EQ(is_idr(setup.stream->outputs[i].bytes), i % 6 == 0) << "frame " << i;
  }
}

TEST(Streaming, AReorderingEncoderReportsOtherDecodeTimes) {
  auto setup =
      started_stream(scripted([](TransformScript& script) { script.reorders_frames = true; }));
  setup.stream->run(3, still(kRed));
  ASSERT_EQ(setup.stream->outputs.size(), 3u);
  for (const Output& output : setup.stream->outputs) {
    ASSERT_TRUE(output.decode_time);
    EXPECT_NE(*output.decode_time, output.time);
  }
}

TEST(Streaming, AStreamChangeFailsOneOutputUntilTheTypeIsSetAgain) {
  auto setup = started_stream(
      scripted([](TransformScript& script) { script.stream_change_after_outputs = 3; }));
  Stream& stream = *setup.stream;
  stream.run(3, still(kRed));
  ASSERT_EQ(stream.outputs.size(), 3u);
  // The change announces itself with a HaveOutput event of its own; nothing is delivered until
  // the output type is set again.
  OutputDataBuffer buffer;
  Result<void> result;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    if (stream.need > 0 && stream.fed < 8) (void)stream.feed(solid(kRed));
    auto event = stream.configured().events->get_event_no_wait();
    if (!event) continue;
    if (*(*event)->type() == EventType::need_input) ++stream.need;
    if (*(*event)->type() != EventType::have_output) continue;
    result = stream.transform().process_output(0, buffer);
    break;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::transform_stream_change);
  EXPECT_EQ(buffer.status, kOutputFormatChange);
  OutputDataBuffer another;
  EXPECT_EQ(stream.transform().process_output(0, another).error(), codes::transform_type_not_set);
  ASSERT_TRUE(stream.transform().set_output_type(0, stream.configured().output_type, 0));
  stream.run(8, still(kRed));
  ASSERT_EQ(stream.outputs.size(), 8u);
  EXPECT_TRUE(stream.output_failures.empty());
  for (std::uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(stream.outputs[i].time, stream.frame_time(i));
}

TEST(Streaming, ASilentEncoderStopsAfterItsOutputs) {
  auto setup =
      started_stream(scripted([](TransformScript& script) { script.silent_after_outputs = 4; }));
  Stream& stream = *setup.stream;
  stream.run(4, still(kBlue));
  ASSERT_EQ(stream.outputs.size(), 4u);
  // It still takes what it asked for, then asks no more and gives nothing back.
  stream.wait_for([&] { return false; }, std::chrono::milliseconds(300));
  while (stream.need > 0)
    ASSERT_TRUE(stream.feed(solid(kBlue)));
  EXPECT_EQ(stream.feed(solid(kBlue)).error(), codes::not_accepting);
  ASSERT_TRUE(stream.transform().process_message(Message::command_drain));
  stream.wait_for([&] { return stream.drained; }, std::chrono::milliseconds(300));
  EXPECT_EQ(stream.outputs.size(), 4u);
  EXPECT_FALSE(stream.drained);
  EXPECT_EQ(stream.need, 0);
  EXPECT_EQ(setup.system->stats().samples_encoded, 4u);
}

TEST(Streaming, NewParameterSetsArriveWithTheKeyframeAfterTheirCount) {
  auto setup = started_stream(
      scripted([](TransformScript& script) { script.new_parameter_sets_after_outputs = 5; }));
  setup.stream->run(8, [](std::uint32_t frame) { return gradient(frame); });
  const auto& outputs = setup.stream->outputs;
  ASSERT_EQ(outputs.size(), 8u);
  ASSERT_TRUE(is_idr_with_parameter_sets(outputs[5].bytes));
  EXPECT_FALSE(is_idr(outputs[4].bytes));
  EXPECT_FALSE(is_idr(outputs[6].bytes));
  EXPECT_NE(parameter_sets(outputs[5].bytes), parameter_sets(outputs[0].bytes));
  for (std::uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(outputs[i].time, setup.stream->frame_time(i));
}

TEST(Streaming, ADrainDeliversWhatIsInsideThenCompletes) {
  auto setup = started_stream(catalogues::nvidia());
  Stream& stream = *setup.stream;
  while (stream.need < 2)
    stream.poll();
  ASSERT_TRUE(stream.feed(solid(kRed)));
  ASSERT_TRUE(stream.feed(solid(kRed)));
  ASSERT_TRUE(stream.transform().process_message(Message::command_drain));
  std::size_t outputs_at_completion = 0;
  stream.wait_for(
      [&] {
        if (stream.drained && outputs_at_completion == 0)
          outputs_at_completion = stream.outputs.size();
        return stream.drained;
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(stream.drained);
  EXPECT_EQ(outputs_at_completion, 2u);
  EXPECT_EQ(stream.feed(solid(kRed)).error(), codes::not_accepting);
  ASSERT_TRUE(stream.transform().process_message(Message::notify_end_of_stream));
  ASSERT_TRUE(stream.transform().process_message(Message::command_flush));
  // A new start of stream asks for input again.
  stream.need = 0;
  ASSERT_TRUE(stream.transform().process_message(Message::notify_start_of_stream));
  stream.run(4, still(kRed));
  EXPECT_EQ(stream.outputs.size(), 4u);
}

TEST(Streaming, AFlushDropsEverythingInside) {
  auto setup = started_stream(catalogues::nvidia());
  Stream& stream = *setup.stream;
  while (stream.need < 2)
    stream.poll();
  ASSERT_TRUE(stream.feed(solid(kRed)));
  ASSERT_TRUE(stream.feed(solid(kRed)));
  ASSERT_TRUE(stream.transform().process_message(Message::command_flush));
  EXPECT_EQ(stream.feed(solid(kRed)).error(), codes::not_accepting);
  OutputDataBuffer buffer;
  EXPECT_EQ(stream.transform().process_output(0, buffer).error(), codes::transform_need_more_input);
  // Events queued before the flush stay; their outputs are gone.
  stream.wait_for([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(stream.outputs.empty());
  stream.output_failures.clear();
  stream.need = 0;
  stream.fed = 0;
  ASSERT_TRUE(stream.transform().process_message(Message::notify_start_of_stream));
  stream.run(3, still(kBlue));
  ASSERT_EQ(stream.outputs.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(stream.outputs[i].time, stream.frame_time(i));
}

TEST(Streaming, CallerSamplesMustHoldTheAccessUnit) {
  auto setup = started_stream(scripted([](TransformScript& script) {
    script.provides_samples = false;
    script.output_sample_size = 1 << 20;
  }));
  Stream& stream = *setup.stream;
  while (stream.need < 1)
    stream.poll();
  ASSERT_TRUE(stream.feed(gradient(0)));
  auto event = stream.configured().events->get_event_no_wait();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!event || *(*event)->type() != EventType::have_output) &&
         std::chrono::steady_clock::now() < give_up) {
    event = stream.configured().events->get_event_no_wait();
  }
  OutputDataBuffer none;
  EXPECT_EQ(stream.transform().process_output(0, none).error(), error_codes::invalid_pointer);
  OutputDataBuffer small;
  small.sample = *setup.system->create_sample();
  (void)small.sample->add_buffer(*setup.system->create_memory_buffer(16));
  EXPECT_EQ(stream.transform().process_output(0, small).error(), kBufferTooSmall);
  OutputDataBuffer large;
  large.sample = *setup.system->create_sample();
  (void)large.sample->add_buffer(*setup.system->create_memory_buffer(1 << 20));
  ASSERT_TRUE(stream.transform().process_output(0, large));
  auto buffer = *large.sample->contiguous_buffer();
  EXPECT_GT(buffer->current_length(), 16u);
  EXPECT_EQ(*large.sample->time(), 0);
}

TEST(Streaming, ProvidedSamplesAreTheTransformsOwn) {
  auto setup = started_stream(catalogues::nvidia());
  OutputDataBuffer buffer;
  buffer.sample = *setup.system->create_sample();
  EXPECT_EQ(setup.stream->transform().process_output(0, buffer).error(),
            error_codes::invalid_argument);
}

TEST(Lifetime, DroppingAStreamingTransformJoinsItsWorker) {
  auto setup = started_stream(catalogues::nvidia());
  while (setup.stream->need < 2)
    setup.stream->poll();
  ASSERT_TRUE(setup.stream->feed(gradient(0)));
  ASSERT_TRUE(setup.stream->feed(gradient(1)));
  EXPECT_EQ(setup.system->stats().live_transforms, 1u);
  setup.stream.reset();
  EXPECT_EQ(setup.system->stats().live_transforms, 0u);
}

TEST(Lifetime, TransformsStreamIndependentlyOnTheirOwnThreads) {
  auto system = make_standin_encoder_system(catalogues::both());
  auto found = *system->enum_hardware_encoders();
  std::vector<std::size_t> produced(found.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < found.size(); ++i) {
    threads.emplace_back([&, i] {
      auto configured = configure(*system, *found[i]);
      if (!configured) return;
      Stream stream(*system, std::move(*configured));
      if (!stream.start()) return;
      stream.run(10, [](std::uint32_t frame) { return gradient(frame); });
      produced[i] = stream.outputs.size();
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(produced, (std::vector<std::size_t>{10, 10}));
  EXPECT_EQ(system->stats().samples_encoded, 20u);
  EXPECT_EQ(system->stats().live_transforms, 0u);
}

TEST(Lifetime, LibX265EncodersAreOpenedAndClosedOneAtATime) {
  constexpr std::size_t kTransforms = 6;
  auto system = make_standin_encoder_system(catalogues::nvidia());
  auto activate = first_encoder(*system);
  std::vector<std::unique_ptr<Stream>> streams;
  for (std::size_t i = 0; i < kTransforms; ++i) {
    auto configured = configure(*system, *activate);
    ASSERT_TRUE(configured) << configured.error();
    streams.push_back(std::make_unique<Stream>(*system, std::move(*configured)));
    ASSERT_TRUE(streams.back()->start());
    while (streams.back()->need == 0)
      streams.back()->poll();
  }
  // Every worker opens its encoder with the first picture: these opens all start together.
  for (auto& stream : streams)
    ASSERT_TRUE(stream->feed(gradient(0)));
  for (auto& stream : streams)
    stream->wait_for([&] { return stream->outputs.size() == 1; }, std::chrono::seconds(10));
  for (auto& stream : streams)
    ASSERT_EQ(stream->outputs.size(), 1u);
  std::vector<std::thread> closers;
  for (auto& stream : streams)
    closers.emplace_back([&stream] { stream.reset(); });
  for (auto& closer : closers)
    closer.join();
  EXPECT_EQ(system->stats().live_transforms, 0u);
  EXPECT_EQ(system->stats().max_concurrent_x265_setups, 1u);
}

// A transform whose first picture waits for its turn to open libx265 (another encoder holds it)
// and is flushed or released meanwhile gives up that open instead of building an encoder it no
// longer needs; a flushed one opens one as usual when it streams again.
TEST(Lifetime, AnEncoderOpenWaitingForItsTurnIsGivenUpWhenTheTransformIsFlushedOrReleased) {
  enum class Drop { flush, release };
  for (const Drop drop : {Drop::flush, Drop::release}) {
    SCOPED_TRACE(drop == Drop::flush ? "flushed" : "released");
    auto setup = started_stream(catalogues::nvidia());
    StandinEncoderSystem& system = *setup.system;
    while (setup.stream->need < 1)
      setup.stream->poll();
    system.hold_x265_turn();
    ASSERT_TRUE(setup.stream->feed(gradient(0)));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (system.stats().x265_opens_waiting == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(system.stats().x265_opens_waiting, 1u);

    if (drop == Drop::flush) {
      ASSERT_TRUE(setup.stream->transform().process_message(Message::command_flush));
      while (system.stats().x265_opens_abandoned == 0 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      // Released on a thread of its own, so that a release stuck behind the held turn shows
      // as a failure rather than a test that never ends.
      auto released = std::async(std::launch::async, [&] { setup.stream.reset(); });
      const bool returned =
          released.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      EXPECT_TRUE(returned) << "the release waited for the turn";
    }
    const StandinStats held = system.stats();
    system.release_x265_turn();
    EXPECT_EQ(held.x265_opens_abandoned, 1u);
    EXPECT_EQ(held.x265_opens_waiting, 0u);
    EXPECT_EQ(held.x265_encoders_opened, 0u);

    if (drop == Drop::flush) {
      Stream& stream = *setup.stream;
      stream.need = 0;
      stream.fed = 0;
      ASSERT_TRUE(stream.transform().process_message(Message::notify_start_of_stream));
      stream.run(1, still(kBlue));
      EXPECT_EQ(stream.outputs.size(), 1u);
      EXPECT_EQ(system.stats().x265_encoders_opened, 1u);
    }
  }
}

}  // namespace
}  // namespace orvo::platform::media
