// A desktop service stand-in for hub and session tests: it records every request it receives and
// answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/desktop_service.h"
#include "platform/thread_name.h"

namespace orvo::testing {

class RecordingBackend final : public desktop::DesktopBackend {
 public:
  std::expected<desktop::Bytes, std::string> handle_request(
      std::span<const std::uint8_t> request) override {
    std::function<void()> hook;
    std::lock_guard lock(mutex_);
    const std::string text(request.begin(), request.end());
    requests_.push_back(text);
    threads_.push_back(platform::current_thread_name());
    const auto json = nlohmann::json::parse(text);
    const std::string type = json.value("type", "");
    if (on_request) on_request(type);
    if (auto it = failures.find(text); it != failures.end()) return std::unexpected(it->second);
    if (auto it = failures.find(type); it != failures.end()) return std::unexpected(it->second);
    if (type == "frame") {
      desktop::Bytes picture = frame;
      last_frame_reply = picture.data();
      return picture;
    }
    if (type == "video_packet") {
      if (packets.empty()) return desktop::Bytes{};
      desktop::Bytes packet = std::move(packets.front());
      packets.pop_front();
      return packet;
    }
    if (type == "status") return as_bytes(status);
    return as_bytes({{"ok", true}});
  }
  std::vector<std::string> stream_formats() override { return {"jpeg", "hevc-fmp4"}; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::size_t count(std::string_view type) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_)
      n += nlohmann::json::parse(r).value("type", "") == type;
    return n;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    threads_.clear();
  }
  void push_packet(desktop::Bytes packet) {
    std::lock_guard lock(mutex_);
    packets.push_back(std::move(packet));
  }
  void set_status(nlohmann::json value) {
    std::lock_guard lock(mutex_);
    status = std::move(value);
  }
  // Fails every request of a type, or one exact request text.
  void fail(const std::string& type, std::string text) {
    std::lock_guard lock(mutex_);
    failures[type] = std::move(text);
  }
  // For hooks changed while other threads may be calling the service.
  void set_on_request(std::function<void(const std::string& type)> hook) {
    std::lock_guard lock(mutex_);
    on_request = std::move(hook);
  }
  void succeed(const std::string& type) {
    std::lock_guard lock(mutex_);
    failures.erase(type);
  }

  // Scripted answers; set them before the hub runs or through the setters above.
  desktop::Bytes frame = {0xFF, 0xD8, 0xFF, 0xD9};
  std::deque<desktop::Bytes> packets;
  nlohmann::json status = {
      {"capture", true}, {"control", true}, {"ready", true}, {"input", true}, {"media", "jpeg"}};
  std::map<std::string, std::string> failures;  // by type or by the exact request text
  std::function<void(const std::string& type)> on_request;
  // Where the bytes of the last "frame" reply lay as they left the service.
  const std::uint8_t* last_frame_reply = nullptr;

 private:
  static desktop::Bytes as_bytes(const nlohmann::json& value) {
    const std::string text = value.dump();
    return desktop::Bytes(text.begin(), text.end());
  }

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> threads_;
};

}  // namespace orvo::testing
