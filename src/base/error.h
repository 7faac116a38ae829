// Error values that travel up the call chain instead of exceptions. An Error
// carries the whole text of its chain, outermost context first, and a kind
// that callers branch on (cancellation, deadlines, and a peer that does not
// know what it was asked about). Plain values; copy freely.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nbx {

enum class ErrorKind {
  Other,
  Cancelled,
  DeadlineExceeded,
  NotFound,  // the peer does not know what it was asked about
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  // The peer could not answer this time (the exchange failed, or it said it
  // is busy or its gateway failed): the same call may well succeed later.
  bool transient = false;
  // The peer surely did not act on the request: it never reached the peer,
  // or the peer refused it untouched. Only then may a request that starts
  // work be sent a second time.
  bool unacted = false;
  // The status of the peer's failing answer; 0 when no answer came.
  int status = 0;

  bool isCancelled() const { return kind == ErrorKind::Cancelled; }
  bool isDeadlineExceeded() const { return kind == ErrorKind::DeadlineExceeded; }
  bool isNotFound() const { return kind == ErrorKind::NotFound; }
};

// The value of a call that can fail, or its error. Must be used: a caller
// that has nothing to do about an error says so with ignoreError().
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;

  // Drops the error on purpose, where nothing more can be done about it; the
  // call site says why.
  void ignoreError() const {}
};

// The texts of the two token errors, as every layer above reports them.
inline constexpr std::string_view kCancelledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";

inline Error cancelledError() { return {ErrorKind::Cancelled, std::string(kCancelledText)}; }
inline Error deadlineExceededError() {
  return {ErrorKind::DeadlineExceeded, std::string(kDeadlineExceededText)};
}

// A plain error with a formatted text.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return {ErrorKind::Other, fmt::format(format, std::forward<Args>(args)...)};
}

// Puts `context` in front of the cause ("context: cause"); the kind, whether
// it is transient or unacted, and the status are kept.
inline Error wrap(Error cause, std::string_view context) {
  cause.text = fmt::format("{}: {}", context, cause.text);
  return cause;
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace nbx
