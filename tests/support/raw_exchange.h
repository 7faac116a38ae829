// A client that writes a whole request on a new loopback connection before it
// reads anything, as most client libraries do, then reads until the server
// closes. Made for the answers a server gives before it has read a request
// to its end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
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

}  // namespace nbx::testing
