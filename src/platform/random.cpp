#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.h"
#include "platform/secure_wipe.h"

namespace orvo::platform {
namespace {

class GetrandomSource final : public RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(got);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<RandomSource> system_random() {
  static const auto source = std::make_shared<GetrandomSource>();
  return source;
}

std::expected<std::string, std::string> random_hex(RandomSource& source, std::size_t byte_count) {
  WipedBytes bytes(byte_count);
  if (auto filled = source.fill(bytes.span()); !filled) return std::unexpected(filled.error());
  return hex_lower(bytes.span());
}

}  // namespace orvo::platform
