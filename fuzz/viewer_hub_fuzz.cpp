// The hub's request handling over a scripted desktop service: viewers come and go, send
// requests (well-formed ones of every type and stray bytes) and the service answers from the
// input. Checked after every step: only the controller's input reaches the service, every video
// packet handed out passes the validator, the viewer count and the controller follow the
// registrations, and once every viewer is released nobody controls and a begun session ended.
// FUZZ_HUB_ODD_REPLIES=1 lets the service also answer with JSON values that are no object.
//
// A script has at most 16 steps: each costs as much as libFuzzer's own work around an input, and
// libFuzzer reaches longer histories by mutating short ones. One step fills the hub up to and
// past its viewer limit, which single registrations would need 17 steps for.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "json/json_writer.h"
#include "platform/clock.h"
#include "support/fuzz_check.h"
#include "support/scripted_backend.h"
#include "viewer_hub/video_packet.h"
#include "viewer_hub/viewer_hub.h"

using namespace orvo;
using namespace orvo::viewer_hub;

namespace {

using Lease = std::shared_ptr<ViewerLease>;

bool is_input(const std::string& type) {
  return type == "pointer" || type == "button" || type == "scroll" || type == "key" ||
         type == "text";
}

std::string make_request(FuzzedDataProvider& input) {
  static const char* const kRequests[] = {
      R"({"type":"begin"})",
      R"({"type":"frame"})",
      R"({"type":"video_packet"})",
      R"({"type":"stream","format":"jpeg"})",
      R"({"type":"stream","format":"hevc-fmp4"})",
      R"({"type":"stream","format":"png"})",
      R"({"type":"status"})",
      R"({"type":"control","enabled":true})",
      R"({"type":"control","enabled":false})",
      R"({"type":"release"})",
      R"({"type":"pointer","x":0.5,"y":0.5})",
      R"({"type":"key","code":"KeyA","down":true,"repeat":false})",
      R"({"type":"text","text":"hi"})",
      R"({"type":"end"})",
      R"(["status"])",
  };
  constexpr int kCount = sizeof kRequests / sizeof kRequests[0];
  const int pick = input.ConsumeIntegralInRange<int>(0, kCount);
  if (pick < kCount) return kRequests[pick];
  return input.ConsumeRandomLengthString(128);
}

constexpr int kMaxSteps = 16;

struct Releases {
  std::vector<std::function<void()>> queued;
  std::size_t run = 0;

  void run_all() {
    while (!queued.empty()) {
      auto task = std::move(queued.back());
      queued.pop_back();
      task();
      ++run;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool odd_replies = [] {
    const char* value = std::getenv("FUZZ_HUB_ODD_REPLIES");
    return value != nullptr && std::string_view(value) == "1";
  }();
  FuzzedDataProvider input(data, size);
  auto backend = std::make_shared<fuzz::ScriptedBackend>(input, odd_replies);
  auto clock = std::make_shared<platform::ManualClock>();
  Releases releases;
  // Releases wait in a queue until the target runs them, never inline in the lease's drop.
  auto hub = ViewerHub::create(
      backend,
      [&releases](std::function<void()> task) { releases.queued.push_back(std::move(task)); },
      clock);

  std::vector<Lease> leases;
  std::size_t registered = 0;
  std::uint64_t sender = 0;
  backend->on_request = [&](const std::string& type) {
    if (is_input(type) && sender != 0)
      fuzz::check(hub->controller_watch().value() == sender, "input from a viewer without control");
  };

  const auto register_viewer = [&] {
    auto lease = hub->register_viewer();
    if (!lease) return false;
    leases.push_back(std::move(*lease));
    ++registered;
    return true;
  };

  for (int step = 0; step < kMaxSteps && input.remaining_bytes() > 0; ++step) {
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        (void)register_viewer();
        break;
      case 6:
        // Until the hub refuses one: the viewer limit.
        for (std::size_t i = 0; i <= kMaxViewers; ++i) {
          if (!register_viewer()) break;
        }
        break;
      case 1:
        if (!leases.empty()) {
          const std::size_t index = input.ConsumeIntegralInRange<std::size_t>(0, leases.size() - 1);
          leases.erase(leases.begin() + static_cast<std::ptrdiff_t>(index));
        }
        break;
      case 2:
        releases.run_all();
        break;
      case 3:
        clock->advance(std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 100)));
        break;
      default: {
        if (leases.empty()) break;
        const Lease& lease =
            leases[input.ConsumeIntegralInRange<std::size_t>(0, leases.size() - 1)];
        const std::string request = make_request(input);
        sender = lease->connection_id();
        HubReply reply;
        try {
          reply = hub->handle_hub_request(lease, fuzz::as_bytes(request));
        } catch (const std::exception& error) {
          fuzz::fail("handle_hub_request threw", request + ": " + error.what());
        }
        sender = 0;
        if (reply && request.find("video_packet") != std::string::npos && !reply->empty()) {
          const auto packet = parse_video_packet(*reply);
          if (!packet) fuzz::fail("the hub handed out an invalid video packet", packet.error());
        }
      }
    }
    fuzz::check(hub->viewer_count() == registered - releases.run, "the viewer count is wrong");
    const std::uint64_t controller = hub->controller_watch().value();
    if (controller != 0) {
      bool live = false;
      for (const Lease& lease : leases)
        live = live || lease->connection_id() == controller;
      for (std::size_t i = 0; i < releases.queued.size() && !live; ++i)
        live = true;
      fuzz::check(live, "a released viewer still controls");
    }
  }

  leases.clear();
  releases.run_all();
  fuzz::check(hub->viewer_count() == 0, "viewers left after every release");
  fuzz::check(hub->controller_watch().value() == 0, "control left after every release");
  const auto& types = backend->types();
  for (auto it = types.rbegin(); it != types.rend(); ++it) {
    if (*it == "end") break;
    fuzz::check(*it != "begin", "the desktop session was begun and never ended");
  }
  return 0;
}
