/*
 * Implements descriptor ownership, directory creation, whole-file reads and file replacement on
 * POSIX calls, turning errno codes into errors that name the operation and path.
 * writeFileAtomically ties the writing parts together: the producer's text passes through
 * FileWriter's buffer into AtomicFileWriter's temporary file, which is then synced, closed and
 * renamed over the target. The order matters, since a sync before finish() would miss buffered
 * bytes, and a rename before the sync could expose a file whose content is not yet on disk.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace nbx {

namespace {

// How much a temporary file gathers before its disk writes are started.
constexpr off_t kWritebackStepBytes = 1 << 20;

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

// Ten random decimal digits, the part that makes a temporary name unique.
std::string randomDigits() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) {
    value = static_cast<std::uint64_t>(::getpid()) * 2654435761u ^
            static_cast<std::uint64_t>(::time(nullptr));
  }
  return fmt::format("{:010}", value % 10'000'000'000u);
}

// Syncing a file does not by itself make its name durable; the name lives in the folder, which
// needs an fsync of its own after a rename.
Result<void> syncDirectory(const std::string& directory) {
  const ScopedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return fail(systemError("open", directory, errno));
  }
  if (::fsync(fd.get()) != 0) {
    return fail(systemError("sync", directory, errno));
  }
  return {};
}

}  // namespace

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ScopedFd::~ScopedFd() { close(); }

int ScopedFd::close() {
  if (fd_ < 0) {
    return 0;
  }
  // The member becomes -1 before the result is known, so a failed close is not repeated: Linux may
  // already have reused the number for another file.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

std::string errnoText(int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');  // "permission denied"
  }
  return reason;
}

Error systemError(std::string_view op, std::string_view path, int code) {
  return errorf("{} {}: {}", op, path, errnoText(code));
}

// Works upward to a folder that exists, then creates the missing ones on the way back. For "a/b/c"
// with nothing there it makes a, a/b and a/b/c; the recursion ends at the empty parent of "a", or
// at "/", which is its own parent.
Result<void> makeDirs(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return {};
    }
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Result<void> r = makeDirs(parent, mode); !r) {
      return r;
    }
  }
  // EEXIST passes because another process may have made the folder since the stat above, and
  // because "a/b/" has "a/b" as its parent, which the recursion has just created.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(systemError("mkdir", path, errno));
  }
  return {};
}

std::expected<std::string, FileReadError> readFile(const std::string& path) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved first, since building the error text may change errno before the ENOENT comparison.
    const int code = errno;
    return std::unexpected(FileReadError{systemError("open", path, code), code == ENOENT});
  }
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(FileReadError{systemError("read", path, errno), false});
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

AtomicFileWriter::AtomicFileWriter(std::string directory, std::string tempPath, ScopedFd fd)
    : directory_(std::move(directory)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {}

// The source is marked committed so that its destructor does not unlink the file the new object
// now owns.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : directory_(std::move(other.directory_)),
      tempPath_(std::move(other.tempPath_)),
      fd_(std::move(other.fd_)),
      written_(other.written_),
      writebackStart_(other.writebackStart_),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFileWriter::~AtomicFileWriter() {
  fd_.close();
  if (!committed_) {
    ::unlink(tempPath_.c_str());
  }
}

Result<AtomicFileWriter> AtomicFileWriter::create(std::string directory,
                                                  std::string_view tempName) {
  const std::size_t star = tempName.find('*');
  if (star == std::string_view::npos) {
    std::string path = joinPath(directory, tempName);
    // The 0600 applies only if the file is created here; an existing one keeps its mode until
    // setMode().
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      return fail(systemError("open", path, errno));
    }
    return AtomicFileWriter(std::move(directory), std::move(path), std::move(fd));
  }
  for (int attempt = 0;; ++attempt) {
    std::string name(tempName.substr(0, star));
    name += randomDigits();
    name += tempName.substr(star + 1);
    std::string path = joinPath(directory, name);
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      return AtomicFileWriter(std::move(directory), std::move(path), std::move(fd));
    }
    // Only a name clash is worth a new draw. Attempts run from 0 to 100, so after 101 clashes the
    // EEXIST error is returned.
    if (errno != EEXIST || attempt >= 100) {
      return fail(systemError("open", path, errno));
    }
  }
}

Result<void> AtomicFileWriter::setMode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) {
    return fail(systemError("chmod", tempPath_, errno));
  }
  return {};
}

Result<void> AtomicFileWriter::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(systemError("write", tempPath_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    written_ += n;
  }
  if (written_ - writebackStart_ >= kWritebackStepBytes) {
    // Starts the disk writes of what has gathered in the page cache without
    // waiting for them, so they run while the caller makes the next part and
    // sync() finds little left to do. Failures are left to sync(): it is what
    // makes the file durable, and it reports them.
    static_cast<void>(::sync_file_range(fd_.get(), writebackStart_, written_ - writebackStart_,
                                        SYNC_FILE_RANGE_WRITE));
    writebackStart_ = written_;
  }
  return {};
}

Result<void> AtomicFileWriter::sync() {
  if (::fsync(fd_.get()) != 0) {
    return fail(systemError("sync", tempPath_, errno));
  }
  return {};
}

Result<void> AtomicFileWriter::close() {
  if (const int code = fd_.close(); code != 0) {
    return fail(systemError("close", tempPath_, code));
  }
  return {};
}

Result<void> AtomicFileWriter::commit(std::string_view targetName) {
  // A late write error can surface at close, so it is checked while the target is still the old
  // file.
  if (Result<void> r = close(); !r) {
    return r;
  }
  const std::string target = joinPath(directory_, targetName);
  if (::rename(tempPath_.c_str(), target.c_str()) != 0) {
    return fail(errorf("rename {} {}: {}", tempPath_, target, errnoText(errno)));
  }
  // The temporary name is gone once the rename succeeds, so the destructor must leave it alone
  // however the folder sync ends.
  committed_ = true;
  return syncDirectory(directory_);
}

void FileWriter::write(std::string_view data) {
  // With 65,000 bytes held, a 1,000-byte piece makes 66,000, over 65,536: the held bytes go out
  // first, to keep the order, and the piece starts the next batch. A sum of exactly 65,536 still
  // fits.
  if (buffer_.size() + data.size() > kBufferBytes) {
    writeThrough(buffer_);
    buffer_.clear();
    if (data.size() >= kBufferBytes) {
      writeThrough(data);
      return;
    }
  }
  buffer_.append(data);
}

Result<void> FileWriter::finish() {
  writeThrough(buffer_);
  buffer_.clear();
  return status_;
}

void FileWriter::writeThrough(std::string_view data) {
  if (status_ && !data.empty()) {
    status_ = file_.write(data);
  }
}

Result<void> writeFileAtomically(const std::string& path, std::string_view tempName,
                                 const std::function<Result<void>(FileWriter&)>& produce,
                                 mode_t mode) {
  const std::filesystem::path target(path);
  // A bare "x.json" has no parent part, and opening "" as a folder would fail, so the current
  // folder is named as ".".
  const std::string directory =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  Result<AtomicFileWriter> file = AtomicFileWriter::create(directory, tempName);
  if (!file) {
    return fail(std::move(file).error());
  }
  // From here the file's destructor removes the temporary file on every
  // way out that does not reach the rename.
  if (Result<void> r = file->setMode(mode); !r) {
    return r;
  }
  FileWriter out(*file);
  if (Result<void> r = produce(out); !r) {
    return r;
  }
  if (Result<void> r = out.finish(); !r) {
    return r;
  }
  if (Result<void> r = file->sync(); !r) {
    return r;
  }
  return file->commit(target.filename().string());
}

Result<void> writeFileAtomically(const std::string& path, std::string_view tempName,
                                 std::string_view data, mode_t mode) {
  // The lambda copies the view, not the bytes; that is enough because it runs before this call
  // returns.
  return writeFileAtomically(
      path, tempName,
      [data](FileWriter& out) -> Result<void> {
        out.write(data);
        return {};
      },
      mode);
}

}  // namespace nbx
