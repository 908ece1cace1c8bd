#include "settings/option_rules.h"

#include <algorithm>
#include <cstdlib>

#include "platform/diagnostics.h"
#include "platform/secure_wipe.h"
#include "text/utf8.h"

namespace orvo::settings {
namespace {

constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::size_t kMinPasswordCharacters = 6;
constexpr std::size_t kGeneratedPasswordBytes = 12;

bool is_utf8_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string printable_option_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const text::DecodedChar decoded = text::decode_utf8(text);
    if (decoded.length == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t code = decoded.code;
    if (code == U'\t') {
      out += "\\t";
    } else if (code == U'\n') {
      out += "\\n";
    } else if (code == U'\r') {
      out += "\\r";
    } else if (code < 0x20 || code == 0x7F) {
      out += "\\x";
      append_hex(out, code, 2);
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      out += "\\u";
      append_hex(out, code, 4);
    } else {
      out.append(text.substr(0, decoded.length));
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> text_variable(const EnvironmentLookup& environment,
                                         std::string_view name) {
  // One named result, so that it is built in place and not moved (a moved-from short text keeps
  // its characters).
  std::optional<std::string> value = environment(name);
  if (value && !text::is_valid_utf8(*value)) {
    platform::secure_wipe(*value);
    value.reset();
  }
  return value;
}

std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view flag) {
  if (const auto at = arg_value_index(args, flag)) return args[*at];
  return std::nullopt;
}

std::optional<std::string> option_or_variable(std::span<const std::string> args,
                                              const EnvironmentLookup& environment,
                                              std::string_view flag, std::string_view variable) {
  if (const auto at = arg_value_index(args, flag)) return args[*at];
  return text_variable(environment, variable);
}

std::optional<std::size_t> arg_value_index(std::span<const std::string> args,
                                           std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return i + 1;
  }
  return std::nullopt;
}

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  return std::ranges::any_of(args, [flag](const std::string& arg) { return arg == flag; });
}

std::expected<RemoteTransport, std::string> parse_remote_transport(std::string_view text) {
  if (text == "datachannel") return RemoteTransport::DataChannel;
  if (text == "frp-inprocess") return RemoteTransport::FrpInProcess;
  return std::unexpected("未知远程传输方式");
}

std::string_view remote_transport_text(RemoteTransport transport) {
  return transport == RemoteTransport::FrpInProcess ? "frp-inprocess" : "datachannel";
}

std::expected<void, std::string> validate_access_password(std::string_view password) {
  const auto characters = std::ranges::count_if(
      password, [](char c) { return !is_utf8_continuation(static_cast<unsigned char>(c)); });
  const bool valid = password.size() <= kMaxPasswordBytes &&
                     static_cast<std::size_t>(characters) >= kMinPasswordCharacters &&
                     password.find('\0') == std::string_view::npos;
  if (!valid) return std::unexpected("访问密码至少 6 个字符，最多 256 字节，且不能含空字符");
  return {};
}

std::string generate_password(platform::RandomSource& source) {
  auto text = platform::random_hex(source, kGeneratedPasswordBytes);
  if (!text) {
    platform::write_diagnostic_line("系统随机数不可用：" + text.error());
    std::abort();
  }
  return std::move(*text);
}

std::string generate_password() {
  return generate_password(*platform::system_random());
}

}  // namespace orvo::settings
