#include "app/wiping_allocator.h"

#include <imgui.h>
#include <malloc.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/secure_wipe.h"

namespace orvo::ui {
namespace {

void* allocate(std::size_t size, void*) {
  return std::malloc(size);
}

// The whole usable size, which may exceed the size asked for: the block is ours up to its end.
void wipe_and_free(void* block, void*) {
  if (!block) return;
  platform::secure_wipe(std::span(static_cast<std::uint8_t*>(block), ::malloc_usable_size(block)));
  std::free(block);
}

}  // namespace

void install_wiping_allocator() {
  ImGui::SetAllocatorFunctions(allocate, wipe_and_free, nullptr);
}

namespace {

// The C heap's own setting when the environment asked for one (MALLOC_PERTURB_), else 0 (off).
int perturb_setting_of_environment() {
  const char* value = std::getenv("MALLOC_PERTURB_");
  return value ? std::atoi(value) : 0;
}

// Freed bytes take this value; new blocks its complement, zero.
constexpr int kFreedByte = 0xFF;

// The heap's per-thread cache (glibc's tcache) keeps up to 7 freed blocks of each of its 64
// sizes, 24 to 1,032 usable bytes in steps of 16, as they were. Asking for that many blocks of
// each size takes every cached one out (and others, which does no harm); each is wiped and given
// back.
void wipe_cached_small_blocks() {
  constexpr std::size_t kSmallest = 24;
  constexpr std::size_t kStep = 16;
  constexpr std::size_t kSizes = 64;
  constexpr std::size_t kPerSize = 7;
  std::array<void*, kSizes * kPerSize> taken{};
  std::size_t count = 0;
  for (std::size_t size = 0; size < kSizes; ++size) {
    for (std::size_t i = 0; i < kPerSize; ++i) {
      void* block = std::malloc(kSmallest + size * kStep);
      if (!block) continue;
      platform::secure_wipe(
          std::span(static_cast<std::uint8_t*>(block), ::malloc_usable_size(block)));
      taken[count++] = block;
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    std::free(taken[i]);
}

}  // namespace

FreedMemoryOverwritten::FreedMemoryOverwritten() {
  ::mallopt(M_PERTURB, kFreedByte);
}

FreedMemoryOverwritten::~FreedMemoryOverwritten() {
  wipe_cached_small_blocks();
  ::mallopt(M_PERTURB, perturb_setting_of_environment());
}

}  // namespace orvo::ui
