#include "platform/gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace orvo::platform::gpu {
namespace {

constexpr ErrorCode kInvalidArgument = error_codes::invalid_argument;

struct Rgb {
  std::uint8_t r, g, b;
};

struct Yuv {
  std::uint8_t y, cb, cr;
  friend bool operator==(const Yuv&, const Yuv&) = default;
};

std::ostream& operator<<(std::ostream& out, const Yuv& yuv) {
  return out << "Y" << int{yuv.y} << " Cb" << int{yuv.cb} << " Cr" << int{yuv.cr};
}

TextureDesc bgra_desc(std::uint32_t width, std::uint32_t height) {
  TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = PixelFormat::bgra8;
  return desc;
}

TextureDesc nv12_output_desc(std::uint32_t width, std::uint32_t height) {
  TextureDesc desc = bgra_desc(width, height);
  desc.format = PixelFormat::nv12;
  desc.bind_flags = kBindRenderTarget | kBindVideoEncoder;
  return desc;
}

TextureDesc staging_desc(std::uint32_t width, std::uint32_t height, PixelFormat format,
                         std::uint32_t cpu_access = kCpuAccessRead) {
  TextureDesc desc = bgra_desc(width, height);
  desc.format = format;
  desc.usage = Usage::staging;
  desc.cpu_access_flags = cpu_access;
  return desc;
}

// A BGRA image in memory of the test's own, with a chosen row pitch whose padding holds junk.
struct Image {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::shared_ptr<std::vector<std::uint8_t>> bytes;

  Image(std::uint32_t w, std::uint32_t h, std::uint32_t padding = 0)
      : width(w),
        height(h),
        pitch(w * 4 + padding),
        bytes(std::make_shared<std::vector<std::uint8_t>>(std::size_t{pitch} * h, 0x5A)) {}

  void set(std::uint32_t x, std::uint32_t y, Rgb colour) {
    std::uint8_t* p = bytes->data() + std::size_t{y} * pitch + x * 4;
    p[0] = colour.b;
    p[1] = colour.g;
    p[2] = colour.r;
    p[3] = 0xFF;
  }

  void paint(const std::function<Rgb(std::uint32_t, std::uint32_t)>& colour_at) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        set(x, y, colour_at(x, y));
      }
    }
  }

  std::shared_ptr<Texture2D> texture() const {
    return Texture2D::wrap(bgra_desc(width, height), bytes->data(), pitch, bytes);
  }
};

// The read-back of a converted frame, copied out of a mapped staging texture.
struct Readback {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::vector<std::uint8_t> bytes;

  const std::uint8_t* row(std::uint32_t y) const { return bytes.data() + std::size_t{y} * pitch; }
  // NV12: the pixel's luma and its 2x2 block's chroma.
  Yuv yuv(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* uv = row(height + y / 2) + (x & ~1u);
    return {row(y)[x], uv[0], uv[1]};
  }
  Rgb rgb(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = row(y) + x * 4;
    return {p[2], p[1], p[0]};
  }
};

// Converts `input` to an output texture of `output_format` and size through the device, in the
// host's call order, and reads the result back. The processor is described for an input of
// `described_width` x `described_height` (default: the input's size).
Readback convert(const Image& input, PixelFormat output_format, std::uint32_t width,
                 std::uint32_t height, std::uint32_t described_width = 0,
                 std::uint32_t described_height = 0) {
  Device device;
  auto video_device = device.query_video_device().value();
  auto video_context = device.immediate_context().query_video_context().value();
  ContentDesc content;
  content.input_width = described_width != 0 ? described_width : input.width;
  content.input_height = described_height != 0 ? described_height : input.height;
  content.output_width = width;
  content.output_height = height;
  auto enumerator = video_device->create_video_processor_enumerator(content).value();
  auto processor = video_device->create_video_processor(*enumerator, 0).value();
  TextureDesc output_desc = nv12_output_desc(width, height);
  output_desc.format = output_format;
  auto output = device.create_texture2d(output_desc).value();
  auto output_view = video_device->create_output_view(output, *enumerator, {}).value();
  auto staging = device.create_texture2d(staging_desc(width, height, output_format)).value();
  auto input_view = video_device->create_input_view(input.texture(), *enumerator, {}).value();

  StreamDesc stream;
  stream.input_surface = input_view.get();
  EXPECT_TRUE(video_context->video_processor_blt(*processor, *output_view, 0, {&stream, 1}));
  auto& context = device.immediate_context();
  context.copy_resource(*staging, *output);
  auto mapped = context.map(*staging, 0, MapType::read, 0).value();
  Readback readback{width, height, mapped.row_pitch,
                    std::vector<std::uint8_t>(mapped.data, mapped.data + mapped.depth_pitch)};
  context.unmap(*staging, 0);
  return readback;
}

// ---------------------------------------------------------------------------------------------
// Textures

