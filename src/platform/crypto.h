// Hashing (SHA-256) for login digests, session identities and update checks; authenticated
// encryption (AES-256-GCM) and the per-user data protection built on it for the remembered
// access password.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random.h"

namespace orvo::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 (FIPS 180-4), for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // Ends the hash; the object starts over afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// 64 lowercase hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Compares every byte pair without an early exit, so the time does not tell where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. `out` receives the ciphertext followed by
// the tag, so it holds plaintext.size() + kAesGcmTagSize bytes.
std::expected<void, std::string> aes256_gcm_seal(
    std::span<const std::uint8_t, kAes256KeySize> key,
    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext,
    std::span<std::uint8_t> out);
// The inverse: `sealed` is ciphertext followed by the tag, `out` holds sealed.size() -
// kAesGcmTagSize bytes. Fails, with `out` zeroed, when the tag does not match the key, nonce,
// associated data and ciphertext, so a cut or altered message never yields bytes.
std::expected<void, std::string> aes256_gcm_open(
    std::span<const std::uint8_t, kAes256KeySize> key,
    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed,
    std::span<std::uint8_t> out);

// Encryption bound to the user account, standing in for the system's per-user data protection:
// a blob opens only with the key file of the user that made it, so a copied settings file
// yields nothing on another account or machine. The key is 32 random bytes in a file that only
// its owner may read (0600, in a 0700 folder), made on the first protect. A blob is
// nonce (12 bytes) || ciphertext || tag (16 bytes); the description is bound into the tag as
// associated data and must be given again to open it.
class UserDataProtection {
 public:
  explicit UserDataProtection(std::filesystem::path key_file,
                              std::shared_ptr<RandomSource> random = system_random());

  // The current user's key file, "Orvo/user-data-key" under the local application data folder;
  // none when no such folder is known.
  static std::optional<UserDataProtection> for_current_user();

  const std::filesystem::path& key_file() const { return key_file_; }

  // Creates the key file when there is none yet. Two first uses at once never overwrite each
  // other: the loser reads the winner's key. A key file of the wrong size is a failure and is
  // left as it is, since replacing it would lose every blob made with it.
  std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> plaintext, std::string_view description) const;
  // Never creates a key: without the key file there is nothing a blob could open with. The
  // caller owns the returned secret and wipes it when done.
  std::expected<std::vector<std::uint8_t>, std::string> unprotect(
      std::span<const std::uint8_t> blob, std::string_view description) const;

 private:
  std::filesystem::path key_file_;
  std::shared_ptr<RandomSource> random_;
};

}  // namespace orvo::platform
