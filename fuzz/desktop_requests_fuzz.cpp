// The desktop service's request handling past the capture: its parse of every request, control,
// release and the five input requests (at most 16 steps an input), over a recording injector that
// the input can make refuse records. The service runs once for the whole process on a small
// synthetic screen (begun, one frame delivered, so that control can be turned on); each input gets
// a new recording and ends with control off. Requests that start, switch or end the capture are not
// sent. Checked: nothing throws out of the service; an input request while control is off is
// refused with its text and injects nothing; a request that succeeds answers {"ok":true}; and once
// control is off (its releases taken), no key and no button the input pressed is still down.
#include <fuzzer/FuzzedDataProvider.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "desktop/desktop_service.h"
#include "json/json_writer.h"
#include "platform/apartment.h"
#include "platform/synthetic_capture.h"
#include "support/fuzz_check.h"

using namespace orvo;
namespace input = platform::input;
namespace lib = platform::capture;

namespace {

// The service keeps its injector for life; the records of each input go to a new recording.
class SwitchingInjector final : public input::InputInjector {
 public:
  std::uint32_t send_input(std::span<const input::InputRecord> records) override {
    return current_->send_input(records);
  }
  // The recording so far; later records go to a new one that takes everything.
  std::shared_ptr<input::RecordingInjector> start_recording() {
    return std::exchange(current_, std::make_shared<input::RecordingInjector>());
  }
  input::RecordingInjector& recording() { return *current_; }

 private:
  std::shared_ptr<input::RecordingInjector> current_ = std::make_shared<input::RecordingInjector>();
};

struct Desktop {
  std::shared_ptr<SwitchingInjector> injector = std::make_shared<SwitchingInjector>();
  std::shared_ptr<lib::SyntheticCaptureLibrary> library;
  std::shared_ptr<desktop::DesktopService> service;
};

std::expected<desktop::Bytes, std::string> send(desktop::DesktopService& service,
                                                std::string_view request) {
  try {
    return service.handle_request(fuzz::as_bytes(request));
  } catch (const std::exception& error) {
    fuzz::fail("the desktop service threw", std::string(request) + ": " + error.what());
  }
}

Desktop& running_desktop() {
  static Desktop desktop = [] {
    Desktop made;
    lib::SyntheticCaptureConfig config;
    config.monitor = {0, 0, 64, 48, "synthetic"};
    config.display_mode = lib::DisplayMode{64, 48};
    config.frame_interval = std::chrono::nanoseconds{0};
    made.library = std::make_shared<lib::SyntheticCaptureLibrary>(config);
    capture::CaptureEnvironment capture{made.library,
                                        std::make_shared<platform::ScriptedApartmentRuntime>(),
                                        platform::system_clock(),
                                        {}};
    made.service = desktop::DesktopService::create({.format_label = "jpeg"},
                                                   {capture, made.injector, nullptr, false});
    const auto begun = send(*made.service, R"({"type":"begin"})");
    if (!begun) fuzz::fail("the desktop did not begin", begun.error());
    // The first picture asked for starts the capture, on a thread of its own; control needs it
    // running with a frame taken.
    std::expected<desktop::Bytes, std::string> control = std::unexpected("no frame yet");
    for (int attempt = 0; attempt < 500 && !control; ++attempt) {
      (void)send(*made.service, R"({"type":"frame"})");
      if (made.library->deliver_frame())
        control = send(*made.service, R"({"type":"control","enabled":true})");
      if (!control) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!control) fuzz::fail("control cannot be turned on", control.error());
    return made;
  }();
  return desktop;
}

bool is_input(std::string_view type) {
  return type == "pointer" || type == "button" || type == "scroll" || type == "key" ||
         type == "text";
}

nlohmann::json some_value(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return input.ConsumeBool();
    case 1:
      return input.ConsumeIntegralInRange<int>(-3, 300);
    case 2:
      return input.ConsumeFloatingPointInRange<double>(-0.5, 1.5);
    case 3:
      return input.ConsumeFloatingPoint<double>();
    case 4:
      return input.ConsumeRandomLengthString(24);
    case 5:
      return nullptr;
    case 6:
      return nlohmann::json::array();
    default:
      return input.ConsumeProbability<double>();
  }
}