TEST(GpuTexture, AllocatedStorageIsZeroedWithPitchPaddedTo256Bytes) {
  struct Case {
    TextureDesc desc;
    std::uint32_t pitch;
    std::uint32_t rows;
  };
  const Case cases[] = {
      {bgra_desc(1920, 1080), 7680, 1080},
      {bgra_desc(100, 3), 512, 3},
      {nv12_output_desc(1920, 1080), 2048, 1620},
      {nv12_output_desc(2, 2), 256, 3},
      {staging_desc(256, 4, PixelFormat::nv12), 256, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.desc.width) + "x" + std::to_string(c.desc.height));
    auto texture = Texture2D::allocate(c.desc);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->row_pitch(), c.pitch);
    EXPECT_EQ(texture->storage_rows(), c.rows);

    // The bytes are only reachable through a copy into a staging texture filled with 0xFF.
    Device device;
    auto& context = device.immediate_context();
    TextureDesc readable = c.desc;
    readable.usage = Usage::staging;
    readable.bind_flags = 0;
    readable.cpu_access_flags = kCpuAccessRead | kCpuAccessWrite;
    auto staging = device.create_texture2d(readable).value();
    const auto filled = context.map(*staging, 0, MapType::write, 0).value();
    std::fill_n(filled.data, filled.depth_pitch, 0xFF);
    context.unmap(*staging, 0);
    context.copy_resource(*staging, *texture);
    const auto mapped = context.map(*staging, 0, MapType::read, 0).value();
    const std::size_t row =
        std::size_t{c.desc.width} * (c.desc.format == PixelFormat::nv12 ? 1 : 4);
    for (std::uint32_t y = 0; y < c.rows; ++y) {
      const std::uint8_t* bytes = mapped.data + std::size_t{y} * mapped.row_pitch;
      ASSERT_EQ(std::count(bytes, bytes + row, 0), static_cast<std::ptrdiff_t>(row)) << "row " << y;
    }
  }
}

TEST(GpuTexture, InvalidDescsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(TextureDesc&)> change;
  };
  const Case cases[] = {
      {"zero width", [](TextureDesc& d) { d.width = 0; }},
      {"zero height", [](TextureDesc& d) { d.height = 0; }},
      {"wider than the device allows", [](TextureDesc& d) { d.width = 16385; }},
      {"odd NV12 width", [](TextureDesc& d) { d.format = PixelFormat::nv12, d.width = 63; }},
      {"odd NV12 height", [](TextureDesc& d) { d.format = PixelFormat::nv12, d.height = 31; }},
      {"two mip levels", [](TextureDesc& d) { d.mip_levels = 2; }},
      {"no mip level", [](TextureDesc& d) { d.mip_levels = 0; }},
      {"texture array", [](TextureDesc& d) { d.array_size = 2; }},
      {"multisampled", [](TextureDesc& d) { d.sample_count = 4; }},
      {"sample quality", [](TextureDesc& d) { d.sample_quality = 1; }},
      {"unknown format", [](TextureDesc& d) { d.format = static_cast<PixelFormat>(28); }},
      {"staging with bind flags",
       [](TextureDesc& d) {
         d.usage = Usage::staging;
         d.cpu_access_flags = kCpuAccessRead;
         d.bind_flags = kBindRenderTarget;
       }},
      {"staging without CPU access", [](TextureDesc& d) { d.usage = Usage::staging; }},
      {"default usage with CPU access",
       [](TextureDesc& d) { d.cpu_access_flags = kCpuAccessRead; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureDesc desc = bgra_desc(64, 32);
    c.change(desc);
    Device device;
    const auto created = device.create_texture2d(desc);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), kInvalidArgument);
    EXPECT_FALSE(Texture2D::allocate(desc));
    std::vector<std::uint8_t> memory(1 << 16);
    EXPECT_FALSE(Texture2D::wrap(desc, memory.data(), 64 * 4, nullptr));
  }
}

TEST(GpuTexture, WrapRefusesAPitchShorterThanARow) {
  std::vector<std::uint8_t> memory(64 * 4 * 32);
  EXPECT_FALSE(Texture2D::wrap(bgra_desc(64, 32), memory.data(), 64 * 4 - 1, nullptr));
  EXPECT_FALSE(Texture2D::wrap(bgra_desc(64, 32), nullptr, 64 * 4, nullptr));
  auto texture = Texture2D::wrap(bgra_desc(64, 32), memory.data(), 64 * 4, nullptr);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->row_pitch(), 64u * 4);
}

// ---------------------------------------------------------------------------------------------
// Fault injection

struct Probe {
  Call call;
  std::optional<PixelFormat> format;
  std::optional<Usage> usage;
};

