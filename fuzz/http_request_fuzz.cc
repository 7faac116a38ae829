// Fuzzes the HTTP front's input side: reading requests from a connection
// (split reads, pipelining, chunked bodies, the header and body limits), the
// split of each target into path and query, the query lookup, and the path
// cleaning with the redirect it leads to.
//
// Input: the first byte is the number of bytes each read hands out (0: all at
// once); the rest is what the client sent on one connection.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/http_request_reader.h"
#include "base/http_server.h"
#include "fuzz_support.h"
#include "nbx/catalog/deployment_settings.h"
#include "nbx/http/path_clean.h"
#include "nbx/http/respond.h"

namespace nbx::fuzz {
namespace {

// The limits are small so that inputs the fuzzer can grow reach them.
constexpr RequestLimits kLimits{.headerLimit = 8 << 10, .bodyLimit = 64 << 10};

// A Boost.Asio SyncReadStream over bytes in memory that hands out at most
// `chunk` bytes per read, then end of file.
class MemoryStream {
 public:
  MemoryStream(std::string_view bytes, std::size_t chunk) : rest_(bytes), chunk_(chunk) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t copied = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(rest_.data(), std::min(rest_.size(), chunk_)));
    rest_.remove_prefix(copied);
    return copied;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t copied = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return copied;
  }

 private:
  std::string_view rest_;
  std::size_t chunk_;
};

// What the front does with one request before it routes it.
void examine(HttpRequest& request) {
  if (!splitTarget(request)) {
    return;  // answered with 400
  }
  static_cast<void>(request.queryValue("serialNumber"));
  static_cast<void>(requestedContextLength(request));
  static_cast<void>(requestUserID(request));
  const std::string cleaned = cleanPath(request.path);
  require(cleanPath(cleaned) == cleaned, "cleanPath is idempotent");
  if (cleaned == request.path) {
    return;
  }
  // The front redirects to the escaped clean path with the query kept; the
  // client's next request must then arrive clean, or it would be redirected
  // forever.
  HttpRequest next;
  next.target = escapePath(cleaned);
  if (!request.rawQuery.empty()) {
    next.target += "?" + request.rawQuery;
  }
  require(splitTarget(next).has_value(), "the redirect target splits");
  require(next.path == cleaned, "the redirect target decodes to the clean path");
  require(next.rawQuery == request.rawQuery, "the redirect keeps the query");
}

// Reads requests from one connection as the server does, until it ends, is
// refused (400 or 431) or asks to close.
void readConnection(std::string_view sent, std::size_t chunk) {
  MemoryStream stream(sent, chunk);
  boost::beast::flat_buffer buffer = requestBuffer(kLimits);
  for (;;) {
    HttpRequest request;
    bool keepAlive = false;
    if (readRequest(stream, buffer, kLimits, request, keepAlive) != ReadOutcome::Request) {
      return;
    }
    require(request.body.size() <= kLimits.bodyLimit, "the body stays within its limit");
    // The rest of a cut body is still on the connection and must not be
    // read as the next request.
    require(!request.bodyCut || !keepAlive, "a cut body ends the connection");
    examine(request);
    if (!keepAlive) {
      return;
    }
  }
}

}  // namespace
}  // namespace nbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t chunk = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  nbx::fuzz::readConnection(nbx::fuzz::asText(data + 1, size - 1), chunk);
  return 0;
}
