// How a CaptureState reads in a failed test's message (found by GoogleTest through ADL).
#pragma once

#include <ostream>
#include <type_traits>
#include <variant>

#include "native/capture_warmup.h"

namespace orvo::native {

inline void PrintTo(const CaptureState& state, std::ostream* out) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CaptureState::Idle>) *out << "Idle";
        if constexpr (std::is_same_v<T, CaptureState::WarmingUp>) *out << "WarmingUp";
        if constexpr (std::is_same_v<T, CaptureState::Ready>)
          *out << "Ready " << value.width << "x" << value.height << " @" << value.target_fps;
        if constexpr (std::is_same_v<T, CaptureState::Failed>) *out << "Failed " << value.text;
      },
      state.value);
}

}  // namespace orvo::native
