#include "base/http_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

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

// Request headers may be this large in total; the default of 8 KiB is too
// small for browsers with many cookies.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// Why a request head cannot be served safely, or nullptr. A transfer coding
// other than chunked leaves the body's end unknown, so its bytes would be
// read as the next request; HTTP/1.1 needs exactly one Host.
const char* framingProblem(const http::request<http::string_body>& head) {
  if (const auto coding = head.find(http::field::transfer_encoding); coding != head.end()) {
    if (asciiLower(trimSpace(coding->value())) != "chunked" ||
        head.count(http::field::transfer_encoding) != 1) {
      return "unsupported transfer coding";
    }
  }
  if (head.version() >= 11 && head.count(http::field::host) != 1) {
    return "missing or repeated Host";
  }
  return nullptr;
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

std::string HttpRequest::queryValue(std::string_view name) const {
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
      return {};
    }
    Result<std::string> value = percentDecode(pair.substr(eq + 1), true);
    if (value) {
      return *std::move(value);
    }
  }
  return {};
}

// ---- HttpServer ----

struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandler handler;
  asio::io_context io;  // sockets need one; it is never run, every operation is synchronous
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Fired by shutdown(): every request's context descends from it.
  const std::pair<Context, Context::CancelFn> lifetime = Context::background().withCancel();

  // Guards the connection bookkeeping below. Connection threads take it only
  // to check `stopping` and to hand themselves back; no callback runs under it.
  Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::uint64_t nextConnection GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, int> openSockets GUARDED_BY(mu);  // connection → fd
  std::map<std::uint64_t, std::thread> threads GUARDED_BY(mu);
  std::vector<std::uint64_t> finished GUARDED_BY(mu);  // threads to join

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

  // Starts the thread of an accepted connection. False when no thread could
  // be made; the connection is then closed, as it is after a shutdown.
  bool startConnection(tcp::socket socket) EXCLUDES(mu);
  // The body of a connection thread: serves requests until the connection
  // ends, then closes it and hands the thread back for joining, whatever
  // happened on the way.
  void runConnection(std::uint64_t id, tcp::socket socket) EXCLUDES(mu);
  void serveConnection(tcp::socket& socket) EXCLUDES(mu);
  bool answer(tcp::socket& socket, HttpRequest& request, bool keepAlive);
};

namespace {

// Splits the request target into decoded path and raw query. Absolute-form
// targets ("http://host/x") keep only their path.
Result<void> splitTarget(HttpRequest& request) {
  std::string_view target = request.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t slash = target.find('/');
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
  }
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    request.rawQuery = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  Result<std::string> path = percentDecode(target, false);
  if (!path) {
    return fail(std::move(path).error());
  }
  request.path = *std::move(path);
  return {};
}

}  // namespace

bool HttpServer::Impl::answer(tcp::socket& socket, HttpRequest& request, bool keepAlive) {
  HttpResponse response;
  if (Result<void> split = splitTarget(request); !split) {
    response.status = 400;
    response.body = "400 Bad Request: " + split.error().text;
    keepAlive = false;
  } else {
    try {
      handler(request, response);
    } catch (...) {
      response = HttpResponse{.status = 500};
    }
  }
  if (response.dropConnection) {
    return false;
  }
  http::response<http::string_body> out;
  out.result(static_cast<unsigned>(response.status));
  if (!response.reason.empty()) {
    out.reason(response.reason);
  }
  out.version(11);
  for (const auto& [name, value] : response.headers.all()) {
    out.insert(name, value);
  }
  const bool bodyless = response.status == 204 || response.status == 304 ||
                        (response.status >= 100 && response.status < 200);
  if (!bodyless) {
    out.set(http::field::content_length, std::to_string(response.body.size()));
    if (request.method != "HEAD") {
      out.body() = std::move(response.body);
    }
  }
  out.keep_alive(keepAlive);
  beast::error_code ec;
  http::write(socket, out, ec);
  return !ec && keepAlive;
}

void HttpServer::Impl::serveConnection(tcp::socket& socket) {
  beast::flat_buffer buffer;
  std::string remote;
  beast::error_code ec;
  if (const tcp::endpoint peer = socket.remote_endpoint(ec); !ec) {
    remote = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options.bodyLimit);
    // The head first: a request whose body cannot be framed is refused
    // before any of it is read.
    http::read_header(socket, buffer, parser, ec);
    if (!ec && framingProblem(parser.get()) != nullptr) {
      ec = http::error::bad_transfer_encoding;
    } else if (!ec) {
      http::read(socket, buffer, parser, ec);
    }
    bool bodyCut = false;
    if (ec == http::error::body_limit) {
      bodyCut = true;
    } else if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
               ec == asio::error::eof || ec == asio::error::operation_aborted ||
               ec == asio::error::bad_descriptor || ec == asio::error::shut_down) {
      break;
    } else if (ec) {
      // A malformed request ends the connection with a plain 400.
      http::response<http::string_body> out{http::status::bad_request, 11};
      out.body() = "400 Bad Request";
      out.keep_alive(false);
      out.prepare_payload();
      http::write(socket, out, ec);
      break;
    }
    const auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.add(field.name_string(), field.value());
    }
    request.body = bodyCut ? std::string() : message.body();
    request.bodyCut = bodyCut;
    request.remoteAddress = remote;
    request.context = lifetime.first;
    if (isStopping()) {
      break;
    }
    // A cut body leaves unread bytes on the connection, so it cannot carry
    // another request.
    if (!answer(socket, request, message.keep_alive() && !bodyCut)) {
      break;
    }
  }
}

void HttpServer::Impl::runConnection(std::uint64_t id, tcp::socket socket) {
  const ScopeExit handBack([&] {
    MutexLock lock(mu);
    openSockets.erase(id);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    finished.push_back(id);
  });
  try {
    serveConnection(socket);
  } catch (...) {
    // What the parser or the writer throws (a header field beyond the
    // parser's size, memory running out) ends this connection, never the
    // process.
  }
}

bool HttpServer::Impl::startConnection(tcp::socket socket) {
  MutexLock lock(mu);
  if (stopping) {
    return true;  // the socket closes here; serve() sees the stop next
  }
  const std::uint64_t id = nextConnection++;
  openSockets[id] = socket.native_handle();
  const auto slot = threads.try_emplace(id).first;
  try {
    slot->second = std::thread(
        [this, id, s = std::move(socket)]() mutable { runConnection(id, std::move(s)); });
  } catch (const std::system_error&) {
    // The socket went down with the thread's arguments, which closed it.
    threads.erase(slot);
    openSockets.erase(id);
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
    for (const auto& [id, fd] : impl_->openSockets) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The requests' tokens run their callbacks (curl wake-ups) on this thread;
  // they may take locks of their own, so mu is released first.
  impl_->lifetime.second();
}

}  // namespace nbx
