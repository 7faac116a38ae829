/*
 * Checks the file helpers against real temporary folders, by return values, by the target's
 * content and mode, and by listing what is left in the folder. The failure tests provoke real
 * errors: a file where a folder is needed, a lowered file-size limit, a folder in the target's
 * place. Where a test holds a writer itself, an inner scope ends it first, so the listing shows
 * what its destructor left.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace nbx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Lowers the largest file size this process may write, for a scope: a write
// past it fails with EFBIG (SIGXFSZ is ignored meanwhile), like a full disk.
class ScopedFileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit drops, as its default action would end the process. Only
  // the soft limit changes; with the hard limit left alone, the destructor may raise it again
  // without privileges. Both settings are process-wide, so other threads are affected as well.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  // Restores in reverse order, the limit first, so the signal is not armed again while the low
  // limit holds.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, and the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FsTest, MakeDirsCreatesParentsAndAcceptsExistingFolders) {
  TempDir tmp;
  const std::string deep = (tmp.path() / "a/b/c").string();
  ASSERT_TRUE(makeDirs(deep, 0755).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep, 0755).has_value());
  const std::string file = (tmp.path() / "file").string();
  ASSERT_TRUE(writeFileAtomically(file, "file.tmp", "x", 0600).has_value());
  // The recursion reaches the plain file and stops there, so the message names that file and not
  // the "/sub" below it.
  const Result<void> blocked = makeDirs(file + "/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text, "mkdir " + file + ": not a directory");
}

TEST(FsTest, AtomicWriteReplacesTheTargetWithModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string target = (tmp.path() / "deployments.json").string();
  ASSERT_TRUE(writeFileAtomically(target, "deployments.json.tmp", "old", 0600).has_value());
  ASSERT_TRUE(writeFileAtomically(target, "deployments.json.tmp", "new\n", 0600).has_value());
  EXPECT_EQ(readFile(target).value(), "new\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"deployments.json"});
}

// With a 65,536-byte buffer, "a" is held, then flushed when the 65,537 b's arrive and go straight
// to the file. "c" and the 65,535 d's fill the buffer exactly, without a flush; "ee" pushes them
// out, and finish() writes "ee" and the newline.
TEST(FsTest, StreamedWriteKeepsPiecesInOrderAroundItsBuffer) {
  TempDir tmp;
  const std::string target = (tmp.path() / "out").string();
  // Small pieces are gathered; a piece as large as the buffer passes it by,
  // after what was gathered before it.
  const std::vector<std::string> pieces = {"a",  std::string(FileWriter::kBufferBytes + 1, 'b'),
                                           "c",  std::string(FileWriter::kBufferBytes - 1, 'd'),
                                           "ee", "\n"};
  std::string want;
  for (const std::string& piece : pieces) {
    want += piece;
  }
  const Result<void> written = writeFileAtomically(
      target, "out.tmp",
      [&](FileWriter& out) -> Result<void> {
        for (const std::string& piece : pieces) {
          out.write(piece);
        }
        return {};
      },
      0600);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_TRUE(readFile(target).value() == want);  // a failure would print 128 KiB twice
}

TEST(FsTest, FailedStreamedWriteKeepsTheTargetAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<Result<void>(FileWriter&)> produce;
    std::string wantErrorEnd;
  };
  const std::string piece(4096, 'x');
  const std::vector<Case> cases = {
      {"the producer fails",
       [&](FileWriter& out) -> Result<void> {
         // 4,096 bytes fit the buffer, so the producer fails before any content has reached the
         // temporary file.
         out.write(piece);
         return fail(errorf("no more records"));
       },
       "no more records"},
      {"a write fails halfway",
       [&](FileWriter& out) -> Result<void> {
         // The buffer goes out in blocks of sixteen pieces, 65,536 bytes. Four blocks reach the
         // limit of 262,144, and the fifth, flushed when piece 81 arrives, fails; later pieces are
         // dropped and finish() returns the kept error.
         for (int i = 0; i < 256; ++i) {  // 1 MiB against a limit of 256 KiB
           out.write(piece);
         }
         return {};
       },
       ": file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string target = (tmp.path() / "deployments.json").string();
    ASSERT_TRUE(writeFileAtomically(target, "deployments.json.tmp", "old", 0600).has_value());
    Result<void> written;
    {
      // Ends before the checks, so they run under the normal limit.
      const ScopedFileSizeLimit limit(256 * 1024);
      written = writeFileAtomically(target, "deployments.json.tmp", c.produce, 0600);
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().text.ends_with(c.wantErrorEnd)) << written.error().text;
    EXPECT_EQ(readFile(target).value(), "old");
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"deployments.json"});
  }
}

TEST(FsTest, FailedCommitRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir tmp;
  // A non-empty folder in the target's place makes the rename fail.
  fs::create_directories(tmp.path() / "1-models.json" / "inside");
  {
    Result<AtomicFileWriter> writer =
        AtomicFileWriter::create(tmp.path().string(), ".models-*.json");
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(fs::path(writer->tempPath()).filename().string().starts_with(".models-"));
    ASSERT_TRUE(writer->write("{}").has_value());
    EXPECT_FALSE(writer->commit("1-models.json").has_value());
  }
  // The writer is already destroyed, so only the folder standing in the target's place may remain.
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"1-models.json"});
}

TEST(FsTest, AbandonedWriterRemovesItsTemporaryFile) {
  TempDir tmp;
  {
    // commit() is not called, so the destructor at the end of this scope has to remove x.tmp.
    Result<AtomicFileWriter> writer = AtomicFileWriter::create(tmp.path().string(), "x.tmp");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write("partial").has_value());
  }
  EXPECT_TRUE(namesIn(tmp.path()).empty());
  const auto missing = readFile((tmp.path() / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
}

}  // namespace
}  // namespace nbx
