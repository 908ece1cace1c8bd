#include "platform/apartment.h"

namespace orvo::platform {
namespace {

class LinuxApartmentRuntime final : public ApartmentRuntime {
 public:
  std::expected<Registration, ErrorCode> acquire_shared_apartment() override {
    return Registration();
  }
  std::expected<Registration, ErrorCode> initialize_thread_runtime() override {
    return Registration();
  }
};

Registration counted(const std::shared_ptr<std::atomic<int>>& counter) {
  counter->fetch_add(1);
  return Registration([counter] { counter->fetch_sub(1); });
}

}  // namespace

std::shared_ptr<ApartmentRuntime> system_apartment_runtime() {
  static const auto runtime = std::make_shared<LinuxApartmentRuntime>();
  return runtime;
}

std::expected<Registration, ErrorCode> ScriptedApartmentRuntime::acquire_shared_apartment() {
  if (shared_apartment_failure) return std::unexpected(*shared_apartment_failure);
  return counted(shared_uses_);
}

std::expected<Registration, ErrorCode> ScriptedApartmentRuntime::initialize_thread_runtime() {
  if (thread_runtime_failure) return std::unexpected(*thread_runtime_failure);
  return counted(thread_runtimes_);
}

}  // namespace orvo::platform
