// The capture side's status record: which conversion path is in use, counters, timings and the
// last errors of the current capture session, and its JSON view for the status reply.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/poison_mutex.h"

namespace orvo::capture {

enum class CaptureBackendKind : std::uint8_t {
  cpu = 0,           // frames read back as BGRA, converted to NV12 on the CPU
  gpu_nv12 = 1,      // frames converted to NV12 on the GPU and read back
  cpu_fallback = 2,  // GPU requested but failed in this session; CPU path
};

struct CaptureStatus {
  std::optional<std::string> last_gpu_error;
  std::optional<std::string> last_capture_error;
  std::optional<nlohmann::json> wgc_startup;
  std::uint64_t gpu_fallback_count = 0;
  std::uint64_t capture_restart_count = 0;
  std::uint64_t capture_frame_errors = 0;
  double capture_readback_ms = 0.0;
  double gpu_convert_ms = 0.0;
  double nv12_readback_ms = 0.0;
  bool gpu_requested = false;
  CaptureBackendKind backend = CaptureBackendKind::cpu;

  explicit CaptureStatus(bool gpu_pipeline = false)
      : gpu_requested(gpu_pipeline),
        backend(gpu_pipeline ? CaptureBackendKind::gpu_nv12 : CaptureBackendKind::cpu) {}
};

using CaptureStatusLock = platform::PoisonMutex<CaptureStatus>;

inline void saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Moves the session to the CPU fallback path and remembers why.
void record_gpu_fallback(CaptureStatus& status, std::string text);

// Clears counters, timings, errors and the startup report for a new capture start.
void reset_for_new_start(CaptureStatus& status);

nlohmann::json capture_status_json(const CaptureStatus& status);

// "backend", "pipeline" and "state" names of a backend kind.
const char* backend_name(CaptureBackendKind kind);
const char* pipeline_name(CaptureBackendKind kind);
const char* state_name(CaptureBackendKind kind);

}  // namespace orvo::capture
