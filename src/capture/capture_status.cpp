#include "capture/capture_status.h"

#include <cmath>

namespace orvo::capture {
namespace {

nlohmann::json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

const char* backend_name(CaptureBackendKind kind) {
  return kind == CaptureBackendKind::gpu_nv12 ? "gpu-nv12" : "cpu";
}

const char* pipeline_name(CaptureBackendKind kind) {
  switch (kind) {
    case CaptureBackendKind::cpu:
      return "cpu-bgra-nv12";
    case CaptureBackendKind::gpu_nv12:
      return "gpu-bgra-nv12-cpu-readback";
    case CaptureBackendKind::cpu_fallback:
      return "cpu-bgra-nv12-fallback";
  }
  return "cpu-bgra-nv12";
}

const char* state_name(CaptureBackendKind kind) {
  return kind == CaptureBackendKind::cpu_fallback ? "fallback" : "active";
}

void record_gpu_fallback(CaptureStatus& status, std::string text) {
  status.backend = CaptureBackendKind::cpu_fallback;
  saturating_increment(status.gpu_fallback_count);
  status.last_gpu_error = std::move(text);
}

void reset_for_new_start(CaptureStatus& status) {
  status.backend = status.gpu_requested ? CaptureBackendKind::gpu_nv12 : CaptureBackendKind::cpu;
  status.gpu_fallback_count = 0;
  status.capture_restart_count = 0;
  status.capture_frame_errors = 0;
  status.capture_readback_ms = 0.0;
  status.gpu_convert_ms = 0.0;
  status.nv12_readback_ms = 0.0;
  status.last_gpu_error.reset();
  status.last_capture_error.reset();
  status.wgc_startup.reset();
}

nlohmann::json capture_status_json(const CaptureStatus& status) {
  nlohmann::json json = nlohmann::json::object();
  json["backend"] = backend_name(status.backend);
  json["buildLabel"] = status.gpu_requested ? "GPU-NV12 experimental v1" : "CPU default";
  json["captureFrameErrors"] = status.capture_frame_errors;
  json["captureReadbackMs"] = finite_or_null(status.capture_readback_ms);
  json["captureRestartCount"] = status.capture_restart_count;
  json["gpuConvertMs"] = finite_or_null(status.gpu_convert_ms);
  json["gpuFallbackCount"] = status.gpu_fallback_count;
  json["lastCaptureError"] = text_or_null(status.last_capture_error);
  json["lastGpuError"] = text_or_null(status.last_gpu_error);
  json["nv12ReadbackMs"] = finite_or_null(status.nv12_readback_ms);
  json["pipeline"] = pipeline_name(status.backend);
  json["requestedBackend"] = status.gpu_requested ? "gpu-nv12" : "cpu";
  json["state"] = state_name(status.backend);
  json["wgcStartup"] = status.wgc_startup ? *status.wgc_startup : nlohmann::json(nullptr);
  return json;
}

}  // namespace orvo::capture
