// Cost of one record update (one changed field plus the whole-file write)
// against a plain write + fsync + rename of a file of the same size, for
// stores of 10, 100 and 1000 records with 2000 log lines each.
//
//   build/bench/record_store_bench [records...]
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "nbx/server.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  r.Status = std::string(nbx::kStatusDeploying);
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

long peakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10, 100, 1000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) {
      sizes.push_back(std::stoi(argv[i]));
    }
  }
  fmt::print("{:>8} {:>12} {:>12} {:>12} {:>8} {:>14}\n", "records", "file MB", "update ms",
             "raw ms", "ratio", "peak RSS MiB");
  for (const int count : sizes) {
    char pattern[] = "/tmp/nbx-bench-XXXXXX";
    const std::string directory = ::mkdtemp(pattern);
    auto server = nbx::NewServer("http://127.0.0.1:1", directory);
    if (!server) {
      fmt::print(stderr, "{}\n", server.error().text);
      return 1;
    }
    nbx::DeploymentState& s = (*server)->state();
    for (int i = 0; i < count; ++i) {
      s.insertRecordForTest(fullRecord(i));
    }
    const std::string target = fmt::format("{:024x}", 0);
    const int rounds = count >= 1000 ? 3 : count >= 100 ? 7 : 25;
    std::vector<double> updates;
    std::int64_t progress = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      s.updateRecord(target, [&](nbx::DeploymentRecord& r) { r.Progress = ++progress % 100; });
      updates.push_back(std::chrono::duration<double>(Clock::now() - start).count());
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
    fmt::print("{:>8} {:>12.1f} {:>12.1f} {:>12.1f} {:>8.2f} {:>14.1f}\n", count,
               static_cast<double>(bytes.size()) / 1e6, update * 1e3, raw * 1e3, update / raw,
               static_cast<double>(peakRssKiB()) / 1024);
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return 0;
}
