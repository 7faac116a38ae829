/*
 * Judges a parsed request head and turns the parser's final state into a ReadOutcome and a filled
 * HttpRequest. readRequest calls headIsUnservable between head and body, then takeRequest once
 * reading has ended, with or without an error. splitTarget is a separate, later step that needs
 * the target takeRequest stored.
 */
#include "base/http_request_reader.h"

#include <boost/asio/error.hpp>
#include <string_view>

#include "base/text.h"

namespace nbx {

namespace asio = boost::asio;
namespace http = boost::beast::http;

bool headIsUnservable(const RequestParser::value_type& head) {
  if (const auto coding = head.find(http::field::transfer_encoding); coding != head.end()) {
    // find() sees only the first such field, hence the count: "gzip, chunked" fails the
    // comparison, and two "chunked" fields fail the count.
    if (asciiLower(trimSpace(coding->value())) != "chunked" ||
        head.count(http::field::transfer_encoding) != 1) {
      return true;
    }
  }
  // Version 11 is HTTP/1.1; a 1.0 request may come without a Host.
  return head.version() >= 11 && head.count(http::field::host) != 1;
}

ReadOutcome takeRequest(RequestParser& parser, const boost::beast::error_code& ec,
                        HttpRequest& request, bool& keepAlive) {
  // Not treated as a failure: the head is already parsed, so the request is still delivered, with
  // an empty body and bodyCut set.
  const bool bodyCut = ec == http::error::body_limit;
  // The buffer overflows on a trailer or chunk line beyond its ceiling.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return ReadOutcome::HeaderTooLarge;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::error::shut_down) {
    return ReadOutcome::Closed;
  }
  if (ec && !bodyCut) {
    return ReadOutcome::BadRequest;
  }
  auto& message = parser.get();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // Repeated fields are kept as separate entries, in order.
  for (const auto& field : message) {
    request.headers.add(field.name_string(), field.value());
  }
  request.body = bodyCut ? std::string() : std::move(message.body());
  request.bodyCut = bodyCut;
  // A cut body leaves unread bytes on the connection, so it cannot carry
  // another request.
  keepAlive = message.keep_alive() && !bodyCut;
  return ReadOutcome::Request;
}

Result<void> splitTarget(HttpRequest& request) {
  std::string_view target = request.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t slash = target.find('/');
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
  }
  // Split before decoding, so an escaped "%3F" stays in the path: "/a%3Fb?c=1" gives path "/a?b"
  // and query "c=1".
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    request.rawQuery = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  // With false, a '+' in the path stays a plus sign.
  Result<std::string> path = percentDecode(target, false);
  if (!path) {
    return fail(std::move(path).error());
  }
  request.path = *std::move(path);
  return {};
}

}  // namespace nbx
