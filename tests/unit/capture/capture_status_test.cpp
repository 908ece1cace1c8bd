#include "capture/capture_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json_writer.h"

namespace orvo::capture {
namespace {

TEST(CaptureStatusJson, CpuPathRightAfterAFirstStart) {
  CaptureStatus status(false);
  status.wgc_startup = nlohmann::json::object({{"fps", 30}});
  EXPECT_EQ(json::write(capture_status_json(status)),
            R"({"backend":"cpu","buildLabel":"CPU default","captureFrameErrors":0,)"
            R"("captureReadbackMs":0.0,"captureRestartCount":0,"gpuConvertMs":0.0,)"
            R"("gpuFallbackCount":0,"lastCaptureError":null,"lastGpuError":null,)"
            R"("nv12ReadbackMs":0.0,"pipeline":"cpu-bgra-nv12","requestedBackend":"cpu",)"
            R"("state":"active","wgcStartup":{"fps":30}})");
}

TEST(CaptureStatusJson, EachBackendKindNamesItsPathAndState) {
  struct Case {
    bool gpu_requested;
    CaptureBackendKind backend;
    const char* backend_name;
    const char* pipeline;
    const char* state;
    const char* requested;
    const char* label;
  };
  const Case cases[] = {
      {false, CaptureBackendKind::cpu, "cpu", "cpu-bgra-nv12", "active", "cpu", "CPU default"},
      {true, CaptureBackendKind::gpu_nv12, "gpu-nv12", "gpu-bgra-nv12-cpu-readback", "active",
       "gpu-nv12", "GPU-NV12 experimental v1"},
      {true, CaptureBackendKind::cpu_fallback, "cpu", "cpu-bgra-nv12-fallback", "fallback",
       "gpu-nv12", "GPU-NV12 experimental v1"},
  };
  for (const Case& c : cases) {
    CaptureStatus status(c.gpu_requested);
    status.backend = c.backend;
    const nlohmann::json json = capture_status_json(status);
    EXPECT_EQ(json["backend"], c.backend_name);
    EXPECT_EQ(json["pipeline"], c.pipeline);
    EXPECT_EQ(json["state"], c.state);
    EXPECT_EQ(json["requestedBackend"], c.requested);
    EXPECT_EQ(json["buildLabel"], c.label);
  }
}

TEST(CaptureStatusJson, NonFiniteTimingsAreNullAndErrorsAreTexts) {
  CaptureStatus status(true);
  status.capture_readback_ms = std::numeric_limits<double>::infinity();
  status.gpu_convert_ms = std::nan("");
  status.nv12_readback_ms = 3.25;
  status.last_capture_error = "WGC/DXGI frame readback failed: x";
  status.last_gpu_error = "GPU NV12 conversion: y";
  const std::string text = json::write(capture_status_json(status));
  EXPECT_NE(text.find(R"("captureReadbackMs":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("gpuConvertMs":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("nv12ReadbackMs":3.25)"), std::string::npos);
  EXPECT_NE(text.find(R"("lastCaptureError":"WGC/DXGI frame readback failed: x")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("lastGpuError":"GPU NV12 conversion: y")"), std::string::npos);
  EXPECT_NE(text.find(R"("wgcStartup":null)"), std::string::npos);
}

TEST(CaptureStatus, CountersSaturateAndFallbackIsRecorded) {
  CaptureStatus status(true);
  status.gpu_fallback_count = std::numeric_limits<std::uint64_t>::max();
  record_gpu_fallback(status, "GPU NV12 converter init: z");
  EXPECT_EQ(status.gpu_fallback_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(status.backend, CaptureBackendKind::cpu_fallback);
  EXPECT_EQ(status.last_gpu_error, "GPU NV12 converter init: z");

  reset_for_new_start(status);
  EXPECT_EQ(status.backend, CaptureBackendKind::gpu_nv12);
  EXPECT_EQ(status.gpu_fallback_count, 0u);
  EXPECT_FALSE(status.last_gpu_error);
}

}  // namespace
}  // namespace orvo::capture
