#include "base/http_server.h"

#include <fmt/core.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/http_request_reader.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"

namespace nbx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

Result<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return fail(errorf("invalid URL escape {}", quote(text.substr(i, 3))));
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The first value of query parameter `name` in `rawQuery`, decoded; "" when
// there is none. A value with a malformed escape is skipped, or returned as
// the error when `strict` holds.
Result<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name, bool strict) {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    Result<std::string> key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) {
      continue;
    }
    if (eq == std::string_view::npos) {
      return std::string();
    }
    Result<std::string> value = percentDecode(pair.substr(eq + 1), true);
    if (value || strict) {
      return value;
    }
  }
  return std::string();
}

}  // namespace

std::string HttpRequest::queryValue(std::string_view name) const {
  Result<std::string> value = firstQueryValue(rawQuery, name, false);
  return value ? *std::move(value) : std::string();
}

Result<std::string> HttpRequest::strictQueryValue(std::string_view name) const {
  return firstQueryValue(rawQuery, name, true);
}

// ---- HttpServer ----

namespace {

// Where a connection stands, for the watchdog and the connection cap.
enum class Phase {
  Idle,      // waiting for a request's first byte; may be closed to make room
  Reading,   // reading a request
  Handling,  // the handler runs, for as long as it takes
  Writing,   // writing an answer
  Draining,  // reading and dropping what is left of a request that was answered
};

// After an answer that leaves part of its request unread (a body beyond the
// limit, a refused head, the 503 at the cap), the rest is read and dropped
// before the close, up to this many bytes and for at most this long (and
// never longer than the read time-out). A close with unread bytes resets the
// connection, and the reset can discard the answer before the peer has read
// it; a client that writes its whole request before reading would lose it.
constexpr std::size_t kDrainLimit = 16 << 20;
constexpr auto kDrainTime = std::chrono::seconds(10);

// What a connection beyond the cap gets when no idle one can make room.
constexpr std::string_view kBusyBody = "503 Service Unavailable: too many open connections";
const std::string kBusyAnswer = fmt::format(
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
    kBusyBody.size(), kBusyBody);
// Connections beyond the cap that are being answered with the 503 on threads
// of their own, at most; past this the answer is sent without waiting.
constexpr std::size_t kMaxRefusing = 64;

// Whether bytes wait on an idle connection: its request has arrived and its
// thread is about to read it.
bool requestWaiting(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The status line and headers of `response`, for a whole answer or a stream.
void setHead(http::response_header<>& head, const HttpResponse& response) {
  head.result(static_cast<unsigned>(response.status));
  if (!response.reason.empty()) {
    head.reason(response.reason);
  }
  head.version(11);
  for (const auto& [name, value] : response.headers.all()) {
    head.insert(name, value);
  }
}

// The watchdog wakes at most this often: time-outs end up to this much late,
// and a table of thousands of connections is not scanned for each deadline.
constexpr auto kWatchdogGranularity = std::chrono::milliseconds(250);

// The key of the peer watch's wake-up descriptor among the connection ids.
constexpr std::uint64_t kPeerWatchWake = std::numeric_limits<std::uint64_t>::max();

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  RequestLimits limits;
  HttpHandler handler;
  asio::io_context io;  // sockets need one; it is never run, every operation is synchronous
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Fired by shutdown(): every request's context descends from it.
  const std::pair<Context, Context::CancelFn> lifetime = Context::background().withCancel();

  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    // Set by the connection's own thread without the lock, as it changes
    // phase several times per request; read under it. The deadline is stored
    // first, so a reader that sees a phase sees its deadline.
    std::atomic<Phase> phase = Phase::Idle;
    std::atomic<Clock::TimePoint> deadline;  // of the phase; not kept while handling
    bool closing = false;                    // shut down here; its thread ends it
    bool refusing = false;                   // beyond the cap: its thread only answers the 503
    // While a streamed answer runs: fires its context when the peer leaves.
    Context::CancelFn peerLeft;
  };

