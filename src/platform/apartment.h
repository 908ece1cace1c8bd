// The threading-runtime registrations that capture start, probe and encoder threads hold: a use
// of the process's shared apartment, and a per-thread runtime initialisation. On this system
// both are bookkeeping only, but they can fail, and the host reports such failures.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error_code.h"

namespace orvo::platform {

// Releases its registration when destroyed.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> release) : release_(std::move(release)) {}
  Registration(Registration&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~Registration() { reset(); }

 private:
  void reset() {
    if (release_) std::exchange(release_, nullptr)();
  }
  std::function<void()> release_;
};

class ApartmentRuntime {
 public:
  virtual ~ApartmentRuntime() = default;
  // A use of the shared multithreaded apartment, held while a start is under way.
  virtual std::expected<Registration, ErrorCode> acquire_shared_apartment() = 0;
  // Initialises the calling thread for the multithreaded runtime; undone when released.
  virtual std::expected<Registration, ErrorCode> initialize_thread_runtime() = 0;
};

std::shared_ptr<ApartmentRuntime> system_apartment_runtime();

// A runtime for tests: each acquisition can be made to fail, and live registrations are counted.
class ScriptedApartmentRuntime final : public ApartmentRuntime {
 public:
  std::optional<ErrorCode> shared_apartment_failure;
  std::optional<ErrorCode> thread_runtime_failure;

  std::expected<Registration, ErrorCode> acquire_shared_apartment() override;
  std::expected<Registration, ErrorCode> initialize_thread_runtime() override;

  int live_shared_apartment_uses() const { return *shared_uses_; }
  int live_thread_runtimes() const { return *thread_runtimes_; }

 private:
  std::shared_ptr<std::atomic<int>> shared_uses_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> thread_runtimes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace orvo::platform
