// Reads one HTTP/1.1 request from a byte stream. The connection loop of the
// server and the fuzzer share it, so what is fuzzed is what is served.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/http_server.h"

namespace nbx {

struct RequestLimits {
  // The head, and a chunked body's trailer, in bytes. Common servers take
  // 8 to 32 KiB; browsers with many cookies need more than 8. It stays below
  // the 64 KiB the parser can hold in one field.
  std::uint32_t headerLimit = 48 << 10;
  std::size_t bodyLimit = 1 << 20;
};

enum class ReadOutcome {
  Request,         // the request was read; its body may be cut (bodyCut)
  Closed,          // the connection ended before a whole request came
  BadRequest,      // malformed, or its body cannot be framed: answer 400 and close
  HeaderTooLarge,  // the head or the trailer passed the header limit: answer 431 and close
};

// The read buffer of a connection. Its ceiling bounds what the parser keeps
// unparsed (a chunk line, a trailer), which the header limit does not cover.
inline boost::beast::flat_buffer requestBuffer(const RequestLimits& limits) {
  constexpr std::size_t kReadAhead = 64 << 10;
  return boost::beast::flat_buffer(limits.headerLimit + kReadAhead);
}

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Whether the parsed head leaves the body's end unknown (a transfer coding
// other than chunked, whose bytes would be read as the next request) or
// breaks HTTP/1.1's rule of exactly one Host.
bool headIsUnservable(const RequestParser::value_type& head);
// The outcome of a finished read; on `Request` fills `request` (all but the
// connection's own fields) and `keepAlive`.
ReadOutcome takeRequest(RequestParser& parser, const boost::beast::error_code& ec,
                        HttpRequest& request, bool& keepAlive);

template <class SyncReadStream>
ReadOutcome readRequest(SyncReadStream& stream, boost::beast::flat_buffer& buffer,
                        const RequestLimits& limits, HttpRequest& request, bool& keepAlive) {
  RequestParser parser;
  parser.header_limit(limits.headerLimit);
  parser.body_limit(limits.bodyLimit);
  boost::beast::error_code ec;
  // The head first: a request whose body cannot be framed is refused before
  // any of it is read.
  boost::beast::http::read_header(stream, buffer, parser, ec);
  if (!ec && headIsUnservable(parser.get())) {
    return ReadOutcome::BadRequest;
  }
  if (!ec) {
    boost::beast::http::read(stream, buffer, parser, ec);
  }
  return takeRequest(parser, ec, request, keepAlive);
}

// Splits request.target into the decoded path and the raw query. Absolute-form
// targets ("http://host/x") keep only their path.
Result<void> splitTarget(HttpRequest& request);

}  // namespace nbx
