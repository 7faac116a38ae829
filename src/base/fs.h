// File-system helpers: directory creation and files replaced in one step.
// Error texts name the operation and the path ("mkdir /x: permission denied").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace nbx {

// Owns one file descriptor and closes it when it goes. One owner; moves only.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes the descriptor now; close's errno on failure, 0 otherwise (also
  // when nothing is owned). The descriptor is given up either way.
  int close();

 private:
  int fd_ = -1;
};

// The system's text for an errno code, starting in lower case.
std::string errnoText(int code);
// "op path: reason" for an errno code.
Error systemError(std::string_view op, std::string_view path, int code);

// Creates `path` and every missing parent with `mode`; an existing directory
// is success.
Result<void> makeDirs(const std::string& path, mode_t mode);

// Reads a whole file. A missing file is an error whose `missing()` is true.
struct FileReadError {
  Error error;
  bool missing = false;
};
std::expected<std::string, FileReadError> readFile(const std::string& path);

// Writes a file that replaces its target in one step: a temporary file in the
// target's folder is written, flushed to stable storage, closed and renamed
// over the target, and the folder is flushed so the rename survives a crash.
// Until commit() succeeds the destructor removes the temporary file, so no
// failure path leaves it behind. The disk writes start every MiB or so while
// the file is written, so sync() has little left to wait for. Not
// thread-safe; one owner.
class AtomicFileWriter {
 public:
  // Creates the temporary file in `directory`. `tempName` is used as it is
  // (replacing any file of that name) or, when it holds a '*', with the '*'
  // replaced by a random part and the file newly created.
  static Result<AtomicFileWriter> create(std::string directory, std::string_view tempName);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Result<void> setMode(mode_t mode);
  Result<void> write(std::string_view data);
  // fsync of the temporary file.
  Result<void> sync();
  Result<void> close();
  // Closes the file if open, renames it to `targetName` in the same folder and
  // flushes the folder. On failure the temporary file is removed.
  Result<void> commit(std::string_view targetName);

  const std::string& tempPath() const { return tempPath_; }

 private:
  AtomicFileWriter(std::string directory, std::string tempPath, ScopedFd fd);

  std::string directory_;
  std::string tempPath_;
  ScopedFd fd_;
  off_t written_ = 0;         // bytes written so far
  off_t writebackStart_ = 0;  // the first byte whose disk write has not been started
  bool committed_ = false;
};

// Buffered writes into an AtomicFileWriter's temporary file, for text made
// piece by piece. A write never fails on the spot: the first error is kept,
// later writes are dropped, and finish() reports it. Pieces at least as
// large as the buffer go to the file without a copy. Bytes not passed on by
// finish() are dropped with the writer. Not thread-safe; one owner, and the
// file must outlive it.
class FileWriter {
 public:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  explicit FileWriter(AtomicFileWriter& file) : file_(file) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void write(std::string_view data);
  // Writes what is buffered; the first error of any write.
  Result<void> finish();

 private:
  void writeThrough(std::string_view data);

  AtomicFileWriter& file_;
  std::string buffer_;
  Result<void> status_;
};

// The whole sequence for one file: temporary file `tempName` in the folder
// of `path`, mode `mode`, the content from `produce`, sync, close, rename,
// folder sync. Returns the error of `produce` as it is, else the first error
// of its writes or of the steps after; on any error the target is untouched
// and the temporary file removed.
Result<void> writeFileAtomically(const std::string& path, std::string_view tempName,
                                 const std::function<Result<void>(FileWriter&)>& produce,
                                 mode_t mode);
// The same for content that is at hand as one buffer.
Result<void> writeFileAtomically(const std::string& path, std::string_view tempName,
                                 std::string_view data, mode_t mode);

}  // namespace nbx
