#include "support/scripted_backend.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "json/json_writer.h"
#include "json/value_reader.h"

namespace orvo::fuzz {
namespace {

using Bytes = desktop::Bytes;

const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60};
const Bytes kSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x00, 0x00, 0x03,
                    0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x03, 0xC0, 0x80, 0x10, 0xE5, 0x96};
const Bytes kPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};

void append_unit(Bytes& out, const Bytes& unit) {
  out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
  out.insert(out.end(), unit.begin(), unit.end());
}

Bytes as_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The type member of a request, "" when it is no object with a string type. The hub sends a
// handful of distinct requests, so their types are kept: parsing each again under the sanitizers
// cost a sixth of the hub target's time. The type depends on the bytes alone, so what one input
// left in the cache cannot change how another runs. The session target's requests come from
// several pool threads at once, hence the lock.
std::string request_type(std::span<const std::uint8_t> request) {
  constexpr std::size_t kMaxKept = 4096;
  static std::mutex lock;
  static std::unordered_map<std::string, std::string> kept;
  const std::string key(request.begin(), request.end());
  const std::lock_guard held(lock);
  if (const auto found = kept.find(key); found != kept.end()) return found->second;
  if (kept.size() >= kMaxKept) kept.clear();
  std::string type;
  if (auto parsed = json::parse_value(request); parsed && parsed->is_object()) {
    const auto it = parsed->find("type");
    if (it != parsed->end() && it->is_string()) type = it->get<std::string>();
  }
  return kept.emplace(key, std::move(type)).first->second;
}

}  // namespace

ScriptedBackend::ScriptedBackend(FuzzedDataProvider& input, bool odd_replies)
    : input_(input), odd_replies_(odd_replies) {}

Bytes ScriptedBackend::next_packet(bool keyframe) {
  const bool key = keyframe || index_ == 0;
  Bytes unit;
  if (key) {
    append_unit(unit, kVps);
    append_unit(unit, kSps);
    append_unit(unit, kPps);
  }
  const std::uint8_t type = key ? 19 : 1;
  append_unit(unit, {static_cast<std::uint8_t>(type << 1), 0x01, static_cast<std::uint8_t>(index_),
                     0x5C, 0x71});
  auto packet = hevc_engine::packetize_access_unit(writer_, unit, index_++, 1000,
                                                   std::chrono::steady_clock::time_point{});
  if (!packet || !*packet) return {};
  return std::move(**packet);
}

std::expected<Bytes, std::string> ScriptedBackend::json_reply(const std::string& type) {
  switch (input_.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return std::unexpected("desktop failed");
    case 1:
      return as_bytes(R"({"error":"desktop refused"})");
    case 2:
      return as_bytes("not json");
    case 3:
      if (odd_replies_) {
        static const char* const kOdd[] = {"[]", "1", "\"x\"", "true", "null", "[{}]"};
        return as_bytes(kOdd[input_.ConsumeIntegralInRange<int>(0, 5)]);
      }
      [[fallthrough]];
    default:
      break;
  }
  if (type != "status") return as_bytes(R"({"ok":true})");
  nlohmann::json status = nlohmann::json::object();
  for (const char* member : {"control", "capture", "ready", "input"})
    status[member] = input_.ConsumeIntegralInRange<int>(0, 7) != 0;
  return json::write_bytes(status);
}

std::expected<Bytes, std::string> ScriptedBackend::handle_request(
    std::span<const std::uint8_t> request) {
  const std::string type = request_type(request);
  types_.push_back(type);
  if (on_request) on_request(type);
  if (type == "frame") {
    switch (input_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        return std::unexpected("no picture");
      case 1:
        return as_bytes(input_.ConsumeRandomLengthString(64));
      default:
        return Bytes{0xFF, 0xD8, 0xFF, 0xE0, static_cast<std::uint8_t>(index_++), 0xFF, 0xD9};
    }
  }
  if (type == "video_packet") {
    switch (input_.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        return std::unexpected("no packet");
      case 1:
        return Bytes{};
      case 2:
        return as_bytes(input_.ConsumeRandomLengthString(256));
      case 3:
        return next_packet(true);
      default:
        return next_packet(false);
    }
  }
  return json_reply(type);
}

}  // namespace orvo::fuzz
