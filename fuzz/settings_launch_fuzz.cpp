// The desktop program's launch read of settings.json: size limit, JSON, every key's form and
// range, and the remembered password's hexadecimal and decryption.
//
// The first byte picks what the rest is:
//   even: the settings file itself, read as the launch reads it;
//   odd:  a started session (frame rate, choices, password), written as a start writes it and
//         read back, which must give back what was written; one digit of its protected password
//         is then changed, which must lose the password and nothing else.
// The key file is fixed and the nonces come from a counter, so every input replays alike.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "json/json_writer.h"
#include "settings/user_settings.h"
#include "support/fuzz_check.h"
#include "text/utf8.h"

using namespace orvo;

namespace {

class CounterRandom final : public platform::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out)
      byte = static_cast<std::uint8_t>(next_++ * 0x9D + 0x3B);
    return {};
  }

 private:
  std::uint32_t next_ = 0;
};

const platform::UserDataProtection& protection() {
  static const auto* const instance = [] {
    char folder[] = "/tmp/orvo-settings-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) fuzz::fail("no temporary folder");
    const std::filesystem::path key_file = std::filesystem::path(folder) / "user-data-key";
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i)
      key[i] = static_cast<std::uint8_t>(i * 11 + 5);
    const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, key, sizeof key) != static_cast<ssize_t>(sizeof key))
      fuzz::fail("cannot write the key file");
    ::close(fd);
    static std::string made = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return new platform::UserDataProtection(key_file, std::make_shared<CounterRandom>());
  }();
  return *instance;
}

bool is_default(const settings::UserSettings& read) {
  return read.encoder == hevc_engine::EncoderPreference::automatic && read.fps == 30 &&
         read.transport == settings::RemoteTransport::DataChannel && !read.remember_password &&
         !read.remembered_password && !read.resume_sharing;
}

void check_ranges(const settings::UserSettings& read) {
  fuzz::check(read.fps >= 1 && read.fps <= 60, "frame rate out of range");
  if (read.remembered_password) {
    fuzz::check(read.remember_password, "a password without remembering");
    fuzz::check(text::is_valid_utf8(std::string_view(*read.remembered_password)),
                "a password that is not UTF-8");
  }
}

void read_file_bytes(std::string_view bytes) {
  const auto file = settings::parse_settings(bytes);
  if (bytes.size() > settings::kMaxSettingsFileBytes)
    fuzz::check(!file, "a file over the size limit was read");
  const auto read = settings::launch_settings_from(file, &protection());
  check_ranges(read);
  if (!file || !file->is_object()) fuzz::check(is_default(read), "not an object, yet not defaults");
  if (read.remembered_password) {
    const auto& hex = file->at("protectedPassword");
    fuzz::check(
        hex.is_string() && hex.get_ref<const std::string&>().size() % 2 == 0 &&
            hex.get_ref<const std::string&>().size() <= settings::kMaxProtectedPasswordChars,
        "a password from an unusable protected text");
  }
}

void round_trip(std::string_view input) {
  if (input.size() < 3) return;
  native::ShareOptions options;
  options.fps = static_cast<std::uint8_t>(input[0]);
  const auto choices = static_cast<std::uint8_t>(input[1]);
  options.encoder = static_cast<hevc_engine::EncoderPreference>(choices % 3);
  options.transport = (choices & 0x04) ? settings::RemoteTransport::FrpInProcess
                                       : settings::RemoteTransport::DataChannel;
  options.remember_password = (choices & 0x08) != 0;
  const auto alter_at = static_cast<std::uint8_t>(input[2]);
  options.password = std::string(input.substr(3));

  auto value = settings::started_session_settings(options, &protection());
  if (!value) fuzz::fail("protecting failed", value.error());
  const std::string written = json::write_indented(*value);
  const auto file = settings::parse_settings(written);
  if (!file) fuzz::fail("a written start does not read back", written);
  const auto read = settings::launch_settings_from(file, &protection());
  check_ranges(read);
  fuzz::check(read.encoder == options.encoder, "encoder changed");
  fuzz::check(read.transport == options.transport, "transport changed");
  fuzz::check(read.fps == (options.fps >= 1 && options.fps <= 60 ? options.fps : 30u),
              "frame rate changed");
  fuzz::check(read.remember_password == options.remember_password, "remember changed");
  fuzz::check(read.resume_sharing, "a start does not resume");
  const bool fits = 2 * (options.password.size() + 28) <= settings::kMaxProtectedPasswordChars;
  const bool expected = options.remember_password && fits && text::is_valid_utf8(options.password);
  fuzz::check(read.remembered_password.has_value() == expected, "password presence differs");
  if (expected)
    fuzz::check(std::string_view(*read.remembered_password) == std::string_view(options.password),
                "password changed", written);
  if (!options.remember_password) return;

  // One changed digit (another value, not merely another case) must open nothing.
  nlohmann::json altered = *file;
  std::string hex = altered["protectedPassword"].get<std::string>();
  const std::size_t at = alter_at % hex.size();
  const char digits[] = "0123456789abcdef";
  const auto digit = std::string_view(digits).find(hex[at]);
  hex[at] = digits[(digit + 1 + alter_at % 15) % 16];
  altered["protectedPassword"] = hex;
  const auto damaged = settings::launch_settings_from(altered, &protection());
  fuzz::check(!damaged.remembered_password, "an altered blob still opened");
  fuzz::check(damaged.remember_password && damaged.fps == read.fps &&
                  damaged.encoder == read.encoder && damaged.resume_sharing,
              "an altered password changed other keys");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    read_file_bytes(rest);
  else
    round_trip(rest);
  return 0;
}
