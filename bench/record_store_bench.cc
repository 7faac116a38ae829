// Cost of one record update against a plain write + fsync + rename of a file
// of the same size, and the memory the update takes, for stores of 10, 100
// and 1000 records with 2000 log lines each. Two kinds of update: a progress
// tick (a changed number, which rides on the next write when the file was
// written less than a second ago) and a new step (a changed message, logged
// and written at once). While the steps run, a reader of another record
// times how long it waits for the records' lock: the longest wait is what a
// written change holds it.
//
//   build/bench/record_store_bench [records...]
#include <fcntl.h>
#include <fmt/core.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "nbx/server.h"
#include "support/state_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: record_store_bench [records...]  (default: 10 100 1000)";

// A record as a long deployment leaves it: every field set, a full log.
nbx::DeploymentRecord fullRecord(int index) {
  nbx::DeploymentRecord r;
  r.ID = fmt::format("{:024x}", index);
  r.ModelName = "Tavu 5.2 Brisk";
  r.ModelVersion = "0.1.41";
  r.ModelID = "tavu-5.2-brisk";
  r.APIKey = "vexkin";
  r.SerialNumber = fmt::format("R5000-{:06}", index);
  r.DeviceName = "算力舱 " + std::to_string(index);
  r.Status = nbx::DeploymentStatus::Deploying;
  r.Stage = "downloading";
  r.Message = "正在下载运行镜像";
  r.StartedAt = nbx::Time::now();
  r.UserID = "user-" + std::to_string(index % 7);
  for (int line = 0; line < 2000; ++line) {
    r.Logs.push_back(
        {nbx::Time::now(),
         fmt::format("正在下载运行镜像 {}%: 12.3 GB / 127.5 GB, 85.2 MB/s", line % 100)});
  }
  return r;
}

// The record counts named on the command line, or the default sizes; nullopt
// when an argument is not a positive whole number.
std::optional<std::vector<int>> parseSizes(int argc, char** argv) {
  if (argc <= 1) {
    return std::vector<int>{10, 100, 1000};
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    int value = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    if (ec != std::errc() || end != arg.data() + arg.size() || value <= 0) {
      return std::nullopt;
    }
    sizes.push_back(value);
  }
  return sizes;
}

double medianSeconds(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// write + fsync + close + rename + folder fsync of `bytes`, as the store does.
void rawWrite(const std::string& directory, const std::string& bytes) {
  const std::string temp = directory + "/raw.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    done += static_cast<std::size_t>(::write(fd, bytes.data() + done, bytes.size() - done));
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), (directory + "/raw.json").c_str());
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dir);
  ::close(dir);
}

// One "Name:   1234 kB" figure of /proc/self/status, in bytes.
std::optional<double> statusBytes(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::strtod(line.c_str() + name.size() + 1, nullptr) * 1024;
    }
  }
  return std::nullopt;
}

// Sets the peak resident size (VmHWM) back to the current one, so the next
// reading covers only what runs after this; false where the kernel refuses.
bool resetPeakResidentSize() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return static_cast<bool>(clearRefs);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::vector<int>> sizes = parseSizes(argc, argv);
  if (!sizes) {
    fmt::print(stderr, "{}\n", kUsage);
    return 2;
  }
  fmt::print("{:>8} {:>10} {:>10} {:>10} {:>12} {:>10} {:>7} {:>10} {:>10}\n", "records", "file MB",
             "tick ms", "step ms", "lock wait ms", "raw ms", "ratio", "peak/file", "added/file");
  for (const int count : *sizes) {
    char pattern[] = "/tmp/nbx-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      fmt::print(stderr, "mkdtemp {}: {}\n", pattern, nbx::errnoText(errno));
      return 1;
    }
    const std::string directory = pattern;
    auto server = nbx::NewServer("http://127.0.0.1:1", directory);
    if (!server) {
      fmt::print(stderr, "{}\n", server.error().text);
      return 1;
    }
    nbx::RecordStore& s = (*server)->state();
    for (int i = 0; i < count; ++i) {
      nbx::testing::insertRecord(s, fullRecord(i));
    }
    // The baseline: the filled store and nothing else. Memory freed by an
    // earlier size goes back to the system first, so reusing it cannot hide
    // what the updates take.
    ::malloc_trim(0);
    const bool peakMeasured = resetPeakResidentSize();
    const std::optional<double> baseline = statusBytes("VmRSS");

    const std::string target = fmt::format("{:024x}", 0);
    const int rounds = count >= 1000 ? 3 : count >= 100 ? 7 : 25;
    std::vector<double> updates;
    std::int64_t progress = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      s.updateRecord(target, nbx::testing::recordEdit(
                                 [&](nbx::DeploymentRecord& r) { r.Progress = ++progress % 100; }));
      updates.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // Read before the file's bytes are loaded for the plain writes below.
    const std::optional<double> peak = statusBytes("VmHWM");

    std::vector<double> steps;
    double longestWait = 0;
    {
      std::atomic<bool> stepping = true;
      std::jthread reader([&] {
        const std::string other = fmt::format("{:024x}", count - 1);
        while (stepping) {
          const auto start = Clock::now();
          s.admitsHostWork(other);  // a shared hold of the records' lock
          longestWait =
              std::max(longestWait, std::chrono::duration<double>(Clock::now() - start).count());
        }
      });
      for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        s.updateRecord(target, nbx::testing::recordEdit([&](nbx::DeploymentRecord& r) {
          r.Message = fmt::format("正在下载运行镜像（第 {} 步）", round);
        }));
        steps.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
      stepping = false;
    }

    const std::string bytes = nbx::readFile(s.dataPath()).value_or("");
    std::vector<double> raws;
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      rawWrite(directory, bytes);
      raws.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double update = medianSeconds(updates);
    const double raw = medianSeconds(raws);
    const auto size = static_cast<double>(bytes.size());
    const bool memoryKnown = peakMeasured && peak && baseline && size > 0;
    const double step = medianSeconds(steps);
    fmt::print("{:>8} {:>10.1f} {:>10.1f} {:>10.1f} {:>12.1f} {:>10.1f} {:>7.2f} {:>10} {:>10}\n",
               count, size / 1e6, update * 1e3, step * 1e3, longestWait * 1e3, raw * 1e3, step / raw,
               memoryKnown ? fmt::format("{:.2f}", *peak / size) : "n/a",
               memoryKnown ? fmt::format("{:.3f}", (*peak - *baseline) / size) : "n/a");
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return 0;
}
