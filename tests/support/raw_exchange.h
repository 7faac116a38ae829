// Raw loopback clients: one that writes a whole request on a new connection
// before it reads anything, as most client libraries do, then reads until the
// server closes (for the answers a server gives before it has read a request
// to its end); and a connection driven byte by byte, as a slow, idle or
// leaving peer would drive it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace nbx::testing {

// What the server answered; an error that ended the exchange is added in
// parentheses, "(send: Connection reset by peer)".
inline std::string exchangeRaw(std::uint16_t port, std::string_view request) {
  const ScopedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "(connect failed)";
  }
  std::string answer;
  while (!request.empty()) {
    const ssize_t sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      answer = "(send: " + std::string(std::strerror(errno)) + ")";
      break;
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) {
    answer += "(recv: " + std::string(std::strerror(errno)) + ")";
  }
  return answer;
}

// A loopback connection driven byte by byte, as a slow, idle or leaving peer would.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }

  void send(std::string_view bytes) {
    [[maybe_unused]] const ssize_t sent =
        ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Reads what the server sent within `wait` of real time; true once it has
  // closed the connection.
  bool closedWithin(std::chrono::milliseconds wait) {
    pollfd ready{.fd = fd_.get(), .events = POLLIN};
    while (::poll(&ready, 1, static_cast<int>(wait.count())) == 1) {
      if (!readSome()) {
        return true;
      }
    }
    return false;
  }

  // Reads until what was received ends with `suffix`, for at most 10 s.
  bool receivedEnding(std::string_view suffix) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!received.ends_with(suffix) && std::chrono::steady_clock::now() < limit) {
      pollfd ready{.fd = fd_.get(), .events = POLLIN};
      if (::poll(&ready, 1, 10) == 1 && !readSome()) {
        break;
      }
    }
    return received.ends_with(suffix);
  }

  // Hangs up, as a client that leaves does.
  void close() { fd_.close(); }

  std::string received;

 private:
  // False when the server has closed the connection.
  bool readSome() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      return false;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  ScopedFd fd_;
};

}  // namespace nbx::testing
