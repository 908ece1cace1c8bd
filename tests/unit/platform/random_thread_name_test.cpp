#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/random.h"
#include "platform/thread_name.h"

namespace orvo::platform {
namespace {

TEST(Random, HexTextHasTwoLowercaseDigitsPerByteAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto text = random_hex(*system_random(), 32);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 64u);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*text);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Random, FailureOfTheSourceIsPassedOn) {
  struct Failing final : RandomSource {
    std::expected<void, std::string> fill(std::span<std::uint8_t>) override {
      return std::unexpected(std::string("no entropy"));
    }
  } failing;
  const auto text = random_hex(failing, 12);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "no entropy");
}

TEST(ThreadName, LongNamesKeepTheirFirstFifteenBytes) {
  struct Case {
    const char* requested;
    const char* kept;
  };
  for (const Case c :
       {Case{"mf-hevc-encoder", "mf-hevc-encoder"}, Case{"wgc-capabilities", "wgc-capabilitie"},
        Case{"quillet-http", "quillet-http"}}) {
    std::string observed;
    std::thread([&] {
      set_current_thread_name(c.requested);
      observed = current_thread_name();
    }).join();
    EXPECT_EQ(observed, c.kept) << c.requested;
  }
}

}  // namespace
}  // namespace orvo::platform
