// A small HTTP/1.1 server: one thread per connection with keep-alive, so a
// handler that blocks for minutes never delays another request. Every method
// reaches the handler; routing is the handler's own.
//
// A watchdog closes connections that wait, send or read too slowly (idle
// sockets, slow senders, peers that never read their answer); a handler's own
// time is never limited. An answer is one body, or a stream the handler
// writes piece by piece after the headers (server-sent events); a streamed
// answer's peer is watched, so a client that leaves ends its stream at once.
// Beyond the connection cap the longest-idle connection makes room, and
// without one the newcomer gets a 503.
//
// Thread rule: the handler runs on many threads at once. serve() runs on one
// thread; shutdown() may be called from any thread, also before serve().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"

namespace nbx {

struct HttpRequest {
  std::string method;
  std::string target;    // as sent: "/api/v1/x?y=1"
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // after "?", still encoded
  HttpHeaders headers;
  std::string body;      // at most the server's body limit; see bodyCut
  bool bodyCut = false;  // the body was longer than the limit and was cut there
  std::string remoteAddress;
  // Fires when the server shuts down; handlers bind their outgoing calls to it.
  Context context = Context::background();

  // The first value of query parameter `name` (decoded), or "". A value
  // with a malformed escape counts as absent.
  std::string queryValue(std::string_view name) const;
  // The same, but a malformed escape in the value is an error.
  Result<std::string> strictQueryValue(std::string_view name) const;
};

// The body of a streamed answer, as the handler's stream writes it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends `bytes` to the peer within the server's write time-out. False once
  // the connection is gone or the peer did not take them in time: the stream
  // should end.
  virtual bool write(std::string_view bytes) = 0;
  // Fires when the peer leaves (closes the connection, or stops sending, as
  // a client that hangs up does) or the server shuts down. A stream that
  // waits between writes should wait on it too: a write would find the
  // peer gone only when it comes, which may be much later.
  virtual const Context& context() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard reason phrase of the status
  HttpHeaders headers;
  std::string body;
  // When set, the answer is streamed instead of `body`: the status and
  // headers go out without a length, then `stream` runs on the connection's
  // thread and writes the body; the connection closes when it returns. Each
  // write has the write time-out; the time between writes is the stream's.
  std::function<void(ResponseStream&)> stream;
  // Close the connection without answering (for simulating broken peers).
  bool dropConnection = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct HttpServerOptions {
  std::string host = "0.0.0.0";  // "" or "0.0.0.0": every interface
  std::uint16_t port = 0;        // 0 picks a free port
  // Bytes of a request body that are kept; a longer body reaches the handler
  // cut (bodyCut), and after the answer the rest is read and dropped before
  // the connection closes, so a client that sends it all first still reads
  // the answer.
  std::size_t bodyLimit = 1 << 20;
  // Open connections at most.
  std::size_t maxConnections = 8192;
  // The time-outs below are positive and finite (a deadline is now plus one
  // of them). How long a connection may wait for a request: before its
  // first one and between keep-alive requests.
  Clock::Duration idleTimeout = std::chrono::seconds(60);
  // From a request's first byte to the end of its body.
  Clock::Duration readTimeout = std::chrono::seconds(30);
  // For an answer to be taken by the peer.
  Clock::Duration writeTimeout = std::chrono::seconds(30);
  // The time-outs run on this clock; it outlives the server.
  const Clock* clock = &Clock::system();
};

class HttpServer {
 public:
  // Binds and listens; the handler runs once serve() has started.
  static Result<std::unique_ptr<HttpServer>> listen(const HttpServerOptions& options,
                                                    HttpHandler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Shuts down and waits for every connection thread to end.
  ~HttpServer();

  std::uint16_t port() const;

  // Accepts connections until shutdown(); returns success after a shutdown and
  // the error when accepting fails otherwise.
  Result<void> serve();
  // Closes the listener and every open connection at once; requests in flight
  // are not drained (their answers are lost). Idempotent.
  void shutdown();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "%XX" sequences decoded; a malformed escape is an error.
Result<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace nbx
