// A TCP client that sends exactly the bytes it is given, in the pieces it is given, from a
// chosen loopback address: what a test needs to send a request split, pipelined or cut off, and
// to count as another client address for the server's per-address limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port` from `source` (any address of 127.0.0.0/8); none when the
  // connection could not be made.
  static std::unique_ptr<RawConnection> open(std::uint16_t port,
                                             std::string_view source = "127.0.0.1");
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Sends the bytes whole, as one write, with Nagle off: pieces sent one after another leave
  // this host as separate segments.
  void send(std::string_view bytes);
  // Ends the sending side (a half close): the server reads the end of the stream.
  void finish_sending();
  // The status codes of the responses read, until `count` whole ones (header and Content-Length
  // body) have come, the server closed, or `limit` passed.
  std::vector<int> read_responses(std::size_t count, std::chrono::milliseconds limit);
  // True once the server has closed its side, waiting at most `limit`.
  bool closed_by_server(std::chrono::milliseconds limit);

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  bool read_more(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string received_;
  bool ended_ = false;
};

}  // namespace orvo::testing
