// The VideoHeader and ResetDiagnostics readers. A record that reads must be written back by the
// record writers into a text that reads to an equal record, provided its floats are finite
// (the writer writes non-finite floats as null, which no float field accepts).
#include <cmath>
#include <string>

#include "hevc_engine/video_records.h"
#include "json/json_writer.h"
#include "support/fuzz_check.h"

using namespace orvo;
using namespace orvo::hevc_engine;

namespace {

bool finite_timings(const ResetDiagnostics& d) {
  for (double ms : {d.queue_oldest_ms, d.resync_wait_ms, d.dequeue_gap_ms, d.source_ms, d.nv12_ms,
                    d.encode_ms}) {
    if (!std::isfinite(ms)) return false;
  }
  return true;
}

void check_diagnostics(const ResetDiagnostics& record) {
  if (!finite_timings(record)) return;
  const std::string ordered = serialize_reset_diagnostics(record);
  const auto back = deserialize_reset_diagnostics(ordered);
  if (!back || !*back) fuzz::fail("written diagnostics do not read back", ordered);
  fuzz::check(**back == record, "written diagnostics read back different", ordered);

  const auto map = reset_diagnostics_to_json_value(record);
  if (!map) fuzz::fail("diagnostics cannot become a JSON map", map.error());
  const std::string sorted = json::write(*map);
  const auto from_map = deserialize_reset_diagnostics(sorted);
  if (!from_map || !*from_map) fuzz::fail("diagnostics as a map do not read back", sorted);
  fuzz::check(**from_map == record, "diagnostics as a map read back different", sorted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  if (const auto header = deserialize_video_header(input)) {
    if (header->diagnostics) check_diagnostics(*header->diagnostics);
    if (!header->diagnostics || finite_timings(*header->diagnostics)) {
      const std::string written = write_video_header_record(*header);
      const auto back = deserialize_video_header(written);
      if (!back) fuzz::fail("a written header does not read back", written + " " + back.error());
      fuzz::check(*back == *header, "a written header reads back different", written);
    }
  }

  if (const auto diagnostics = deserialize_reset_diagnostics(input); diagnostics && *diagnostics)
    check_diagnostics(**diagnostics);
  return 0;
}
