#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "support/file_checks.h"
#include "support/programs.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::mode_of;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hands out the bytes it was given, in order, then fails: the key and the nonces are known.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    if (out.size() > bytes_.size() - used_) return std::unexpected(std::string("script ended"));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return {};
  }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

constexpr std::string_view kDescription = "Orvo access password";

TEST(AesGcm, MatchesThePublishedTestVectors) {
  // The GCM specification's test cases 13 and 14: AES-256, zero key and zero nonce.
  const std::array<std::uint8_t, kAes256KeySize> key{};
  const std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
  struct Case {
    std::size_t plaintext_size;
    std::string_view sealed_hex;
  };
  const Case cases[] = {
      {0, "530f8afbc74536b9a963b4f1c4cb738b"},
      {16, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext_size);
    const Bytes plaintext(c.plaintext_size, 0);
    Bytes sealed(c.plaintext_size + kAesGcmTagSize);
    ASSERT_TRUE(aes256_gcm_seal(key, nonce, {}, plaintext, sealed));
    EXPECT_EQ(hex_lower(sealed), c.sealed_hex);
    Bytes opened(c.plaintext_size, 0xAA);
    ASSERT_TRUE(aes256_gcm_open(key, nonce, {}, sealed, opened));
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(AesGcm, AnyChangeToTheMessageOrItsContextOpensNothing) {
  std::array<std::uint8_t, kAes256KeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
  nonce[3] = 9;
  const std::string_view message = "a secret of some length";
  Bytes sealed(message.size() + kAesGcmTagSize);
  ASSERT_TRUE(aes256_gcm_seal(key, nonce, bytes_of("context"), bytes_of(message), sealed));

  const auto opens = [&](auto k, auto n, std::string_view context, const Bytes& s) {
    if (s.size() < kAesGcmTagSize) return false;
    Bytes out(s.size() - kAesGcmTagSize, 0x55);
    const bool opened = aes256_gcm_open(k, n, bytes_of(context), s, out).has_value();
    // A refused message leaves nothing of itself in the output.
    if (!opened) {
      EXPECT_EQ(out, Bytes(out.size(), 0));
    }
    return opened;
  };
  EXPECT_TRUE(opens(key, nonce, "context", sealed));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_FALSE(opens(key, nonce, "context", altered)) << "byte " << i;
  }
  EXPECT_FALSE(opens(key, nonce, "Context", sealed));
  EXPECT_FALSE(opens(key, nonce, "", sealed));
  Bytes cut(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(opens(key, nonce, "context", cut));
  auto other_key = key;
  other_key[31] ^= 0x80;
  EXPECT_FALSE(opens(other_key, nonce, "context", sealed));
  auto other_nonce = nonce;
  other_nonce[0] ^= 0x01;
  EXPECT_FALSE(opens(key, other_nonce, "context", sealed));
}

TEST(UserDataProtection, MakesAnOwnerOnlyKeyOnFirstUseAndOpensItsBlobs) {
  testing::TempDir dir;
  const fs::path key_file = dir.path() / "profile" / "Orvo" / "user-data-key";
  const UserDataProtection protection(key_file);
  // Opening before any key exists fails and makes no key.
  EXPECT_FALSE(protection.unprotect(Bytes(40, 1), kDescription));
  EXPECT_FALSE(fs::exists(dir.path() / "profile"));

  auto blob = protection.protect(bytes_of("密码 password"), kDescription);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->size(),
            kAesGcmNonceSize + std::string_view("密码 password").size() + kAesGcmTagSize);
  EXPECT_EQ(fs::file_size(key_file), kAes256KeySize);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "profile"), 0700u);
  const std::string key_bytes = testing::read_file(key_file);

  auto opened = protection.unprotect(*blob, kDescription);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "密码 password");

  // A second protector on the same file uses the same key; a fresh nonce makes every blob new.
  const UserDataProtection again(key_file);
  auto second = again.protect(bytes_of("密码 password"), kDescription);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *blob);
  EXPECT_TRUE(protection.unprotect(*second, kDescription));
  EXPECT_EQ(testing::read_file(key_file), key_bytes);
  EXPECT_FALSE(protection.unprotect(*blob, "another description"));
}

