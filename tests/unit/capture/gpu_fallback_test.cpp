#include <gtest/gtest.h>

#include "capture/capture_session.h"
#include "capture/frame_handler.h"
#include "handler_fixture.h"
#include "platform/synthetic_capture.h"

namespace orvo::capture {
namespace {

namespace gpu = platform::gpu;
using Kind = gpu::Fault::Kind;
using namespace std::chrono_literals;

constexpr const char* kRemoved =
    "[0x887A0005]: The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
    "determine the appropriate action.";
constexpr const char* kFailed = "[0x80004005]: Unspecified error";
constexpr const char* kNullPointer = "[0x80004003]: Invalid pointer";

struct FailurePoint {
  gpu::Fault fault;
  std::string expected_error;
};

gpu::Fault fault(gpu::Call call, Kind kind = Kind::fail,
                 platform::ErrorCode code = platform::error_codes::unspecified_failure) {
  gpu::Fault f;
  f.call = call;
  f.kind = kind;
  f.code = code;
  return f;
}

gpu::Fault narrowed(gpu::Fault f, std::optional<gpu::PixelFormat> format,
                    std::optional<gpu::Usage> usage) {
  f.format = format;
  f.usage = usage;
  return f;
}

gpu::Fault flags(gpu::PixelFormat format, std::uint32_t value) {
  gpu::Fault f = fault(gpu::Call::check_video_processor_format, Kind::format_flags);
  f.format = format;
  f.flags = value;
  return f;
}

std::vector<FailurePoint> failure_points() {
  using gpu::Call;
  const std::string init = "GPU NV12 converter init: ";
  const std::string conversion = "GPU NV12 conversion: ";
  const auto staging = gpu::Usage::staging;
  const auto output = gpu::Usage::default_usage;
  return {
      {fault(Call::query_video_device), init + "cast video device " + kFailed},
      {fault(Call::query_video_device, Kind::no_object),
       init + "cast video device " + kNullPointer},
      {fault(Call::query_video_context), init + "cast video context " + kFailed},
      {fault(Call::query_video_context, Kind::no_object),
       init + "cast video context " + kNullPointer},
      {fault(Call::create_video_processor_enumerator),
       init + "CreateVideoProcessorEnumerator " + kFailed},
      {narrowed(fault(Call::check_video_processor_format), gpu::PixelFormat::bgra8, {}),
       init + "CheckVideoProcessorFormat(BGRA) " + kFailed},
      {narrowed(fault(Call::check_video_processor_format), gpu::PixelFormat::nv12, {}),
       init + "CheckVideoProcessorFormat(NV12) " + kFailed},
      {flags(gpu::PixelFormat::nv12, 1),
       init + "VideoProcessor format flags unsupported: bgra=3 nv12=1"},
      {flags(gpu::PixelFormat::bgra8, 2),
       init + "VideoProcessor format flags unsupported: bgra=2 nv12=3"},
      {fault(Call::create_video_processor), init + "CreateVideoProcessor " + kFailed},
      {narrowed(fault(Call::create_texture2d), {}, output), init + "Create NV12 output " + kFailed},
      {narrowed(fault(Call::create_texture2d, Kind::no_object), {}, output),
       init + "NV12 output null"},
      {fault(Call::create_output_view), init + "Create NV12 output view " + kFailed},
      {fault(Call::create_output_view, Kind::no_object), init + "NV12 output view null"},
      {narrowed(fault(Call::create_texture2d), {}, staging),
       init + "Create NV12 staging " + kFailed},
      {narrowed(fault(Call::create_texture2d, Kind::no_object), {}, staging),
       init + "NV12 staging null"},
      {fault(Call::create_input_view), conversion + "Create input view " + kFailed},
      {fault(Call::create_input_view, Kind::no_object), conversion + "input view null"},
      {fault(Call::video_processor_blt, Kind::fail, platform::error_codes::device_removed),
       conversion + "VideoProcessorBlt " + kRemoved},
      {narrowed(fault(Call::map), {}, staging), conversion + "Map NV12 staging " + kFailed},
  };
}

TEST(GpuFallback, EveryFailurePointMovesTheSessionToTheCpuPath) {
  for (const FailurePoint& point : failure_points()) {
    SCOPED_TRACE(point.expected_error);
    HandlerFixture f(true, gpu::FaultPlan{{point.fault}});
    f.want(true);
    f.deliver(1280, 720, {0, 255, 0, 255});

    const CaptureStatus s = f.current_status();
    EXPECT_EQ(s.last_gpu_error, point.expected_error);
    EXPECT_EQ(s.gpu_fallback_count, 1u);
    EXPECT_EQ(s.backend, CaptureBackendKind::cpu_fallback);
    EXPECT_EQ(capture_status_json(s)["state"], "fallback");
    EXPECT_FALSE(f.handler->gpu_enabled());
    EXPECT_FALSE(f.handler->has_converter());

    const CaptureShared slot = f.stored();
    EXPECT_TRUE(has_bytes(slot.bgra)) << "the same frame took the CPU path";
    EXPECT_FALSE(has_bytes(slot.nv12));
    EXPECT_EQ(slot.frame_width, 1280u);
  }
}

TEST(GpuFallback, ConversionFailureLaterInTheSessionClearsTheNv12FrameAtTheNextCpuFrame) {
  gpu::Fault blt =
      fault(gpu::Call::video_processor_blt, Kind::fail, platform::error_codes::device_removed);
  blt.skip = 1;
  HandlerFixture f(true, gpu::FaultPlan{{blt}});
  f.want(true);
  f.deliver(1280, 720, {0, 0, 255, 255});
  ASSERT_TRUE(has_bytes(f.stored().nv12));

  f.clock->advance(40ms);
  f.want(true);
  f.deliver(1280, 720, {255, 0, 0, 255});
  CaptureShared slot = f.stored();
  EXPECT_TRUE(has_bytes(slot.bgra));
  EXPECT_FALSE(has_bytes(slot.nv12)) << "a CPU frame with the GPU path disabled clears NV12";
  EXPECT_EQ(slot.nv12_width, 0u);
  EXPECT_EQ(f.current_status().gpu_fallback_count, 1u);

  f.clock->advance(40ms);
  f.want(true);
  f.deliver(1280, 720, {255, 0, 0, 255});
  EXPECT_EQ(f.current_status().gpu_fallback_count, 1u) << "the GPU path stays off";
  EXPECT_EQ(f.frames.back()->texture_uses, 0);
}

TEST(GpuFallback, FallbackIsKeptWhenTheStatusWasResetMeanwhile) {
  HandlerFixture f(true, gpu::FaultPlan{{fault(gpu::Call::create_video_processor)}});
  f.want(true);
  f.deliver(64, 64, {0, 0, 0, 255});
  platform::with_lock(*f.status,
                      [](CaptureStatus& s) { s.backend = CaptureBackendKind::gpu_nv12; });
  f.clock->advance(40ms);
  f.want(true);
  f.deliver(64, 64, {0, 0, 0, 255});
  EXPECT_EQ(f.current_status().backend, CaptureBackendKind::cpu_fallback);
}

TEST(GpuFallback, FailedGrabAfterAScreenSizeChangeCostsOnlyThatFrame) {
  namespace lib = platform::capture;
  lib::SyntheticCaptureConfig config;
  config.frame_interval = 0ms;  // frames only on deliver_frame()
  auto library = std::make_shared<lib::SyntheticCaptureLibrary>(config);
  auto clock = std::make_shared<platform::ManualClock>();
  CaptureSettings settings;
  settings.gpu_pipeline = true;
  CaptureControl control(
      settings,
      CaptureEnvironment{library, std::make_shared<platform::ScriptedApartmentRuntime>(), clock});
  ASSERT_TRUE(ensure_capture(control, true));
  const auto encoder_asks = [&] {
    clock->advance(40ms);
    mark_frame_request(*control.frame_request, clock->monotonic_now(), true);
  };
  const auto status = [&] { return **control.capture_status->lock(); };

  encoder_asks();
  ASSERT_TRUE(library->deliver_frame());
  ASSERT_TRUE(has_bytes((*control.frame_slot->lock())->nv12));

  library->set_frame_size(1280, 720);
  library->set_failed_grabs(1);
  encoder_asks();
  ASSERT_TRUE(library->deliver_frame());
  EXPECT_EQ(status().capture_frame_errors, 1u);
  EXPECT_EQ(status().last_capture_error, "WGC/DXGI frame readback failed: synthetic grab failed");

  encoder_asks();
  ASSERT_TRUE(library->deliver_frame());
  const CaptureStatus after = status();
  EXPECT_EQ(after.backend, CaptureBackendKind::gpu_nv12);
  EXPECT_EQ(after.gpu_fallback_count, 0u);
  EXPECT_FALSE(after.last_gpu_error);
  const CaptureShared slot = **control.frame_slot->lock();
  EXPECT_EQ(slot.frame_width, 1280u);
  EXPECT_EQ(slot.frame_height, 720u);
  EXPECT_TRUE(has_bytes(slot.nv12));
}

}  // namespace
}  // namespace orvo::capture