  // Guards the connection bookkeeping below. Connection threads take it to
  // hand themselves back; no callback runs under it. A connection's entry
  // stays where it is until its own thread removes it.
  Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::uint64_t nextConnection GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, Connection> connections GUARDED_BY(mu);
  // The connections that do not count against the cap: serving ones with
  // `closing` set, and refusing ones.
  std::size_t closingCount GUARDED_BY(mu) = 0;
  std::size_t refusingCount GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::thread> threads GUARDED_BY(mu);
  std::vector<std::uint64_t> finished GUARDED_BY(mu);  // threads to join
  // The peer watch: an epoll set of the sockets of running streams, each
  // keyed by its connection's id and watched for the peer's hang-up, plus
  // an eventfd that wakes the watch to stop. A socket joins and leaves the
  // set under mu, and its descriptor closes only after it left.
  ScopedFd peerPoll;
  ScopedFd peerWake;
  // Declared last: they stop before the bookkeeping they read goes.
  std::jthread peerWatch;
  std::jthread watchdog;

  void reapFinishedLocked() REQUIRES(mu) {
    for (std::uint64_t id : finished) {
      auto it = threads.find(id);
      if (it != threads.end()) {
        it->second.join();
        threads.erase(it);
      }
    }
    finished.clear();
  }

  bool isStopping() EXCLUDES(mu) {
    MutexLock lock(mu);
    return stopping;
  }

  // Wakes the connection's blocked read or write; its thread then ends it.
  void shutDownLocked(Connection& connection) REQUIRES(mu) {
    if (!connection.closing) {
      ::shutdown(connection.fd, SHUT_RDWR);
      connection.closing = true;
      if (!connection.refusing) {
        ++closingCount;
      }
    }
  }
  // At the cap: closes the connection that has been idle longest. False when
  // every connection is busy.
  bool makeRoomLocked() REQUIRES(mu);
  void enterPhase(Connection& connection, Phase phase);
  // The watchdog's loop: closes the connections whose phase ran out.
  void watch(std::stop_token stop) EXCLUDES(mu);
  // The peer watch's loop: fires the context of each stream whose peer left.
  // It blocks in epoll rather than on the clock, as it waits for sockets,
  // never for a time.
  void watchPeers(std::stop_token stop) EXCLUDES(mu);
  // Adds the stream's socket to the peer watch, with `left` to fire when its
  // peer goes. When the system refuses, the stream finds a gone peer at its
  // next write, as it would without the watch.
  void watchPeer(Connection& connection, Context::CancelFn left) EXCLUDES(mu);
  // Takes the socket out of the watch, if it is still in; before it closes.
  void unwatchPeer(Connection& connection) EXCLUDES(mu);

  // Starts the thread of an accepted connection, or refuses it with a 503
  // when the cap is reached. False when no thread could be made; the
  // connection is then closed, as it is after a shutdown.
  bool startConnection(tcp::socket socket) EXCLUDES(mu);
  // The body of a connection thread: serves requests until the connection
  // ends, then closes it and hands the thread back for joining, whatever
  // happened on the way.
  void runConnection(std::uint64_t id, tcp::socket socket) EXCLUDES(mu);
  void serveConnection(Connection& connection, tcp::socket& socket) EXCLUDES(mu);
  bool answer(Connection& connection, tcp::socket& socket, HttpRequest& request, bool keepAlive);
  // Sends a streamed answer's head, then runs its stream (not for HEAD); the
  // connection closes after it.
  void streamAnswer(Connection& connection, tcp::socket& socket, HttpResponse& response,
                    bool headOnly);
  // Answers a request that cannot be served with a plain `status` and `body`
  // (by default the status line's words); the connection closes after it.
  void refuse(Connection& connection, tcp::socket& socket, http::status status,
              std::string body = {});
  // Half-closes the connection after its last answer, then reads and drops
  // what the peer still sends, within the drain bounds.
  void dropUnread(Connection& connection, tcp::socket& socket);
};

