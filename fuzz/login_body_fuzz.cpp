// The login body reader, driven through its coroutine over a request parsed from bytes whose
// body is already complete (so no socket is read). The input's first byte picks the content
// type, the rest is the body. The reader is our own; its answer must match what the body says
// when judged by nlohmann and a shape check written here: 415 for a non-JSON type, 400 for bad
// syntax, 422 for a wrong record, else the password exactly.
#include <array>
#include <optional>
#include <string>

#include "json/strict_reader.h"
#include "server/login.h"
#include "support/fuzz_check.h"
#include "support/request_bytes.h"

using namespace orvo;
using namespace orvo::server;

namespace {

constexpr std::array<std::string_view, 8> kContentTypes = {
    "application/json",      "application/json; charset=utf-8",
    "APPLICATION/JSON \t;x", "application/vnd.orvo+json",
    "application/+json",     "text/plain",
    "application/jsonx",     "application/json5"};

bool json_type(std::string_view type) {
  return type != "application/+json" && type != "text/plain" && type != "application/jsonx" &&
         type != "application/json5";
}

// The password the body gives, when it is {"password": text} or [text] with nothing else.
std::optional<std::string> expected_password(const std::string& body) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  const nlohmann::json* field = nullptr;
  if (value.is_object() && value.size() == 1 && value.contains("password"))
    field = &value["password"];
  if (value.is_array() && value.size() == 1) field = &value[0];
  if (field == nullptr || !field->is_string()) return std::nullopt;
  // Repeated members, a byte order mark and the like are the strict reader's to refuse.
  if (!json::parse(body)) return std::nullopt;
  return field->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view type = kContentTypes[data[0] % kContentTypes.size()];
  const std::string body(fuzz::as_text(data + 1, size - 1));
  const std::string raw =
      "POST /api/login HTTP/1.1\r\nHost: localhost:8787\r\nContent-Type: " + std::string(type) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  // One context for the process: a new one starts a reactor for the first stream, which costs
  // about as much as reading a body. It is left with nothing queued after each input.
  static asio::io_context io;
  RequestParser parser;
  fuzz::check(fuzz::parse_request(parser, raw), "a well-formed login request did not parse");
  std::optional<std::expected<LoginBody, Response>> result;
  {
    beast::tcp_stream stream(io);
    server::ConnectionBuffer buffer;
    HttpRequest request(parser, stream, buffer, std::nullopt);
    asio::co_spawn(
        io, [&]() -> Task<void> { result.emplace(co_await read_login_body(request)); },
        asio::detached);
    io.restart();
    io.run();
  }
  io.restart();
  io.poll();
  fuzz::check(result.has_value(), "read_login_body did not finish");

  if (!json_type(type)) {
    fuzz::check(!*result && result->error().result_int() == 415, "a non-JSON type was not 415");
    return 0;
  }
  const auto password = expected_password(body);
  if (*result) {
    fuzz::check(password && (*result)->password == *password, "the password read is wrong");
    return 0;
  }
  const unsigned status = result->error().result_int();
  // nlohmann takes a NUL byte outside a string for the end of the text; the rest is no JSON.
  const bool well_formed = nlohmann::json::accept(body) && body.find('\0') == std::string::npos;
  if (!well_formed) {
    fuzz::check(status == 400, "bad syntax was not answered 400");
  } else {
    fuzz::check(status == 422, "a wrong record was not answered 422");
    fuzz::check(!password, "a good login body was refused");
  }
  return 0;
}
