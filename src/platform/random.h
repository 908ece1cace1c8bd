// The system's random source (getrandom), behind an interface that tests can replace.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace orvo::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer or fails with a description of the failure.
  virtual std::expected<void, std::string> fill(std::span<std::uint8_t> out) = 0;
};

std::shared_ptr<RandomSource> system_random();

// Lowercase hexadecimal text of `byte_count` random bytes.
std::expected<std::string, std::string> random_hex(RandomSource& source, std::size_t byte_count);

}  // namespace orvo::platform