TEST(GpuFaultInjector, DecidesWhichMatchingCallFails) {
  const ErrorCode a{0x80000001};
  const ErrorCode b{0x80000002};
  const Probe map_staging{Call::map, PixelFormat::nv12, Usage::staging};
  const Probe map_default{Call::map, PixelFormat::nv12, Usage::default_usage};
  const Probe check_bgra{Call::check_video_processor_format, PixelFormat::bgra8, std::nullopt};
  const Probe check_nv12{Call::check_video_processor_format, PixelFormat::nv12, std::nullopt};
  const Probe blt{Call::video_processor_blt, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::vector<Probe> calls;
    std::vector<std::optional<ErrorCode>> expected;  // the code of the fault that fires
  };
  const Case cases[] = {
      {"fires on every call",
       {{.call = Call::map, .code = a}},
       {blt, map_staging, map_staging},
       {std::nullopt, a, a}},
      {"skips then repeats",
       {{.call = Call::map, .code = a, .skip = 2}},
       {map_staging, map_staging, map_staging, map_staging},
       {std::nullopt, std::nullopt, a, a}},
      {"skips then fires once",
       {{.call = Call::map, .code = a, .skip = 1, .repeat = false}},
       {map_staging, map_staging, map_staging, map_staging},
       {std::nullopt, a, std::nullopt, std::nullopt}},
      {"other calls do not count towards skip",
       {{.call = Call::map, .code = a, .skip = 1}},
       {blt, check_nv12, map_staging, blt, map_staging},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, a}},
      {"narrowed to a format",
       {{.call = Call::check_video_processor_format, .code = a, .format = PixelFormat::nv12}},
       {check_bgra, check_nv12, check_bgra, check_nv12},
       {std::nullopt, a, std::nullopt, a}},
      {"a narrowed fault needs the call to name a format",
       {{.call = Call::video_processor_blt, .code = a, .format = PixelFormat::nv12}},
       {blt},
       {std::nullopt}},
      {"narrowed to a usage",
       {{.call = Call::map, .code = a, .usage = Usage::staging, .skip = 1}},
       {map_default, map_staging, map_default, map_staging},
       {std::nullopt, std::nullopt, std::nullopt, a}},
      {"the first ready fault fires",
       {{.call = Call::map, .code = a, .repeat = false}, {.call = Call::map, .code = b}},
       {map_staging, map_staging, map_staging},
       {a, b, b}},
      {"skip counts only calls that succeed",
       {{.call = Call::map, .code = a, .repeat = false},
        {.call = Call::map, .code = b, .skip = 1, .repeat = false}},
       {map_staging, map_staging, map_staging, map_staging},
       {a, std::nullopt, b, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjector injector(FaultPlan{c.faults});
    ASSERT_EQ(c.calls.size(), c.expected.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const auto fault = injector.next(c.calls[i].call, c.calls[i].format, c.calls[i].usage);
      EXPECT_EQ(fault ? std::optional(fault->code) : std::nullopt, c.expected[i]) << "call " << i;
    }
  }
}

TEST(GpuFaultInjector, AOnceFaultFiresExactlyOnceAcrossThreads) {
  FaultInjector injector(FaultPlan{{{.call = Call::map, .skip = 1000, .repeat = false}}});
  std::atomic<int> fired = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (injector.next(Call::map, PixelFormat::nv12, Usage::staging)) ++fired;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(fired.load(), 1);
}

// Where the host's converter sequence stopped: the step, and its code (none when the step
// handed out no object or the format lacks the needed support).
enum class Step {
  completed,
  query_video_device,
  query_video_context,
  create_enumerator,
  check_bgra_input,
  check_nv12_output,
  create_processor,
  create_output_texture,
  create_output_view,
  create_staging_texture,
  create_input_view,
  blt,
  map,
};

struct Outcome {
  Step step = Step::completed;
  std::optional<ErrorCode> code;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << "step " << static_cast<int>(outcome.step);
  if (outcome.code) out << " code 0x" << hex8(outcome.code->value);
  return out << (outcome.code ? "" : " without object");
}

// The object a step handed out, or null with `stop` set to where and why the sequence ends.
template <class T>
std::shared_ptr<T> take(Result<std::shared_ptr<T>> result, Step step, Outcome& stop) {
  if (!result) {
    stop = {step, result.error()};
    return nullptr;
  }
  if (!*result) stop = {step, std::nullopt};
  return *result;
}

// Runs the converter's setup, then `frames` frames, in the host's call order.
Outcome run_converter(Device& device, int frames = 1) {
  const Image frame(64, 32);
  constexpr std::uint32_t kWidth = 32;
  constexpr std::uint32_t kHeight = 16;
  Outcome stop;
  auto video_device = take(device.query_video_device(), Step::query_video_device, stop);
  if (!video_device) return stop;
  auto& context = device.immediate_context();
  auto video_context = take(context.query_video_context(), Step::query_video_context, stop);
  if (!video_context) return stop;
  ContentDesc content;
  content.input_width = frame.width;
  content.input_height = frame.height;
  content.output_width = kWidth;
  content.output_height = kHeight;
  auto enumerator =
      take(video_device->create_video_processor_enumerator(content), Step::create_enumerator, stop);
  if (!enumerator) return stop;
  for (auto [step, format, needed] :
       {std::tuple{Step::check_bgra_input, PixelFormat::bgra8, kFormatSupportInput},
        std::tuple{Step::check_nv12_output, PixelFormat::nv12, kFormatSupportOutput}}) {
    const auto flags = enumerator->check_video_processor_format(format);
    if (!flags) return {step, flags.error()};
    if ((*flags & needed) == 0) return {step, std::nullopt};
  }
  auto processor =
      take(video_device->create_video_processor(*enumerator, 0), Step::create_processor, stop);
  if (!processor) return stop;
  auto output = take(device.create_texture2d(nv12_output_desc(kWidth, kHeight)),
                     Step::create_output_texture, stop);
  if (!output) return stop;
  auto output_view = take(video_device->create_output_view(output, *enumerator, {}),
                          Step::create_output_view, stop);
  if (!output_view) return stop;
  auto staging = take(device.create_texture2d(staging_desc(kWidth, kHeight, PixelFormat::nv12)),
                      Step::create_staging_texture, stop);
  if (!staging) return stop;
  for (int i = 0; i < frames; ++i) {
    auto input_view = take(video_device->create_input_view(frame.texture(), *enumerator, {}),
                           Step::create_input_view, stop);
    if (!input_view) return stop;
    video_context->set_stream_frame_format(*processor, 0, FrameFormat::progressive);
    StreamDesc stream;
    stream.input_surface = input_view.get();
    const auto blt = video_context->video_processor_blt(*processor, *output_view, 0, {&stream, 1});
    if (!blt) return {Step::blt, blt.error()};
    context.copy_resource(*staging, *output);
    context.flush();
    const auto mapped = context.map(*staging, 0, MapType::read, 0);
    if (!mapped) return {Step::map, mapped.error()};
    context.unmap(*staging, 0);
  }
  return {};
}

TEST(GpuDevice, EachFailurePointReachesTheConverterSequence) {
  const ErrorCode code = error_codes::device_removed;
  using Kind = Fault::Kind;
  struct Case {
    const char* name;
    Fault fault;
    int frames;
    Outcome expected;
  };
  const Case cases[] = {
      {"no fault", {.call = Call::map, .usage = Usage::default_usage}, 3, {}},
      {"query video device fails",
       {.call = Call::query_video_device, .code = code},
       1,
       {Step::query_video_device, code}},
      {"query video device gives nothing",
       {.call = Call::query_video_device, .kind = Kind::no_object},
       1,
       {Step::query_video_device, std::nullopt}},
      {"query video context fails",
       {.call = Call::query_video_context, .code = code},
       1,
       {Step::query_video_context, code}},
      {"query video context gives nothing",
       {.call = Call::query_video_context, .kind = Kind::no_object},
       1,
       {Step::query_video_context, std::nullopt}},
      {"enumerator fails",
       {.call = Call::create_video_processor_enumerator, .code = code},
       1,
       {Step::create_enumerator, code}},
      {"enumerator gives nothing",
       {.call = Call::create_video_processor_enumerator, .kind = Kind::no_object},
       1,
       {Step::create_enumerator, std::nullopt}},
      {"format check fails",
       {.call = Call::check_video_processor_format, .code = code},
       1,
       {Step::check_bgra_input, code}},
      {"NV12 format check fails",
       {.call = Call::check_video_processor_format, .code = code, .format = PixelFormat::nv12},
       1,
       {Step::check_nv12_output, code}},
      {"BGRA is output only",
       {.call = Call::check_video_processor_format,
        .kind = Kind::format_flags,
        .flags = kFormatSupportOutput,
        .format = PixelFormat::bgra8},
       1,
       {Step::check_bgra_input, std::nullopt}},
      {"NV12 is input only",
       {.call = Call::check_video_processor_format,
        .kind = Kind::format_flags,
        .flags = kFormatSupportInput,
        .format = PixelFormat::nv12},
       1,
       {Step::check_nv12_output, std::nullopt}},
      {"processor fails",
       {.call = Call::create_video_processor, .code = code},
       1,
       {Step::create_processor, code}},
      {"processor gives nothing",
       {.call = Call::create_video_processor, .kind = Kind::no_object},
       1,
       {Step::create_processor, std::nullopt}},
      {"output texture fails",
       {.call = Call::create_texture2d, .code = code},
       1,
       {Step::create_output_texture, code}},
      {"output texture gives nothing",
       {.call = Call::create_texture2d, .kind = Kind::no_object},
       1,
       {Step::create_output_texture, std::nullopt}},
      {"staging texture fails",
       {.call = Call::create_texture2d, .code = code, .usage = Usage::staging},
       1,
       {Step::create_staging_texture, code}},
      {"second NV12 texture fails",
       {.call = Call::create_texture2d, .code = code, .format = PixelFormat::nv12, .skip = 1},
       1,
       {Step::create_staging_texture, code}},
      {"BGRA textures are not touched",
       {.call = Call::create_texture2d, .code = code, .format = PixelFormat::bgra8},
       1,
       {}},
      {"output view fails",
       {.call = Call::create_output_view, .code = code},
       1,
       {Step::create_output_view, code}},
      {"output view gives nothing",
       {.call = Call::create_output_view, .kind = Kind::no_object},
       1,
       {Step::create_output_view, std::nullopt}},
      {"input view fails",
       {.call = Call::create_input_view, .code = code},
       1,
       {Step::create_input_view, code}},
      {"input view gives nothing",
       {.call = Call::create_input_view, .kind = Kind::no_object},
       1,
       {Step::create_input_view, std::nullopt}},
      {"third input view fails",
       {.call = Call::create_input_view, .code = code, .skip = 2},
       3,
       {Step::create_input_view, code}},
      {"third input view not reached",
       {.call = Call::create_input_view, .code = code, .skip = 2},
       2,
       {}},
      {"blt fails", {.call = Call::video_processor_blt, .code = code}, 1, {Step::blt, code}},
      {"second blt fails",
       {.call = Call::video_processor_blt, .code = code, .skip = 1},
       2,
       {Step::blt, code}},
      {"a kind that does not apply fails the blt",
       {.call = Call::video_processor_blt, .kind = Kind::no_object, .code = code},
       1,
       {Step::blt, code}},
      {"map fails", {.call = Call::map, .code = code}, 1, {Step::map, code}},
      {"map of staging fails",
       {.call = Call::map, .code = code, .usage = Usage::staging, .skip = 1},
       2,
       {Step::map, code}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device(FaultPlan{{c.fault}});
    EXPECT_EQ(run_converter(device, c.frames), c.expected);
  }
}

TEST(GpuDevice, AFaultThatFiresOnceLetsTheNextAttemptSucceed) {
  Device device(FaultPlan{{{.call = Call::video_processor_blt, .repeat = false}}});
  EXPECT_EQ(run_converter(device), (Outcome{Step::blt, error_codes::unspecified_failure}));
  EXPECT_EQ(run_converter(device, 2), Outcome{});
}

// ---------------------------------------------------------------------------------------------
// Processor objects and their argument checks

TEST(GpuDevice, BothFormatsSupportInputAndOutput) {
  Device device;
  auto video_device = device.query_video_device().value();
  ContentDesc content{
      .input_width = 64, .input_height = 32, .output_width = 64, .output_height = 32};
  auto enumerator = video_device->create_video_processor_enumerator(content).value();
  EXPECT_EQ(enumerator->check_video_processor_format(PixelFormat::bgra8), 0x3u);
  EXPECT_EQ(enumerator->check_video_processor_format(PixelFormat::nv12), 0x3u);
  EXPECT_EQ(enumerator->content().output_width, 64u);
  EXPECT_EQ(video_device->create_video_processor(*enumerator, 1).error(), kInvalidArgument);
  auto processor = video_device->create_video_processor(*enumerator, 0).value();
  EXPECT_EQ(processor->content().input_height, 32u);

  content.output_height = 0;
  EXPECT_EQ(video_device->create_video_processor_enumerator(content).error(), kInvalidArgument);
}

TEST(GpuDevice, ViewsNeedTexturesTheProcessorCanUse) {
  Device device;
  auto video_device = device.query_video_device().value();
  ContentDesc content{
      .input_width = 64, .input_height = 32, .output_width = 64, .output_height = 32};
  auto enumerator = video_device->create_video_processor_enumerator(content).value();
  TextureDesc bgra_target = bgra_desc(64, 32);
  bgra_target.bind_flags = kBindRenderTarget;
  TextureDesc nv12_encoder_only = nv12_output_desc(64, 32);
  nv12_encoder_only.bind_flags = kBindVideoEncoder;
  struct Case {
    const char* name;
    TextureDesc desc;
    bool output_view;
    bool input_view;
  };
  const Case cases[] = {
      {"NV12 render target", nv12_output_desc(64, 32), true, false},
      {"BGRA render target", bgra_target, true, true},
      {"NV12 without render target", nv12_encoder_only, false, false},
      {"plain BGRA", bgra_desc(64, 32), false, true},
      {"BGRA staging", staging_desc(64, 32, PixelFormat::bgra8), false, false},
      {"NV12 staging", staging_desc(64, 32, PixelFormat::nv12), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto texture = device.create_texture2d(c.desc).value();
    const auto output = video_device->create_output_view(texture, *enumerator, {});
    EXPECT_EQ(output.has_value(), c.output_view);
    if (!output) {
      EXPECT_EQ(output.error(), kInvalidArgument);
    }
    const auto input = video_device->create_input_view(texture, *enumerator, {});
    EXPECT_EQ(input.has_value(), c.input_view);
    if (!input) {
      EXPECT_EQ(input.error(), kInvalidArgument);
    }
    if (input) {
      EXPECT_EQ(&(*input)->texture(), texture.get());
    }
  }
  EXPECT_FALSE(video_device->create_output_view(nullptr, *enumerator, {}));
  EXPECT_FALSE(video_device->create_input_view(nullptr, *enumerator, {}));
  auto texture = device.create_texture2d(bgra_desc(64, 32)).value();
  EXPECT_FALSE(video_device->create_input_view(texture, *enumerator, {.array_slice = 1}));
}

TEST(GpuDevice, BltNeedsExactlyOneEnabledStreamWithAnInput) {
  Device device;
  auto video_device = device.query_video_device().value();
  auto video_context = device.immediate_context().query_video_context().value();
  ContentDesc content{
      .input_width = 64, .input_height = 32, .output_width = 64, .output_height = 32};
  auto enumerator = video_device->create_video_processor_enumerator(content).value();
  auto processor = video_device->create_video_processor(*enumerator, 0).value();
  auto output = device.create_texture2d(nv12_output_desc(64, 32)).value();
  auto output_view = video_device->create_output_view(output, *enumerator, {}).value();
  const Image frame(64, 32);
  auto input_view = video_device->create_input_view(frame.texture(), *enumerator, {}).value();

  const StreamDesc with_input{.input_surface = input_view.get()};
  const StreamDesc disabled{.enable = false, .input_surface = input_view.get()};
  const StreamDesc without_input{};
  const StreamDesc with_past_frames{.past_frames = 1, .input_surface = input_view.get()};
  struct Case {
    const char* name;
    std::vector<StreamDesc> streams;
    bool accepted;
  };
  const Case cases[] = {
      {"one stream", {with_input}, true},
      {"a disabled stream beside it", {disabled, with_input}, true},
      {"no stream", {}, false},
      {"only a disabled stream", {disabled}, false},
      {"no input surface", {without_input}, false},
      {"two enabled streams", {with_input, with_input}, false},
      {"reference frames", {with_past_frames}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = video_context->video_processor_blt(*processor, *output_view, 0, c.streams);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error(), kInvalidArgument);
    }
  }
  video_context->set_stream_frame_format(*processor, 0, FrameFormat::progressive);
  EXPECT_EQ(processor->stream_frame_format, FrameFormat::progressive);

  TextureDesc target = bgra_desc(64, 32);
  target.bind_flags = kBindRenderTarget;
  auto both = device.create_texture2d(target).value();
  auto both_out = video_device->create_output_view(both, *enumerator, {}).value();
  auto both_in = video_device->create_input_view(both, *enumerator, {}).value();
  const StreamDesc onto_itself{.input_surface = both_in.get()};
  EXPECT_EQ(video_context->video_processor_blt(*processor, *both_out, 0, {&onto_itself, 1}).error(),
            kInvalidArgument);
}

// ---------------------------------------------------------------------------------------------
// Conversion

TEST(GpuConversion, SolidColoursGiveBt709LimitedRangeValues) {
  struct Case {
    const char* name;
    Rgb colour;
    Yuv expected;
  };
  // The encoder's BT.709 arithmetic: white and black are neutral, red is (63, 103, 240).
  const Case cases[] = {
      {"white", {255, 255, 255}, {235, 128, 128}}, {"black", {0, 0, 0}, {16, 128, 128}},
      {"red", {255, 0, 0}, {63, 103, 240}},        {"green", {0, 255, 0}, {172, 41, 27}},
      {"blue", {0, 0, 255}, {32, 240, 119}},       {"grey", {128, 128, 128}, {126, 128, 128}},
      {"orange", {200, 100, 50}, {117, 97, 174}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image input(64, 32);
    input.paint([&](auto, auto) { return c.colour; });
    const Readback nv12 = convert(input, PixelFormat::nv12, 64, 32);
    int wrong = 0;
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        wrong += nv12.yuv(x, y) != c.expected;
      }
    }
    EXPECT_EQ(wrong, 0) << "first pixel " << nv12.yuv(0, 0);
  }
}

TEST(GpuConversion, PaddedInputPitchAndChromaFromTheWholeBlock) {
  // One-pixel red/blue checkerboard, 66 pixels wide with junk in each row's padding: luma
  // alternates per pixel, chroma is the block average of two red and two blue pixels.
  Image input(66, 34, 60);
  input.paint([](std::uint32_t x, std::uint32_t y) {
    return (x + y) % 2 == 0 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
  });
  const Readback nv12 = convert(input, PixelFormat::nv12, 66, 34);
  for (std::uint32_t y = 0; y < 34; ++y) {
    for (std::uint32_t x = 0; x < 66; ++x) {
      const Yuv expected{static_cast<std::uint8_t>((x + y) % 2 == 0 ? 63 : 32), 172, 179};
      ASSERT_EQ(nv12.yuv(x, y), expected) << x << "," << y;
    }
  }
}

TEST(GpuConversion, SameSizeBgraOutputCopiesAGradientThroughThePadding) {
  Image input(300, 20, 44);
  input.paint([](std::uint32_t x, std::uint32_t y) {
    return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 12),
               static_cast<std::uint8_t>(x ^ y)};
  });
  const Readback bgra = convert(input, PixelFormat::bgra8, 300, 20);
  for (std::uint32_t y = 0; y < 20; ++y) {
    ASSERT_EQ(std::memcmp(bgra.row(y), input.bytes->data() + std::size_t{y} * input.pitch, 300 * 4),
              0)
        << "row " << y;
  }
}