const char* const kKeys[] = {"KeyA",     "ShiftLeft", "ControlRight", "ArrowUp", "Enter", "F12",
                             "MetaLeft", "AltRight",  "Digit0",       "keya",    ""};

nlohmann::json input_request(FuzzedDataProvider& input, std::string_view type) {
  nlohmann::json request = {{"type", type}};
  const auto number = [&] {
    return input.ConsumeBool() ? some_value(input)
                               : nlohmann::json(input.ConsumeProbability<double>());
  };
  if (type == "pointer" || type == "button") {
    request["x"] = number();
    request["y"] = number();
  }
  if (type == "button") {
    request["button"] = input.ConsumeBool()
                            ? nlohmann::json(input.ConsumeIntegralInRange<int>(0, 3))
                            : some_value(input);
    request["down"] = input.ConsumeBool() ? nlohmann::json(input.ConsumeBool()) : some_value(input);
    request["clicks"] = input.ConsumeBool()
                            ? nlohmann::json(input.ConsumeIntegralInRange<int>(0, 4))
                            : some_value(input);
  }
  if (type == "scroll") {
    request["dx"] = input.ConsumeBool()
                        ? nlohmann::json(input.ConsumeIntegralInRange<int>(-130, 130))
                        : some_value(input);
    request["dy"] = input.ConsumeBool()
                        ? nlohmann::json(input.ConsumeIntegralInRange<int>(-130, 130))
                        : some_value(input);
  }
  if (type == "key") {
    request["code"] = input.ConsumeBool()
                          ? nlohmann::json(kKeys[input.ConsumeIntegralInRange<int>(0, 10)])
                          : some_value(input);
    request["down"] = input.ConsumeBool() ? nlohmann::json(input.ConsumeBool()) : some_value(input);
    request["repeat"] =
        input.ConsumeBool() ? nlohmann::json(input.ConsumeBool()) : some_value(input);
  }
  if (type == "text")
    request["text"] = input.ConsumeBool() ? nlohmann::json(input.ConsumeRandomLengthString(80))
                                          : some_value(input);
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) request.erase(request.begin());
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) request["extra"] = some_value(input);
  return request;
}

// Requests that start, switch or end the capture are left out: they are not what this target is
// about, and would make the inputs depend on each other.
bool touches_capture(std::string_view request) {
  for (std::string_view word : {"begin", "stream", "end", "frame", "video_packet", "\\"})
    if (request.find(word) != std::string_view::npos) return true;
  return false;
}

// A request's text and the type it names, as the service reads it: taken from the value it was
// written from, so that no step parses its own request again.
struct Request {
  std::string text;
  std::string type;
  bool enables_control = false;  // a control request whose "enabled" is true
};

