#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "base/time.h"

namespace nbx {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Keeps the easy handle attached to the multi handle for one transfer.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    curl_multi_add_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }

 private:
  CURLM* multi_;
  CURL* easy_;
};

struct Transfer {
  HttpClientResponse response;
  std::optional<std::size_t> bodyLimit;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string& body = transfer->response.body;
  if (transfer->bodyLimit) {
    const std::size_t room = *transfer->bodyLimit - std::min(*transfer->bodyLimit, body.size());
    if (length > room) {
      body.append(data, room);
      transfer->response.bodyCut = true;
      return 0;  // aborts the transfer; the bytes read so far are the body
    }
  }
  body.append(data, length);
  return length;
}

// Keeps the status line and header fields of the last response ("HTTP/1.1 503 Service
// Unavailable" gives "503 Service Unavailable"); interim and redirect
// answers are replaced by the final one.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    transfer->response.statusLine = std::string(trimSpace(rest));
    transfer->response.headers = {};
    transfer->response.body.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.add(trimSpace(line.substr(0, colon)),
                                   trimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

// Go-style method word for error texts: "Get", "Post", "Delete".
std::string methodWord(std::string_view method) {
  std::string word = asciiLower(method);
  if (!word.empty()) {
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
  }
  return word;
}

// The peer could not be reached or dropped the exchange: a restarting or
// overloaded server. A bad URL, an unsupported scheme or a TLS refusal will
// fail the same way next time.
bool isPassingFailure(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The request never reached the peer: no address, no connection, or the
// request could not be written.
bool isUndelivered(CURLcode result) {
  return result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
         result == CURLE_SEND_ERROR;
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { initCurlOnce(); }

Result<HttpClientResponse> HttpClient::send(const Context& ctx,
                                            const HttpClientRequest& request) const {
  const auto transportError = [&](Error reason) {
    return fail(
        wrap(std::move(reason), fmt::format("{} \"{}\"", methodWord(request.method), request.url)));
  };
  // A failure of the exchange itself, not of the caller's token, that the
  // same request may well not meet again.
  const auto exchangeError = [&](Error reason) {
    reason.transient = true;
    return transportError(std::move(reason));
  };
  if (std::optional<Error> reason = ctx.err()) {
    return transportError(*std::move(reason));
  }

  // The transfer may take at most the smaller of the client's limit and the
  // time the token has left.
  auto limit = timeout_;
  bool limitedByToken = false;
  if (std::optional<Context::TimePoint> deadline = ctx.deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.clock().now());
    if (left < limit) {
      limit = std::max(left, std::chrono::milliseconds(1));
      limitedByToken = true;
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return exchangeError(errorf("cannot create an HTTP transfer"));
  }
  Transfer transfer{.response = {}, .bodyLimit = request.bodyLimit};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Without this curl waits for "100 Continue" before sending larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const auto& [name, value] : request.headers) {
    headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
  }

  CURL* h = easy.get();
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The URL goes out as given; "." and ".." segments are the server's to judge.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  CURLcode result = CURLE_OK;
  {
    Attachment attachment(multi.get(), h);
    std::atomic<bool> cancelled = false;
    CURLM* m = multi.get();
    // Destroyed before the handles: the registration waits for a running
    // callback, so no wakeup can reach a cleaned-up multi handle.
    const Context::Registration wakeOnCancel = ctx.onCancel([m, &cancelled] {
      cancelled = true;
      curl_multi_wakeup(m);
    });
    for (;;) {
      int running = 0;
      const CURLMcode performed = curl_multi_perform(m, &running);
      if (performed != CURLM_OK) {
        return exchangeError(errorf("{}", curl_multi_strerror(performed)));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          result = message->data.result;
        }
      }
      if (running == 0) {
        break;
      }
      if (cancelled) {
        return transportError(ctx.err().value_or(cancelledError()));
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }

  if (result == CURLE_WRITE_ERROR && transfer.response.bodyCut) {
    result = CURLE_OK;
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (limitedByToken) {
      return transportError(ctx.err().value_or(deadlineExceededError()));
    }
    Error late{ErrorKind::DeadlineExceeded,
               fmt::format(
                   "client time-out of {} exceeded",
                   formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_)))};
    long sent = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
    late.unacted = sent == 0;  // timed out before a byte of the request went out
    return exchangeError(std::move(late));
  }
  if (result != CURLE_OK) {
    Error failed = errorf("{}", detail[0] != '\0' ? detail : curl_easy_strerror(result));
    failed.unacted = isUndelivered(result);
    if (isPassingFailure(result)) {
      return exchangeError(std::move(failed));
    }
    return transportError(std::move(failed));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace nbx
