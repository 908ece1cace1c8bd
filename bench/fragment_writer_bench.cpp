// The fragment writer alone: packets per second over real 1920x1080 HEVC access units (made by
// ffmpeg's libx265 at start-up, one keyframe per second).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "hevc_engine/fragment_writer.h"
#include "support/programs.h"

namespace {

namespace hevc = orvo::hevc_engine;

// Access units of a stream whose every access unit begins with a delimiter (type 35).
std::vector<hevc::Bytes> access_units(const hevc::Bytes& stream) {
  std::vector<std::size_t> starts;
  for (hevc::ByteSpan nal : hevc::split_annex_b(stream)) {
    if (nal.size() < 2 || hevc::nal_unit_type(nal) != 35) continue;
    std::size_t at = static_cast<std::size_t>(nal.data() - stream.data()) - 3;
    if (at > 0 && stream[at - 1] == 0) --at;
    starts.push_back(at);
  }
  std::vector<hevc::Bytes> units;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
    units.emplace_back(stream.begin() + starts[i], stream.begin() + end);
  }
  return units;
}

const std::vector<hevc::Bytes>& recorded_units() {
  static const std::vector<hevc::Bytes> units = [] {
    orvo::testing::TempDir dir("fragment_writer_bench");
    const auto path = dir.path() / "source.hevc";
    const auto encoded =
        orvo::testing::run_program({"ffmpeg",
                                    "-v",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc2=size=1920x1080:rate=30",
                                    "-frames:v",
                                    "90",
                                    "-c:v",
                                    "libx265",
                                    "-preset",
                                    "ultrafast",
                                    "-b:v",
                                    "2M",
                                    "-x265-params",
                                    "aud=1:bframes=0:keyint=30:repeat-headers=1:log-level=error",
                                    "-f",
                                    "hevc",
                                    path.string()});
    if (encoded.status != 0) return std::vector<hevc::Bytes>{};
    const std::string text = orvo::testing::read_file(path);
    return access_units(hevc::Bytes(text.begin(), text.end()));
  }();
  return units;
}

void BM_PacketizeAccessUnits(benchmark::State& state) {
  const auto& units = recorded_units();
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the access units");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    hevc::FragmentWriter writer(1920, 1080, 30, 2'000'000);
    for (std::size_t i = 0; i < units.size(); ++i) {
      auto packet = hevc::packetize_access_unit(writer, units[i], i, 1000, now);
      if (packet && *packet) bytes += (*packet)->size();
      benchmark::DoNotOptimize(packet);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * units.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["packets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * units.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacketizeAccessUnits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
