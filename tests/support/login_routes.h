// The ways a login's password can reach the viewer web server, for the tests that follow its
// bytes: in one write, split, pipelined before another request, chunked, refused before or while
// its body is read (415, 413, or by the request guard), and cut off in the middle of its body.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/raw_connection.h"

namespace orvo::testing {

// How a login is sent: the pieces (each one write), whether the sending side is then closed,
// and the statuses it is answered with.
struct LoginRoute {
  const char* name;
  std::function<std::vector<std::string>(const std::string& password)> pieces;
  bool cut_off = false;
  std::vector<int> right_answers;
  std::vector<int> wrong_answers;

  const std::vector<int>& answers(bool right) const {
    return right ? right_answers : wrong_answers;
  }
};

// The routes to the server on 127.0.0.1:`port`, with a right origin.
std::vector<LoginRoute> login_routes(std::uint16_t port);

// Sends the route's login with `password` and returns the statuses of its answers, as many as
// the route expects at most; the connection stays open where the server keeps it.
std::vector<int> send_login(RawConnection& connection, const LoginRoute& route,
                            const std::string& password, bool right);

}  // namespace orvo::testing
