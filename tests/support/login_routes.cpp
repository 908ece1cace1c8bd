#include "support/login_routes.h"

#include <chrono>
#include <thread>

namespace orvo::testing {

using namespace std::chrono_literals;

std::vector<LoginRoute> login_routes(std::uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto head = [host](const std::string& headers) {
    return "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\n" +
           headers + "\r\n";
  };
  const auto body = [](const std::string& password) {
    return R"({"password":")" + password + R"("})";
  };
  const auto with_length = [head](const std::string& type, std::size_t length) {
    return head("Content-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n");
  };
  const auto chunked = head("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
  // Chunks of five bytes: the body grows piece by piece as it is read.
  const auto in_chunks = [](const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 5) {
      const std::string chunk = text.substr(at, 5);
      out += std::to_string(chunk.size()) + "\r\n" + chunk + "\r\n";
    }
    return out;
  };
  const std::string json = "application/json";
  return {
      {"in one write",
       [=](const std::string& p) {
         return std::vector{with_length(json, body(p).size()) + body(p)};
       },
       false,
       {200},
       {401}},
      {"split",
       [=](const std::string& p) {
         const std::string b = body(p);
         return std::vector{with_length(json, b.size()), b.substr(0, 17), b.substr(17, 11),
                            b.substr(28)};
       },
       false,
       {200},
       {401}},
      {"pipelined before another request",
       [=](const std::string& p) {
         return std::vector{with_length(json, body(p).size()) + body(p) +
                            "GET /api/session HTTP/1.1\r\nHost: " + host + "\r\n\r\n"};
       },
       false,
       {200, 401},
       {401, 401}},
      {"chunked",
       [=](const std::string& p) {
         return std::vector{chunked + in_chunks(body(p)) + "0\r\n\r\n"};
       },
       false,
       {200},
       {401}},
      {"as text/plain (415)",
       [=](const std::string& p) {
         return std::vector{with_length("text/plain", body(p).size()) + body(p)};
       },
       false,
       {415},
       {415}},
      {"with a declared length over the limit (413)",
       [=](const std::string& p) { return std::vector{with_length(json, 9000) + body(p)}; },
       false,
       {413},
       {413}},
      {"chunked beyond the limit (413)",
       [=](const std::string& p) {
         return std::vector{chunked + in_chunks(body(p)) + "2328\r\n" + std::string(9000, ' ')};
       },
       false,
       {413},
       {413}},
      {"refused by the request guard before its body is read (403)",
       [=](const std::string& p) {
         return std::vector{head("Content-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n"
                                 "Content-Length: " +
                                 std::to_string(body(p).size()) + "\r\n") +
                            body(p)};
       },
       false,
       {403},
       {403}},
      {"dropped in the middle of its body",
       [=](const std::string& p) { return std::vector{with_length(json, 200) + body(p)}; },
       true,
       {400},
       {400}},
  };
}

std::vector<int> send_login(RawConnection& connection, const LoginRoute& route,
                            const std::string& password, bool right) {
  for (const std::string& piece : route.pieces(password)) {
    connection.send(piece);
    // Room for the server to read a piece before the next arrives: this shapes how the bytes
    // come, nothing is decided by it.
    std::this_thread::sleep_for(20ms);
  }
  if (route.cut_off) connection.finish_sending();
  return connection.read_responses(route.answers(right).size(), 20s);
}

}  // namespace orvo::testing