TEST(GpuConversion, BilinearScalingSamplesAtPixelCentres) {
  // Two pixels, dark then bright, stretched to eight: the centres fall at -0.375, -0.125,
  // 0.125 ... 1.375 source pixels, clamped at the edges.
  struct Case {
    const char* name;
    bool down;  // the two pixels stacked rather than side by side
    PixelFormat format;
    std::uint32_t width, height;
    std::array<int, 8> expected;  // red in BGRA, luma of grey in NV12, along the stretch
  };
  const Case cases[] = {
      {"across", false, PixelFormat::bgra8, 8, 4, {0, 0, 32, 96, 159, 223, 255, 255}},
      {"down", true, PixelFormat::bgra8, 5, 8, {0, 0, 32, 96, 159, 223, 255, 255}},
      {"down into NV12", true, PixelFormat::nv12, 4, 8, {16, 16, 44, 99, 153, 208, 235, 235}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stacked, six pixels wide, so rows blend both in whole 16-byte blocks and pixel by pixel.
    Image input(c.down ? 6 : 2, 2);
    input.paint([&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t level = (c.down ? y : x) == 0 ? 0 : 255;
      return c.format == PixelFormat::nv12 ? Rgb{level, level, level} : Rgb{level, 0, 0};
    });
    const Readback out = convert(input, c.format, c.width, c.height);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const int value = c.format == PixelFormat::nv12 ? out.yuv(x, y).y : out.rgb(x, y).r;
        EXPECT_EQ(value, c.expected[c.down ? y : x]) << x << "," << y;
      }
    }
  }
}

