#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_env.h"

namespace nbx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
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
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"1-models.json"});
}

TEST(FsTest, AbandonedWriterRemovesItsTemporaryFile) {
  TempDir tmp;
  {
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
