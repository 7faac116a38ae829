// An HTTP client with one total time-out per client and per-request
// cancellation through a Context. A cancelled request is aborted at once (the
// transfer wakes from its wait), not at its next progress tick.
//
// Thread rule: a client is immutable after construction; any number of
// threads may send through one client at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"

namespace nbx {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is when present
  // Read at most this many bytes of the answer body: the transfer is aborted
  // once a longer body passes the limit. nullopt reads it all.
  std::optional<std::size_t> bodyLimit;
};

struct HttpClientResponse {
  int status = 0;
  std::string statusLine;  // code and the server's own reason phrase: "503 Service Unavailable"
  HttpHeaders headers;
  std::string body;      // at most the request's body limit; see bodyCut
  bool bodyCut = false;  // the body was longer than the limit and was cut there
};

class HttpClient {
 public:
  // `timeout` bounds a whole exchange, from connecting to the last body byte.
  explicit HttpClient(std::chrono::milliseconds timeout);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request and reads the answer; any status is a response. The
  // transfer is limited to min(timeout(), the context's remaining time).
  // Errors read `Get "url": reason`; a cancelled context gives a Cancelled
  // error ("... context canceled"), a passed deadline or the client's time-out
  // a DeadlineExceeded one. A failed exchange (refused, reset, cut short, the
  // client's time-out) is transient; the token's own end and a request that
  // cannot be made (bad URL or scheme) are not. A failure before the request
  // reached the peer (no address, no connection, the request could not be
  // written) is also unacted.
  Result<HttpClientResponse> send(const Context& ctx, const HttpClientRequest& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace nbx