TEST(GpuConversion, DownscalingKeepsTheHalvesOfASplitImage) {
  Image input(2560, 1440);
  input.paint([](std::uint32_t x, std::uint32_t) {
    return x < 1280 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
  });
  const Readback nv12 = convert(input, PixelFormat::nv12, 1920, 1080);
  const Readback bgra = convert(input, PixelFormat::bgra8, 1920, 1080);
  int wrong = 0;
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 0; x < 1920; ++x) {
      if (x >= 956 && x < 964) continue;  // the blend across the split
      const bool left = x < 960;
      wrong += nv12.yuv(x, y) != (left ? Yuv{63, 103, 240} : Yuv{32, 240, 119});
      const Rgb rgb = bgra.rgb(x, y);
      wrong += rgb.r != (left ? 255 : 0) || rgb.g != 0 || rgb.b != (left ? 0 : 255);
    }
  }
  EXPECT_EQ(wrong, 0);
  // Across the split the colour moves monotonically from red to blue.
  for (std::uint32_t x = 956; x < 964; ++x) {
    EXPECT_GE(bgra.rgb(x, 500).r, bgra.rgb(x + 1, 500).r) << x;
  }
}

TEST(GpuConversion, TheWholeInputFillsTheWholeOutputWhateverTheContentSize) {
  // A 2x upscale of a frame larger than the processor was described for: the input's bottom-right
  // quarter lands in the output's bottom-right quarter.
  Image input(40, 20);
  input.paint([](std::uint32_t x, std::uint32_t y) {
    return x >= 20 && y >= 10 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  });
  const Readback nv12 = convert(input, PixelFormat::nv12, 80, 40, 32, 16);
  EXPECT_EQ(nv12.yuv(79, 39).y, 235);
  EXPECT_EQ(nv12.yuv(42, 22).y, 235);
  EXPECT_EQ(nv12.yuv(37, 39).y, 16);
  EXPECT_EQ(nv12.yuv(79, 17).y, 16);
}

