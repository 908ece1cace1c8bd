#include "platform/crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "platform/secure_wipe.h"
#include "platform/user_folders.h"

namespace orvo::platform {

namespace {

// Looking the algorithm up by name on every hash costs as much as hashing a short text; the
// fetched algorithm is immutable and shared.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

}  // namespace

struct Sha256::Context {
  Context() : evp(EVP_MD_CTX_new()) {
    if (!evp || !sha256_algorithm() || EVP_DigestInit_ex(evp, sha256_algorithm(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  ~Context() { EVP_MD_CTX_free(evp); }
  EVP_MD_CTX* evp;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_->evp, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  EVP_DigestUpdate(context_->evp, text.data(), text.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->evp, digest.data(), &length);
  EVP_DigestInit_ex(context_->evp, sha256_algorithm(), nullptr);
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Sha256Digest sha256(std::string_view text) {
  Sha256 hash;
  hash.update(text);
  return hash.finish();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= a[i] ^ b[i];
  return difference == 0;
}

namespace {

struct CipherContext {
  CipherContext() : evp(EVP_CIPHER_CTX_new()) {}
  // Freeing the context also cleanses the expanded key it holds.
  ~CipherContext() { EVP_CIPHER_CTX_free(evp); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* evp;
};

bool fits_int(std::size_t size) {
  return size <= static_cast<std::size_t>(INT_MAX);
}

std::string cipher_failure(std::string_view step) {
  return "AES-256-GCM: " + std::string(step);
}

}  // namespace

std::expected<void, std::string> aes256_gcm_seal(
    std::span<const std::uint8_t, kAes256KeySize> key,
    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext,
    std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAesGcmTagSize)
    return std::unexpected(cipher_failure("output size does not match"));
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size()))
    return std::unexpected(cipher_failure("input too long"));
  CipherContext context;
  int length = 0;
  if (context.evp == nullptr ||
      EVP_EncryptInit_ex(context.evp, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.evp, EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.evp, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(cipher_failure("set-up failed"));
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(context.evp, nullptr, &length, associated_data.data(),
                        static_cast<int>(associated_data.size())) != 1)
    return std::unexpected(cipher_failure("associated data refused"));
  int written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(context.evp, out.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(cipher_failure("encryption failed"));
  // GCM is a stream mode: everything comes out of the update, the final step adds nothing.
  if (EVP_EncryptFinal_ex(context.evp, out.data() + written, &length) != 1 ||
      static_cast<std::size_t>(written + length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.evp, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                          out.data() + plaintext.size()) != 1) {
    secure_wipe(out);
    return std::unexpected(cipher_failure("encryption failed"));
  }
  return {};
}

std::expected<void, std::string> aes256_gcm_open(
    std::span<const std::uint8_t, kAes256KeySize> key,
    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed,
    std::span<std::uint8_t> out) {
  if (sealed.size() < kAesGcmTagSize || out.size() != sealed.size() - kAesGcmTagSize)
    return std::unexpected(cipher_failure("message too short"));
  if (!fits_int(sealed.size()) || !fits_int(associated_data.size()))
    return std::unexpected(cipher_failure("input too long"));
  const auto ciphertext = sealed.first(sealed.size() - kAesGcmTagSize);
  // OpenSSL's tag setter takes a non-const pointer but only reads from it.
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  std::copy(sealed.end() - kAesGcmTagSize, sealed.end(), tag.begin());
  CipherContext context;
  int length = 0;
  if (context.evp == nullptr ||
      EVP_DecryptInit_ex(context.evp, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.evp, EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.evp, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(cipher_failure("set-up failed"));
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(context.evp, nullptr, &length, associated_data.data(),
                        static_cast<int>(associated_data.size())) != 1)
    return std::unexpected(cipher_failure("associated data refused"));
  int written = 0;
  bool opened =
      ciphertext.empty() || EVP_DecryptUpdate(context.evp, out.data(), &written, ciphertext.data(),
                                              static_cast<int>(ciphertext.size())) == 1;
  opened = opened &&
           EVP_CIPHER_CTX_ctrl(context.evp, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) == 1;
  // The tag is checked here, after the bytes were written: they are worthless until it passes.
  opened = opened && EVP_DecryptFinal_ex(context.evp, out.data() + written, &length) == 1 &&
           static_cast<std::size_t>(written + length) == ciphertext.size();
  if (!opened) {
    secure_wipe(out);
    return std::unexpected(cipher_failure("the message does not match its tag"));
  }
  return {};
}

namespace {

constexpr std::string_view kKeyFileName = "user-data-key";

std::string key_failure(const std::filesystem::path& key_file, std::string_view what) {
  return "user key " + key_file.string() + ": " + std::string(what);
}

// The key is in `key` on success. Absent is told apart from unreadable, so that only a missing
// key is ever made anew.
enum class KeyRead { read, absent, failed };

KeyRead read_key(const std::filesystem::path& key_file, std::span<std::uint8_t, kAes256KeySize> key,
                 std::string& failure) {
  // Only a regular file is a key: a FIFO in its place would hang the read (and the start-up
  // that opens the remembered password) for ever.
  auto file = InputFile::open(key_file, InputFile::Links::refuse);
  if (!file) {
    if (file.error().failure == InputFile::Failure::absent) return KeyRead::absent;
    failure = key_failure(key_file, file.error().text);
    return KeyRead::failed;
  }
  // One byte more than a key, to tell a longer file from a key.
  std::array<std::uint8_t, kAes256KeySize + 1> buffer{};
  const auto got = file->read_up_to(buffer);
  KeyRead result = KeyRead::read;
  if (!got) {
    failure = key_failure(key_file, std::generic_category().message(got.error()));
    result = KeyRead::failed;
  } else if (*got != kAes256KeySize) {
    failure = key_failure(key_file, "not a key of 32 bytes");
    result = KeyRead::failed;
  } else {
    std::copy_n(buffer.begin(), kAes256KeySize, key.begin());
  }
  secure_wipe(buffer);
  return result;
}

bool read_or_create_key(const std::filesystem::path& key_file, RandomSource& random,
                        std::span<std::uint8_t, kAes256KeySize> key, std::string& failure) {
  switch (read_key(key_file, key, failure)) {
    case KeyRead::read:
      return true;
    case KeyRead::failed:
      return false;
    case KeyRead::absent:
      break;
  }
  if (auto made = create_private_directories(key_file.parent_path()); !made) {
    failure = key_failure(key_file, made.error());
    return false;
  }
  std::array<std::uint8_t, kAes256KeySize> fresh{};
  auto filled = random.fill(fresh);
  auto published =
      filled ? publish_new_file_atomically(
                   key_file,
                   std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()))
             : std::expected<void, std::string>(std::unexpected(filled.error()));
  secure_wipe(fresh);
  if (!filled) {
    failure = key_failure(key_file, filled.error());
    return false;
  }
  // Published or not, the file now on the disk is the key: when another first use won the race
  // its key is the one every later blob must open with.
  std::string read_failure;
  if (read_key(key_file, key, read_failure) == KeyRead::read) return true;
  if (!read_failure.empty())
    failure = read_failure;
  else if (!published)
    failure = key_failure(key_file, published.error());
  else
    failure = key_failure(key_file, "gone right after it was made");
  return false;
}

}  // namespace

UserDataProtection::UserDataProtection(std::filesystem::path key_file,
                                       std::shared_ptr<RandomSource> random)
    : key_file_(std::move(key_file)), random_(std::move(random)) {}

std::optional<UserDataProtection> UserDataProtection::for_current_user() {
  auto folder = local_app_data_dir();
  if (!folder) return std::nullopt;
  return UserDataProtection(*folder / "Orvo" / kKeyFileName);
}

std::expected<std::vector<std::uint8_t>, std::string> UserDataProtection::protect(
    std::span<const std::uint8_t> plaintext, std::string_view description) const {
  if (!random_) return std::unexpected(key_failure(key_file_, "no random source"));
  std::array<std::uint8_t, kAes256KeySize> key{};
  std::string failure;
  if (!read_or_create_key(key_file_, *random_, key, failure)) return std::unexpected(failure);
  std::vector<std::uint8_t> blob(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  const auto nonce = std::span(blob).first<kAesGcmNonceSize>();
  std::expected<void, std::string> sealed = random_->fill(nonce);
  if (sealed) {
    sealed = aes256_gcm_seal(
        key, nonce,
        std::span(reinterpret_cast<const std::uint8_t*>(description.data()), description.size()),
        plaintext, std::span(blob).subspan(kAesGcmNonceSize));
  }
  secure_wipe(key);
  if (!sealed) return std::unexpected(sealed.error());
  return blob;
}

std::expected<std::vector<std::uint8_t>, std::string> UserDataProtection::unprotect(
    std::span<const std::uint8_t> blob, std::string_view description) const {
  if (blob.size() < kAesGcmNonceSize + kAesGcmTagSize)
    return std::unexpected(cipher_failure("blob too short"));
  std::array<std::uint8_t, kAes256KeySize> key{};
  std::string failure;
  switch (read_key(key_file_, key, failure)) {
    case KeyRead::read:
      break;
    case KeyRead::absent:
      return std::unexpected(key_failure(key_file_, "no key"));
    case KeyRead::failed:
      return std::unexpected(failure);
  }
  std::vector<std::uint8_t> plaintext(blob.size() - kAesGcmNonceSize - kAesGcmTagSize);
  auto opened = aes256_gcm_open(
      key, blob.first<kAesGcmNonceSize>(),
      std::span(reinterpret_cast<const std::uint8_t*>(description.data()), description.size()),
      blob.subspan(kAesGcmNonceSize), plaintext);
  secure_wipe(key);
  if (!opened) return std::unexpected(opened.error());
  return plaintext;
}

}  // namespace orvo::platform
