// Time of the deployments listing with records on 1, 2, 4 and 8 pods, against
// a stand-in bridge that answers every call after a fixed delay (50 ms, as a
// busy host app might). The listing asks each pod for its figures, so its
// time against the one-pod time shows whether the pods are asked side by
// side.
//
//   build/bench/listing_bench [delay-ms]
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "nbx/records/record_file.h"
#include "nbx/server.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Writes a record file with one succeeded record per pod, all of one user.
bool writeRecords(const std::string& directory, int pods) {
  // Sized up front and never grown, so the addresses collected in pointers stay valid until the
  // file is written.
  std::vector<nbx::DeploymentRecord> records(static_cast<std::size_t>(pods));
  std::vector<nbx::DeploymentRecord*> pointers;
  for (int i = 0; i < pods; ++i) {
    nbx::DeploymentRecord& r = records[static_cast<std::size_t>(i)];
    // The index as 24 zero-padded hex digits, so no two records share an ID.
    r.ID = fmt::format("{:024x}", i);
    r.UserID = "bench";
    r.SerialNumber = fmt::format("R5K-{:04}", i + 1);
    r.Status = nbx::DeploymentStatus::Succeeded;
    r.Stage = "ready";
    r.Progress = 100;
    r.StartedAt = nbx::Time::now();
    pointers.push_back(&r);
  }
  nbx::json::Writer w(2);
  nbx::writeRecordFile(w, pointers);
  return nbx::writeFileAtomically(directory + "/deployments.json", "deployments.json.tmp",
                                  w.take() + "\n", 0600)
      .has_value();
}

// Takes a copy, so sorting leaves the caller's samples in order. The nine samples of main give
// index 4, the fifth smallest; an empty vector has no median to return.
double medianMs(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int delayMs = 50;
  if (argc > 2 ||
      (argc == 2 &&
       std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), delayMs).ec != std::errc())) {
    std::fputs("usage: listing_bench [delay-ms]  (default: 50)\n", stderr);
    return 2;
  }
  auto bridge = nbx::HttpServer::listen(
      {.host = "127.0.0.1"}, [delayMs](const nbx::HttpRequest&, nbx::HttpResponse& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        response.body = "{}";
      });
  if (!bridge) {
    fmt::print(stderr, "{}\n", bridge.error().text);
    return 1;
  }
  // serve() gets its own thread because main goes on to time the listing while the bridge answers.
  std::thread serving([&] { (*bridge)->serve().ignoreError(); });
  // listen() was given only a host, so the port comes from the listening server.
  const std::string bridgeURL = fmt::format("http://127.0.0.1:{}", (*bridge)->port());

  fmt::print("bridge answers after {} ms\n{:>5} {:>12} {:>14}\n", delayMs, "pods", "listing ms",
             "vs one pod");
  double onePod = 0;
  for (const int pods : {1, 2, 4, 8}) {
    // mkdtemp writes the final name into this array, so it must be writable and start afresh for
    // each pod count.
    char pattern[] = "/tmp/nbx-listing-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    const std::string directory = pattern;
    std::unique_ptr<nbx::Server> server;
    if (!writeRecords(directory, pods)) {
      fmt::print(stderr, "writing the record file in {} failed\n", directory);
      return 1;
    }
    // The records must be on disk by now, since the service reads deployments.json at start-up.
    if (auto built = nbx::NewServer(bridgeURL, directory); built) {
      server = std::move(*built);
    } else {
      fmt::print(stderr, "{}\n", built.error().text);
      return 1;
    }
    // Calling the handler directly keeps a client connection to the service out of the measured
    // time.
    const nbx::HttpHandler handler = server->Handler();
    std::vector<double> samples;
    for (int round = 0; round < 9; ++round) {
      nbx::HttpRequest request{
          .method = "GET", .target = "/api/v1/deployments", .path = "/api/v1/deployments"};
      // The same user that writeRecords puts in each record.
      request.headers.add("X-NB-User-ID", "bench");
      nbx::HttpResponse response;
      const auto start = SteadyClock::now();
      handler(request, response);
      samples.push_back(
          std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
      if (response.status != 200) {
        fmt::print(stderr, "the listing answered {}: {}\n", response.status, response.body);
        return 1;
      }
    }
    const double listing = medianMs(samples);
    if (pods == 1) {
      // The list of sizes starts with 1, so this is set before any ratio is taken.
      onePod = listing;
    }
    // For example, 50 ms for one pod and 400 ms for eight prints 8.00x, as when pods are asked in
    // turn; a ratio near 1.00x means side by side.
    fmt::print("{:>5} {:>12.1f} {:>13.2f}x\n", pods, listing, listing / onePod);
    // The server goes before the directory it was given is deleted.
    server.reset();
    std::filesystem::remove_all(directory);
  }
  (*bridge)->shutdown();
  // The join waits for serve() to return, so shutdown() has to come first.
  serving.join();
  return 0;
}