TEST(UserDataProtection, TheBlobIsNonceThenCiphertextThenTag) {
  testing::TempDir dir;
  Bytes script(kAes256KeySize + kAesGcmNonceSize);
  for (std::size_t i = 0; i < script.size(); ++i)
    script[i] = static_cast<std::uint8_t>(200 - i);
  const UserDataProtection protection(dir.path() / "key", std::make_shared<ScriptedRandom>(script));
  auto blob = protection.protect(bytes_of("abc"), kDescription);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(testing::read_file(dir.path() / "key"),
            std::string(script.begin(), script.begin() + kAes256KeySize));
  ASSERT_EQ(blob->size(), kAesGcmNonceSize + 3 + kAesGcmTagSize);
  EXPECT_TRUE(
      std::equal(blob->begin(), blob->begin() + kAesGcmNonceSize, script.begin() + kAes256KeySize));
  std::array<std::uint8_t, kAes256KeySize> key{};
  std::copy_n(script.begin(), kAes256KeySize, key.begin());
  Bytes out(3);
  ASSERT_TRUE(aes256_gcm_open(key, std::span(*blob).first<kAesGcmNonceSize>(),
                              bytes_of(kDescription), std::span(*blob).subspan(kAesGcmNonceSize),
                              out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
}

TEST(UserDataProtection, BlobsOfAnotherKeyCutOrAlteredOpenNothing) {
  testing::TempDir dir;
  const UserDataProtection mine(dir.path() / "mine" / "key");
  const UserDataProtection theirs(dir.path() / "theirs" / "key");
  auto blob = mine.protect(bytes_of("secret password"), kDescription);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(theirs.protect(bytes_of("x"), kDescription));
  EXPECT_FALSE(theirs.unprotect(*blob, kDescription));
  const Bytes cut(blob->begin(), blob->end() - 1);
  EXPECT_FALSE(mine.unprotect(cut, kDescription));
  EXPECT_FALSE(mine.unprotect(Bytes(blob->begin(), blob->begin() + 27), kDescription));
  EXPECT_FALSE(mine.unprotect({}, kDescription));
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes altered = *blob;
    altered[i] ^= 0x40;
    EXPECT_FALSE(mine.unprotect(altered, kDescription)) << "byte " << i;
  }
  EXPECT_TRUE(mine.unprotect(*blob, kDescription));
}

TEST(UserDataProtection, AKeyFileOfTheWrongSizeFailsAndIsNeverReplaced) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    const fs::path key_file = dir.path() / "key";
    const std::string contents(size, 'k');
    ASSERT_TRUE(write_file_bytes(key_file, contents));
    const UserDataProtection protection(key_file);
    EXPECT_FALSE(protection.protect(bytes_of("password"), kDescription));
    EXPECT_FALSE(protection.unprotect(Bytes(40, 0), kDescription));
    EXPECT_EQ(testing::read_file(key_file), contents);
  }
}

TEST(UserDataProtection, UnusableKeyPlacesFail) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_bytes(dir.path() / "file", "x"));
  fs::create_directories(dir.path() / "folder-key");
  const fs::path places[] = {dir.path() / "file" / "key", dir.path() / "folder-key"};
  for (const fs::path& place : places) {
    SCOPED_TRACE(place.string());
    const UserDataProtection protection(place);
    EXPECT_FALSE(protection.protect(bytes_of("password"), kDescription));
  }
  EXPECT_EQ(testing::read_file(dir.path() / "file"), "x");
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder-key"));
}

TEST(UserDataProtection, AFailingRandomSourceMakesNoKey) {
  testing::TempDir dir;
  const UserDataProtection protection(dir.path() / "key",
                                      std::make_shared<ScriptedRandom>(Bytes{}));
  EXPECT_FALSE(protection.protect(bytes_of("password"), kDescription));
  EXPECT_FALSE(fs::exists(dir.path() / "key"));
  // With the key in place but no nonce to be had, nothing is sealed either.
  const UserDataProtection key_only(dir.path() / "key2",
                                    std::make_shared<ScriptedRandom>(Bytes(kAes256KeySize, 3)));
  EXPECT_FALSE(key_only.protect(bytes_of("password"), kDescription));
  EXPECT_EQ(testing::read_file(dir.path() / "key2"), std::string(kAes256KeySize, '\3'));
}

TEST(UserDataProtection, FirstUsesAtOnceAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir dir;
    const fs::path key_file = dir.path() / "Orvo" / "key";
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::vector<std::expected<Bytes, std::string>> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const UserDataProtection protection(key_file);
        start.arrive_and_wait();
        blobs[i] = protection.protect(bytes_of("shared"), kDescription);
      });
    }
    for (auto& thread : threads)
      thread.join();
    const UserDataProtection reader(key_file);
    for (const auto& blob : blobs) {
      ASSERT_TRUE(blob) << blob.error();
      EXPECT_TRUE(reader.unprotect(*blob, kDescription));
    }
    EXPECT_EQ(fs::file_size(key_file), kAes256KeySize);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_file.parent_path()))
      ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST(UserDataProtection, TheCurrentUsersKeyLivesBesideTheSettings) {
  testing::TempDir dir;
  const char* old = std::getenv("LOCALAPPDATA");
  const std::string saved = old ? old : "";
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const auto protection = UserDataProtection::for_current_user();
  if (old)
    ::setenv("LOCALAPPDATA", saved.c_str(), 1);
  else
    ::unsetenv("LOCALAPPDATA");
  ASSERT_TRUE(protection);
  EXPECT_EQ(protection->key_file(), dir.path() / "Orvo" / "user-data-key");
}

}  // namespace
}  // namespace orvo::platform