bool HttpServer::Impl::makeRoomLocked() {
  Connection* longestIdle = nullptr;
  Clock::TimePoint earliest = Clock::TimePoint::max();
  for (auto& [id, connection] : connections) {
    if (connection.closing || connection.refusing ||
        connection.phase.load(std::memory_order_acquire) != Phase::Idle ||
        requestWaiting(connection.fd)) {
      continue;
    }
    // Every idle phase runs the same time-out: the earliest deadline is the
    // longest wait.
    if (const Clock::TimePoint deadline = connection.deadline.load(std::memory_order_relaxed);
        longestIdle == nullptr || deadline < earliest) {
      longestIdle = &connection;
      earliest = deadline;
    }
  }
  if (longestIdle == nullptr) {
    return false;
  }
  shutDownLocked(*longestIdle);
  return true;
}

void HttpServer::Impl::enterPhase(Connection& connection, Phase phase) {
  Clock::TimePoint deadline = options.clock->now();
  switch (phase) {
    case Phase::Idle:
      deadline += options.idleTimeout;
      break;
    case Phase::Reading:
      deadline += options.readTimeout;
      break;
    case Phase::Writing:
      deadline += options.writeTimeout;
      break;
    case Phase::Draining:
      deadline += std::min<Clock::Duration>(kDrainTime, options.readTimeout);
      break;
    case Phase::Handling:
      break;
  }
  connection.deadline.store(deadline, std::memory_order_relaxed);
  connection.phase.store(phase, std::memory_order_release);
}

void HttpServer::Impl::watch(std::stop_token stop) {
  const Clock& clock = *options.clock;
  // A phase's deadline lies at least the shortest time-out ahead when it is
  // set, so waking that often (or at an earlier deadline) misses none.
  const Clock::Duration shortest = std::min<Clock::Duration>(
      {options.idleTimeout, options.readTimeout, options.writeTimeout, kDrainTime});
  while (!stop.stop_requested()) {
    Clock::TimePoint wake;
    {
      MutexLock lock(mu);
      const Clock::TimePoint now = clock.now();
      wake = now + shortest;
      for (auto& [id, connection] : connections) {
        if (connection.closing ||
            connection.phase.load(std::memory_order_acquire) == Phase::Handling) {
          continue;
        }
        if (const Clock::TimePoint deadline = connection.deadline.load(std::memory_order_relaxed);
            deadline <= now) {
          shutDownLocked(connection);
        } else {
          wake = std::min(wake, deadline);
        }
      }
      wake = std::max(wake, now + kWatchdogGranularity);
    }
    clock.waitUntil(stop, wake);
  }
}