// ---------------------------------------------------------------------------------------------
// Immediate context

TEST(GpuContext, MapRules) {
  struct Case {
    const char* name;
    TextureDesc desc;
    MapType type;
    std::uint32_t subresource;
    std::uint32_t flags;
    bool accepted;
  };
  const std::uint32_t read_write = kCpuAccessRead | kCpuAccessWrite;
  const Case cases[] = {
      {"staging read", staging_desc(64, 32, PixelFormat::nv12), MapType::read, 0, 0, true},
      {"do not wait", staging_desc(64, 32, PixelFormat::nv12), MapType::read, 0, 0x100000, true},
      {"unknown flag", staging_desc(64, 32, PixelFormat::nv12), MapType::read, 0, 0x1, false},
      {"staging write", staging_desc(64, 32, PixelFormat::bgra8, kCpuAccessWrite), MapType::write,
       0, 0, true},
      {"read-write", staging_desc(64, 32, PixelFormat::bgra8, read_write), MapType::read_write, 0,
       0, true},
      {"write to read-only staging", staging_desc(64, 32, PixelFormat::nv12), MapType::write, 0, 0,
       false},
      {"read from write-only staging", staging_desc(64, 32, PixelFormat::nv12, kCpuAccessWrite),
       MapType::read, 0, 0, false},
      {"read-write of read-only staging", staging_desc(64, 32, PixelFormat::nv12),
       MapType::read_write, 0, 0, false},
      {"default usage", nv12_output_desc(64, 32), MapType::read, 0, 0, false},
      {"subresource 1", staging_desc(64, 32, PixelFormat::nv12), MapType::read, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    auto texture = device.create_texture2d(c.desc).value();
    auto& context = device.immediate_context();
    const auto mapped = context.map(*texture, c.subresource, c.type, c.flags);
    ASSERT_EQ(mapped.has_value(), c.accepted);
    if (!mapped) {
      EXPECT_EQ(mapped.error(), kInvalidArgument);
      continue;
    }
    EXPECT_NE(mapped->data, nullptr);
    EXPECT_EQ(mapped->row_pitch, texture->row_pitch());
    EXPECT_EQ(mapped->depth_pitch, texture->row_pitch() * texture->storage_rows());
    EXPECT_EQ(context.map(*texture, 0, c.type, 0).error(), kInvalidArgument) << "mapped twice";
    context.unmap(*texture, 0);
    const auto again = context.map(*texture, 0, c.type, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, mapped->data);
    context.unmap(*texture, 0);
  }
}

TEST(GpuContext, CopyResourceCopiesEveryRowAcrossDifferentPitches) {
  for (PixelFormat format : {PixelFormat::bgra8, PixelFormat::nv12}) {
    SCOPED_TRACE(static_cast<int>(format));
    TextureDesc desc = bgra_desc(70, 10);
    desc.format = format;
    const std::uint32_t row = format == PixelFormat::nv12 ? 70 : 280;
    const std::uint32_t rows = format == PixelFormat::nv12 ? 15 : 10;
    const std::uint32_t source_pitch = row + 13;
    auto memory = std::make_shared<std::vector<std::uint8_t>>(std::size_t{source_pitch} * rows);
    for (std::size_t i = 0; i < memory->size(); ++i) {
      memory->at(i) = static_cast<std::uint8_t>(i * 7);
    }
    auto source = Texture2D::wrap(desc, memory->data(), source_pitch, memory);
    ASSERT_TRUE(source);

    Device device;
    auto staging = device.create_texture2d(staging_desc(70, 10, format)).value();
    ASSERT_NE(staging->row_pitch(), source_pitch);
    auto& context = device.immediate_context();
    context.copy_resource(*staging, *source);
    const auto mapped = context.map(*staging, 0, MapType::read, 0).value();
    for (std::uint32_t y = 0; y < rows; ++y) {
      ASSERT_EQ(std::memcmp(mapped.data + std::size_t{y} * mapped.row_pitch,
                            memory->data() + std::size_t{y} * source_pitch, row),
                0)
          << "row " << y;
    }
    context.unmap(*staging, 0);
  }
}

TEST(GpuContext, CopyResourceBetweenDifferentTexturesIsDropped) {
  Device device;
  auto& context = device.immediate_context();
  Image painted(64, 32);
  painted.paint([](auto, auto) { return Rgb{1, 2, 3}; });
  auto source = painted.texture();
  for (TextureDesc desc :
       {staging_desc(64, 30, PixelFormat::bgra8), staging_desc(62, 32, PixelFormat::bgra8),
        staging_desc(64, 32, PixelFormat::nv12)}) {
    auto staging = device.create_texture2d(desc).value();
    context.copy_resource(*staging, *source);
    const auto mapped = context.map(*staging, 0, MapType::read, 0).value();
    EXPECT_EQ(std::count(mapped.data, mapped.data + mapped.depth_pitch, 0),
              std::ptrdiff_t{mapped.depth_pitch});
    context.unmap(*staging, 0);
  }
}

}  // namespace
}  // namespace orvo::platform::gpu