std::string type_member(const nlohmann::json& request) {
  const auto it = request.find("type");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool enables_control(const nlohmann::json& request) {
  const auto enabled = request.find("enabled");
  return enabled != request.end() && *enabled == true;
}

Request written(const nlohmann::json& request) {
  return {json::write(request), type_member(request), enables_control(request)};
}

Request next_request(FuzzedDataProvider& input) {
  static const char* const kTypes[] = {"pointer", "button",  "scroll", "key",    "text",
                                       "control", "release", "status", "unknown"};
  const int pick = input.ConsumeIntegralInRange<int>(0, 9);
  if (pick == 9) {
    Request stray{input.ConsumeRandomLengthString(96)};
    const auto parsed = nlohmann::json::parse(stray.text, nullptr, false);
    if (parsed.is_object()) {
      stray.type = type_member(parsed);
      stray.enables_control = enables_control(parsed);
    }
    return stray;
  }
  const std::string_view type = kTypes[pick];
  if (type == "control") {
    nlohmann::json request = {{"type", "control"}, {"enabled", input.ConsumeBool()}};
    if (input.ConsumeIntegralInRange<int>(0, 5) == 0) request["enabled"] = some_value(input);
    return written(request);
  }
  if (is_input(type)) return written(input_request(input, type));
  return written(nlohmann::json{{"type", type}});
}

// Keys by scan code and flags (a UTF-16 unit or a scan code, extended or not); mouse buttons by
// their down flag.
using KeyId = std::tuple<std::uint16_t, std::uint32_t>;

std::string trace_of(const std::vector<input::InputRecord>& records) {
  std::string trace;
  for (const input::InputRecord& record : records)
    trace += record.type == input::RecordType::keyboard
                 ? "k" + std::to_string(record.keyboard.scan) + "/" +
                       std::to_string(record.keyboard.flags) + " "
                 : "m" + std::to_string(record.mouse.flags) + " ";
  return trace;
}

void check_nothing_held(const std::vector<input::InputRecord>& records) {
  std::map<KeyId, bool> keys;
  std::map<std::uint32_t, bool> buttons;
  constexpr std::pair<std::uint32_t, std::uint32_t> kButtons[] = {
      {input::kMouseLeftDown, input::kMouseLeftUp},
      {input::kMouseRightDown, input::kMouseRightUp},
      {input::kMouseMiddleDown, input::kMouseMiddleUp}};
  for (const input::InputRecord& record : records) {
    if (record.type == input::RecordType::keyboard) {
      const auto& key = record.keyboard;
      const KeyId id{key.scan, key.flags & (input::kKeyUnicode | input::kKeyExtended)};
      keys[id] = (key.flags & input::kKeyUp) == 0;
      continue;
    }
    for (const auto& [down, up] : kButtons) {
      if ((record.mouse.flags & down) != 0) buttons[down] = true;
      if ((record.mouse.flags & up) != 0) buttons[down] = false;
    }
  }
  for (const auto& [id, down] : keys)
    fuzz::check(!down, "a key is still down once control is off");
  for (const auto& [button, down] : buttons)
    if (down) fuzz::fail("a mouse button is still down once control is off", trace_of(records));
}

}  // namespace

// Each request costs the service and libFuzzer's bookkeeping of what it reached some 40 us, so an
// input is a short script: what a longer one would reach after many requests it reaches through
// libFuzzer's mutations of short ones, since every input starts from control off and no key held.
constexpr int kSteps = 16;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Desktop& desktop = running_desktop();
  desktop.injector->start_recording();
  FuzzedDataProvider input(data, size);
  bool control = false;
  // A status reply takes no path that depends on the requests before it (this service never
  // starts the HEVC engine, and video packets are not asked for), yet costs as much as ten other
  // requests: only the first of an input is sent.
  bool status_sent = false;
  (void)send(*desktop.service, R"({"type":"control","enabled":false})");

  for (int step = 0; step < kSteps && input.remaining_bytes() > 0; ++step) {
    auto& recording = desktop.injector->recording();
    if (input.ConsumeIntegralInRange<int>(0, 9) == 0) {
      switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
          recording.refuse_next(input.ConsumeIntegralInRange<std::uint32_t>(0, 70),
                                input.ConsumeIntegralInRange<std::uint32_t>(0, 2));
          break;
        case 1:
          recording.refuse_all();
          break;
        default:
          recording.allow_all();
      }
      continue;
    }
    const Request request = next_request(input);
    if (touches_capture(request.text)) continue;
    const std::string& type = request.type;
    if (type == "status" && std::exchange(status_sent, true)) continue;
    const std::size_t calls_before = recording.calls().size();
    const auto reply = send(*desktop.service, request.text);
    if (type == "control" && reply) control = request.enables_control;
    if (is_input(type) && !control) {
      fuzz::check(!reply && reply.error() == "控制尚未开启", "input taken while control is off",
                  request.text);
      fuzz::check(recording.calls().size() == calls_before, "input injected while control is off");
    }
    if (reply && type != "status") {
      fuzz::check(std::string(reply->begin(), reply->end()) == R"({"ok":true})",
                  "a request succeeded with another answer", request.text);
    }
  }

  // A refusal set up for a later call would hold the releases back for another chance; the
  // releases go to an injector that takes everything.
  const auto scripted = desktop.injector->start_recording();
  const auto off = send(*desktop.service, R"({"type":"control","enabled":false})");
  if (!off) fuzz::fail("control cannot be turned off", off.error());
  auto records = scripted->inserted();
  const auto releases = desktop.injector->recording().inserted();
  records.insert(records.end(), releases.begin(), releases.end());
  check_nothing_held(records);
  return 0;
}
