#include "platform/input.h"

namespace orvo::platform::input {

std::uint32_t RecordingInjector::send_input(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(records.begin(), records.end());
  std::uint32_t count = static_cast<std::uint32_t>(records.size());
  if (refuse_all_) {
    count = 0;
  } else if (refusal_) {
    if (refusal_->first == 0) {
      count = std::min(count, refusal_->second);
      refusal_.reset();
    } else {
      --refusal_->first;
    }
  }
  inserted_.insert(inserted_.end(), records.begin(), records.begin() + count);
  return count;
}

void RecordingInjector::refuse_next(std::uint32_t inserted, std::uint32_t calls_before) {
  std::lock_guard lock(mutex_);
  refusal_ = std::pair{calls_before, inserted};
}

void RecordingInjector::refuse_all() {
  std::lock_guard lock(mutex_);
  refuse_all_ = true;
}

void RecordingInjector::allow_all() {
  std::lock_guard lock(mutex_);
  refuse_all_ = false;
}

std::vector<std::vector<InputRecord>> RecordingInjector::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<InputRecord> RecordingInjector::inserted() const {
  std::lock_guard lock(mutex_);
  return inserted_;
}

}  // namespace orvo::platform::input
