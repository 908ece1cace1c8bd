// A desktop service stand-in for the hub target: it records the type of every request it gets
// and answers from the fuzz input: {"ok":true}, a status object, a failure, an {"error"} reply,
// text that is no JSON, a real video packet made by the fragment writer, or stray bytes.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop_service.h"
#include "hevc_engine/fragment_writer.h"

namespace orvo::fuzz {

class ScriptedBackend final : public desktop::DesktopBackend {
 public:
  // `odd_replies`: JSON replies may also be values that are no object ([], 1, "x").
  ScriptedBackend(FuzzedDataProvider& input, bool odd_replies);

  std::expected<desktop::Bytes, std::string> handle_request(
      std::span<const std::uint8_t> request) override;
  std::vector<std::string> stream_formats() override { return {"jpeg", "hevc-fmp4"}; }

  // Called with each request's type before it is answered.
  std::function<void(const std::string& type)> on_request;
  const std::vector<std::string>& types() const { return types_; }

 private:
  desktop::Bytes next_packet(bool keyframe);
  std::expected<desktop::Bytes, std::string> json_reply(const std::string& type);

  FuzzedDataProvider& input_;
  bool odd_replies_;
  hevc_engine::FragmentWriter writer_{320, 240, 30, 2'000'000};
  std::uint64_t index_ = 0;
  std::vector<std::string> types_;
};

}  // namespace orvo::fuzz
