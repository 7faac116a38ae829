// Runs a fuzz harness over stored inputs, without libFuzzer: every file under
// the directories (recursively) and every file named on the command line,
// each once, in sorted order. Hidden files (".gitkeep") are skipped. The
// normal builds link it in place of libFuzzer, so CI replays the corpus and
// the inputs that once crashed with every compiler and sanitizer.
//
//   <name>_replay PATH...
//
// Prints how many inputs ran per path. Exits 0 when all ran, 2 when a path is
// missing or a file cannot be read; a failing input ends the process at once
// (an abort or a sanitizer report), naming the file first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

bool isHidden(const fs::path& file) { return file.filename().string().starts_with('.'); }

// The files to run for one argument, sorted; `ec` is set when the path does
// not exist or cannot be listed.
std::vector<fs::path> inputsOf(const fs::path& path, std::error_code& ec) {
  std::vector<fs::path> files;
  if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
    return files;
  }
  if (!fs::is_directory(path, ec)) {
    if (!ec) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return files;
  }
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !isHidden(it->path())) {
      files.push_back(it->path());
    }
  }
  std::ranges::sort(files);
  return files;
}

// Runs one file. The input sits in a buffer of exactly its size, as libFuzzer
// hands it over, so the address sanitizer sees any read past its end.
bool runFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return false;
  }
  const std::vector<char> content{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return false;
  }
  const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[content.size()]);
  std::copy(content.begin(), content.end(), data.get());
  std::fprintf(stderr, "replay: %s\n", file.c_str());
  LLVMFuzzerTestOneInput(data.get(), content.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    const std::vector<fs::path> files = inputsOf(argv[i], ec);
    if (ec) {
      std::fprintf(stderr, "replay: %s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
    for (const fs::path& file : files) {
      if (!runFile(file)) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return 2;
      }
    }
    std::printf("replay: %zu inputs from %s\n", files.size(), argv[i]);
    total += files.size();
  }
  std::printf("replay: %zu inputs ran\n", total);
  return 0;
}
