// The hidden hardware-encoder self-test (--probe-encoder): one HEVC engine on a test pattern,
// watched until it has shown that it produces a continuous stream of valid video packets, or
// until it fails. It needs no window, no settings and no screen.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/frame_source.h"
#include "hevc_engine/encoder_preference.h"
#include "hevc_engine/hevc_engine.h"
#include "platform/clock.h"

namespace orvo::gui {

// The test pattern: a new 1280 x 720 BGRA picture on every call, pixel i (row by row from the
// top left) the little-endian value 0xFFC08000 + i % 255.
capture::SourceFrame probe_test_frame();

// What the verdict's five seconds are measured with: the engine's clock when none is given.
// `after_fragment` hears the count after each fragment that passed the check and did not end
// the run, so that a test can move its clock at a chosen fragment.
struct ProbeTiming {
  std::shared_ptr<const platform::Clock> clock;
  std::function<void(std::uint64_t fragments)> after_fragment;
};

// Runs the engine until 12 fragments have passed the packet check, or until 5 whole seconds
// have gone with at least 2 of them. The success is the line "{label}；{count} 个 HEVC 分片；
// {codec}", the failure the engine's text or the packet check's.
std::expected<std::string, std::string> probe_encoder(const hevc_engine::EngineRuntime& runtime,
                                                      hevc_engine::EncoderPreference preference,
                                                      const ProbeTiming& timing = {});

// The self-test as the program runs it: `value` read as an encoder preference, then
// probe_encoder on the system's encoders. Writes the success line on standard output or the
// failure as one line on standard error, and gives the exit status (0 or 1).
int run_encoder_probe(std::string_view value);

}  // namespace orvo::gui