void HttpServer::Impl::watchPeers(std::stop_token stop) {
  const std::stop_callback wake(stop, [this] { ::eventfd_write(peerWake.get(), 1); });
  std::array<epoll_event, 64> ready;
  while (!stop.stop_requested()) {
    const int count =
        ::epoll_wait(peerPoll.get(), ready.data(), static_cast<int>(ready.size()), -1);
    if (count < 0 && errno != EINTR) {
      return;  // streams find their gone peers at their next writes
    }
    std::vector<Context::CancelFn> left;
    {
      MutexLock lock(mu);
      for (int i = 0; i < count; ++i) {
        const auto found = connections.find(ready[i].data.u64);
        if (found == connections.end() || !found->second.peerLeft) {
          continue;  // the wake-up, or a stream that ended meanwhile
        }
        // The hang-up stays: left in the set, it would be reported again at once.
        ::epoll_ctl(peerPoll.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
        left.push_back(std::exchange(found->second.peerLeft, {}));
      }
    }
    // The streams' tokens run their callbacks on this thread, which may take
    // locks of their own.
    for (const Context::CancelFn& leave : left) {
      leave();
    }
  }
}

void HttpServer::Impl::watchPeer(Connection& connection, Context::CancelFn left) {
  MutexLock lock(mu);
  // A peer that hangs up makes its socket report EPOLLRDHUP (or EPOLLHUP,
  // which is always reported); bytes it sends wake nothing.
  epoll_event interest{.events = EPOLLRDHUP, .data = {.u64 = connection.id}};
  if (::epoll_ctl(peerPoll.get(), EPOLL_CTL_ADD, connection.fd, &interest) == 0) {
    connection.peerLeft = std::move(left);
  }
}

void HttpServer::Impl::unwatchPeer(Connection& connection) {
  Context::CancelFn left;  // let go after the lock
  MutexLock lock(mu);
  if (connection.peerLeft) {
    ::epoll_ctl(peerPoll.get(), EPOLL_CTL_DEL, connection.fd, nullptr);
    left = std::exchange(connection.peerLeft, {});
  }
}

bool HttpServer::Impl::answer(Connection& connection, tcp::socket& socket, HttpRequest& request,
                              bool keepAlive) {
  HttpResponse response;
  if (Result<void> split = splitTarget(request); !split) {
    response.status = 400;
    response.body = "400 Bad Request: " + split.error().text;
    keepAlive = false;
  } else {
    enterPhase(connection, Phase::Handling);
    try {
      handler(request, response);
    } catch (...) {
      response = HttpResponse{.status = 500};
    }
  }
  if (response.dropConnection) {
    return false;
  }
  if (response.stream) {
    streamAnswer(connection, socket, response, request.method == "HEAD");
    return false;
  }
  http::response<http::string_body> out;
  setHead(out, response);
  const bool bodyless = response.status == 204 || response.status == 304 ||
                        (response.status >= 100 && response.status < 200);
  if (!bodyless) {
    out.set(http::field::content_length, std::to_string(response.body.size()));
    if (request.method != "HEAD") {
      out.body() = std::move(response.body);
    }
  }
  out.keep_alive(keepAlive);
  enterPhase(connection, Phase::Writing);
  beast::error_code ec;
  http::write(socket, out, ec);
  if (!ec && request.bodyCut) {
    // The rest of the body is still on its way.
    dropUnread(connection, socket);
  }
  return !ec && keepAlive;
}

void HttpServer::Impl::streamAnswer(Connection& connection, tcp::socket& socket,
                                    HttpResponse& response, bool headOnly) {
  http::response<http::empty_body> head;
  setHead(head, response);
  // No length: the body runs until the close.
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  // The peer is watched from before the head goes out: it may leave at any
  // point of the stream.
  const std::pair<Context, Context::CancelFn> streamContext = lifetime.first.withCancel();
  if (!headOnly) {
    watchPeer(connection, streamContext.second);
  }
  const ScopeExit unwatch([&] { unwatchPeer(connection); });
  enterPhase(connection, Phase::Writing);
  beast::error_code ec;
  http::write_header(socket, serializer, ec);
  if (ec || headOnly) {
    return;
  }
  // Between writes the stream waits for as long as it likes, like a handler.
  enterPhase(connection, Phase::Handling);
  class SocketStream final : public ResponseStream {
   public:
    SocketStream(Impl& server, Connection& connection, tcp::socket& socket, const Context& context)
        : server_(server), connection_(connection), socket_(socket), context_(context) {}
    bool write(std::string_view bytes) override {
      if (failed_) {
        return false;
      }
      // What the socket's buffer takes at once goes without waiting for the
      // peer; only a rest that has to wait runs the write time-out, so a
      // piece the peer never held up is never timed out.
      const ssize_t taken =
          ::send(connection_.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (taken > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(taken));
      }
      if (bytes.empty()) {
        return true;
      }
      server_.enterPhase(connection_, Phase::Writing);
      beast::error_code error;
      asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
      server_.enterPhase(connection_, Phase::Handling);
      failed_ = static_cast<bool>(error);
      return !failed_;
    }
    const Context& context() const override { return context_; }

   private:
    Impl& server_;
    Connection& connection_;
    tcp::socket& socket_;
    const Context& context_;
    bool failed_ = false;
  };
  SocketStream body(*this, connection, socket, streamContext.first);
  response.stream(body);
}

void HttpServer::Impl::refuse(Connection& connection, tcp::socket& socket, http::status status,
                              std::string body) {
  http::response<http::string_body> out{status, 11};
  out.body() = body.empty() ? fmt::format("{} {}", static_cast<unsigned>(status),
                                          http::obsolete_reason(status))
                            : std::move(body);
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.keep_alive(false);
  out.prepare_payload();
  enterPhase(connection, Phase::Writing);
  beast::error_code ec;
  http::write(socket, out, ec);
  if (!ec) {
    // The peer may still be sending what was refused.
    dropUnread(connection, socket);
  }
}

void HttpServer::Impl::dropUnread(Connection& connection, tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // The watchdog ends the wait at the phase's deadline by shutting the
  // socket down, which fails the read below.
  enterPhase(connection, Phase::Draining);
  std::array<char, 16 << 10> scratch;
  for (std::size_t drained = 0; !ec && drained < kDrainLimit;) {
    drained += socket.read_some(asio::buffer(scratch), ec);
  }
}

void HttpServer::Impl::serveConnection(Connection& connection, tcp::socket& socket) {
  beast::flat_buffer buffer = requestBuffer(limits);
  std::string remote;
  beast::error_code ec;
  if (const tcp::endpoint peer = socket.remote_endpoint(ec); !ec) {
    remote = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  for (;;) {
    if (buffer.size() == 0) {
      // No request has begun: the idle time-out runs, and the connection may
      // be closed to make room for a new one.
      enterPhase(connection, Phase::Idle);
      socket.wait(tcp::socket::wait_read, ec);
      if (ec) {
        return;
      }
    }
    enterPhase(connection, Phase::Reading);
    HttpRequest request;
    bool keepAlive = false;
    switch (readRequest(socket, buffer, limits, request, keepAlive)) {
      case ReadOutcome::Request:
        break;
      case ReadOutcome::Closed:
        return;
      case ReadOutcome::BadRequest:
        refuse(connection, socket, http::status::bad_request);
        return;
      case ReadOutcome::HeaderTooLarge:
        refuse(connection, socket, http::status::request_header_fields_too_large);
        return;
    }
    request.remoteAddress = remote;
    request.context = lifetime.first;
    if (isStopping() || !answer(connection, socket, request, keepAlive)) {
      return;
    }
  }
}

void HttpServer::Impl::runConnection(std::uint64_t id, tcp::socket socket) {
  const ScopeExit handBack([&] {
    MutexLock lock(mu);
    if (const Connection& gone = connections.at(id); gone.refusing) {
      --refusingCount;
    } else if (gone.closing) {
      --closingCount;
    }
    connections.erase(id);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    finished.push_back(id);
  });
  Connection* connection;
  {
    MutexLock lock(mu);
    connection = &connections.at(id);
  }
  try {
    if (connection->refusing) {
      refuse(*connection, socket, http::status::service_unavailable, std::string(kBusyBody));
    } else {
      serveConnection(*connection, socket);
    }
  } catch (...) {
    // What the parser or the writer throws (memory running out) ends this
    // connection, never the process.
  }
}

bool HttpServer::Impl::startConnection(tcp::socket socket) {
  MutexLock lock(mu);
  if (stopping) {
    return true;  // the socket closes here; serve() sees the stop next
  }
  const bool refusing =
      connections.size() - closingCount - refusingCount >= options.maxConnections &&
      !makeRoomLocked();
  if (refusing && refusingCount >= kMaxRefusing) {
    // Sent without waiting: a flood of peers that do not read cannot hold
    // the accept loop. What has arrived of the request is dropped before the
    // close, which would otherwise reset the connection and could take the
    // answer with it.
    const int fd = socket.native_handle();
    ::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::array<char, 16 << 10> scratch;
    while (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
    }
    return true;
  }
  const std::uint64_t id = nextConnection++;
  Connection& connection = connections[id];
  connection.id = id;
  connection.fd = socket.native_handle();
  connection.refusing = refusing;
  if (refusing) {
    ++refusingCount;
    // Never idle: it is not one to make room.
    connection.phase = Phase::Writing;
    connection.deadline = options.clock->now() + options.writeTimeout;
  } else {
    connection.deadline = options.clock->now() + options.idleTimeout;
  }
  const auto slot = threads.try_emplace(id).first;
  try {
    slot->second = std::thread(
        [this, id, s = std::move(socket)]() mutable { runConnection(id, std::move(s)); });
  } catch (const std::system_error&) {
    // The socket went down with the thread's arguments, which closed it.
    threads.erase(slot);
    connections.erase(id);
    if (refusing) {
      --refusingCount;
    }
    return false;
  }
  return true;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  shutdown();
  std::map<std::uint64_t, std::thread> threads;
  {
    MutexLock lock(impl_->mu);
    threads = std::move(impl_->threads);
  }
  for (auto& [id, thread] : threads) {
    thread.join();
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const HttpServerOptions& options,
                                                       HttpHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->limits.bodyLimit = options.bodyLimit;
  impl->handler = std::move(handler);
  beast::error_code ec;
  const std::string host = options.host.empty() ? "0.0.0.0" : options.host;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    return fail(errorf("listen tcp {}:{}: {}", host, options.port, ec.message()));
  }
  const tcp::endpoint endpoint(address, options.port);
  const auto listenError = [&](const beast::error_code& e) {
    return fail(errorf("listen tcp {}:{}: {}", options.host, options.port, e.message()));
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    return listenError(ec);
  }
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) {
    return listenError(ec);
  }
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return listenError(ec);
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->peerPoll = ScopedFd(::epoll_create1(EPOLL_CLOEXEC));
  impl->peerWake = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = kPeerWatchWake}};
  if (!impl->peerPoll.valid() || !impl->peerWake.valid() ||
      ::epoll_ctl(impl->peerPoll.get(), EPOLL_CTL_ADD, impl->peerWake.get(), &wake) != 0) {
    return fail(errorf("listen tcp {}:{}: making the peer watch: {}", options.host, options.port,
                       errnoText(errno)));
  }
  try {
    impl->peerWatch =
        std::jthread([raw = impl.get()](std::stop_token stop) { raw->watchPeers(stop); });
    impl->watchdog = std::jthread([raw = impl.get()](std::stop_token stop) { raw->watch(stop); });
  } catch (const std::system_error& e) {
    return fail(errorf("listen tcp {}:{}: starting the connection watchdog: {}", options.host,
                       options.port, e.what()));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

Result<void> HttpServer::serve() {
  // A pause before the next accept when the process is out of descriptors or
  // threads, so connections can close meanwhile.
  constexpr auto kBackOff = std::chrono::milliseconds(50);
  for (;;) {
    {
      MutexLock lock(impl_->mu);
      impl_->reapFinishedLocked();
      if (impl_->stopping) {
        return {};
      }
    }
    beast::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      std::this_thread::sleep_for(kBackOff);
      continue;
    }
    if (impl_->isStopping()) {
      return {};
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again) {
      continue;
    }
    if (ec) {
      return fail(errorf("accept: {}", ec.message()));
    }
    if (!impl_->startConnection(std::move(socket))) {
      std::this_thread::sleep_for(kBackOff);
    }
  }
}

void HttpServer::shutdown() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->stopping) {
      return;
    }
    impl_->stopping = true;
    // shutdown(2) wakes the blocked accept and every blocked read at once;
    // the descriptors stay valid until their owners close them, which they
    // do under mu.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& [id, connection] : impl_->connections) {
      ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  impl_->watchdog.request_stop();
  impl_->peerWatch.request_stop();
  // The requests' tokens run their callbacks (curl wake-ups) on this thread;
  // they may take locks of their own, so mu is released first.
  impl_->lifetime.second();
}

}  // namespace nbx
