// The simulator driven through its HTTP handler with a manual clock: no
// sockets, and time moves only when a test advances it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "routes.h"

namespace nbx::sim {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Exercises the simulator end to end as a client would: download an archive, load it on the pod,
// deploy the service, then probe, stop or replace it. Sim joins a host and its handler to one
// adjustable clock, and prepareImage puts the image in place that a deploy looks for. A deploy
// request blocks until its start has ended, so it runs on a second thread while the test's own
// thread moves the clock. waitForDeploy has to come between the two, and the join before the
// answer is read.
constexpr std::string_view kUser = "demo";
// The slash must stay encoded as %2F, or it would split the serial number into two path segments.
constexpr std::string_view kSerialPath = "R5K%2F0001%20%CE%B2";  // "R5K/0001 β"
constexpr std::string_view kImage = "registry.example/tavu/tavu52-brisk-origin:runtime";
// Beyond the 32-bit range, so sizes and byte counts have to be read from the JSON as 64-bit
// integers.
constexpr std::int64_t kArchiveSize = 136'913'408'000;

// A simulator whose clock the test moves by hand.
class Sim {
 public:
  explicit Sim(SimOptions options = {}) : options_(std::move(options)) {
    SimConfig config;
    PodConfig pod{.serialNumber = "R5K/0001 β", .name = "测试舱", .model = "R5000"};
    // A second service that no test deploys or stops, so a test can check that it is left alone.
    pod.services["tavu3tts"] = {.memoryUsage = 6 * kGiB};
    config.pods.push_back(pod);
    // The clock callback captures this and reads nanos_, so a Sim has to stay where it was built.
    host_ = std::make_unique<Host>(
        std::move(config), options_, Pace{},
        [this] { return Clock::time_point(std::chrono::nanoseconds(nanos_.load())); }, 1.8e9);
    handler_ = makeBridgeHandler(*host_, options_, nullptr);
  }

  void advance(double realSeconds) { nanos_ += static_cast<std::int64_t>(realSeconds * 1e9); }
  // Converts with the same default Pace the host was given; a host with another pace would drift
  // away from the times the tests expect.
  void advanceSimulated(SimSeconds seconds) { advance(Pace{}.realSeconds(seconds)); }

  // One request; returns the status and the parsed body.
  std::pair<int, json> call(std::string method, std::string target, std::string body = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = "/model-host/v1" + target;
    // The target keeps its query as well: "/services/progress?serviceId=x" leaves rawQuery as
    // "serviceId=x".
    if (const std::size_t q = request.target.find('?'); q != std::string::npos) {
      request.rawQuery = request.target.substr(q + 1);
    }
    request.headers.set("X-NB-User-ID", kUser);
    request.body = std::move(body);
    HttpResponse response;
    handler_(request, response);
    // Parsing throws on a body that is not JSON, so error answers have to be JSON too.
    return {response.status, json::parse(response.body)};
  }

  std::string pod(std::string_view rest) const {
    return "/devices/" + std::string(kSerialPath) + std::string(rest);
  }

 private:
  SimOptions options_;
  // Atomic because a deploy on another thread reads the clock while the test advances it. Declared
  // before host_, so it outlives the host whose clock callback reads it.
  std::atomic<std::int64_t> nanos_{1'000'000'000};
  std::unique_ptr<Host> host_;
  HttpHandler handler_;
};

// prepareImage repeats this path, file name and checksum in its load request; if they differ, the
// load finds no matching archive and answers 409.
std::string prepareBody() {
  return json{{"namespace", "app/models"},
              {"storagePath", "AI 模型/R5000 Tavu 5.2 Brisk"},
              {"artifacts",
               {{"runtime-image", json::array({{{"name", "archive.tar"},
                                                {"size", kArchiveSize},
                                                {"sha256", "ab12"},
                                                {"url", "https://cdn.example/archive"}}})}}},
              {"verifySha256", true}}
      .dump();
}

// The host takes the image from the first "image:" line and strips the quotes, which must leave
// exactly the name prepareImage loaded.
std::string deployBody() {
  return json{{"serviceId", "tavu52-brisk-origin"},
              {"compose", "services:\n  model:\n    image: \"" + std::string(kImage) + "\"\n"},
              {"forceRecreate", false},
              {"dirOverWrite", true}}
      .dump();
}

// Downloads the archive and loads it on the pod, checking each job's end.
void prepareImage(Sim& sim) {
  auto [status, job] = sim.call("POST", "/artifacts/prepare", prepareBody());
  ASSERT_EQ(status, 202);
  // Real seconds, not simulated ones: after 30 the download is under way, and after 70 in all it
  // has finished.
  sim.advance(30);
  auto [midStatus, mid] = sim.call("GET", "/artifacts/prepare/" + job["jobId"].get<std::string>());
  ASSERT_EQ(midStatus, 200);
  EXPECT_EQ(mid["phase"], "downloading");
  EXPECT_GT(mid["currentBytes"].get<std::int64_t>(), 0);
  EXPECT_LT(mid["currentBytes"].get<std::int64_t>(), kArchiveSize);
  sim.advance(40);
  auto [doneStatus, done] =
      sim.call("GET", "/artifacts/prepare/" + job["jobId"].get<std::string>());
  ASSERT_EQ(done["status"], "succeeded") << done.dump();

  const json load = {{"storagePath", "AI 模型/R5000 Tavu 5.2 Brisk"},
                     {"image", kImage},
                     {"imageId", "sha256:ABC"},
                     {"name", "archive.tar"},
                     {"size", kArchiveSize},
                     {"sha256", "ab12"},
                     {"async", true}};
  // The load must be asynchronous. A synchronous one would wait for a clock that this same thread
  // has yet to move, and would not return.
  auto [loadStatus, loadJob] = sim.call("POST", sim.pod("/images/load"), load.dump());
  ASSERT_EQ(loadStatus, 202) << loadJob.dump();
  sim.advance(40);
  auto [pollStatus, loaded] =
      sim.call("GET", sim.pod("/images/load/" + loadJob["jobId"].get<std::string>()));
  ASSERT_TRUE(loaded["loaded"].get<bool>()) << loaded.dump();
  auto [imageStatus, image] =
      sim.call("POST", sim.pod("/images/status"), json{{"image", kImage}}.dump());
  EXPECT_TRUE(image["ready"].get<bool>());
  // The id comes back with the letter case it was loaded with, although comparisons ignore case.
  EXPECT_EQ(image["imageId"], "sha256:ABC");
}

// Waits until the deploy request running on another thread has registered
// its start; the clock must not move before, or the start would begin late.
// The new start shows "pulling" until the clock moves, whatever an earlier
// deploy of the service left in the record.
void waitForDeploy(Sim& sim) {
  // Polls in real time, for about five seconds at the least, while the simulated clock stands
  // still.
  for (int i = 0; i < 5000; ++i) {
    auto [status, progress] =
        sim.call("GET", sim.pod("/services/progress?serviceId=tavu52-brisk-origin"));
    // Until the deploy has registered, a first start answers 404 and a repeated one still shows
    // the earlier run's stage.
    if (status == 200 && progress["stage"] == "pulling") {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the deploy request never registered";
}

TEST(HostSimTest, DeploymentPassesEveryStartupStageAndTurnsHealthy) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(prepareImage(sim));

  int deployStatus = 0;
  // deployStatus is written on the other thread and read after the join, so it needs no lock of
  // its own.
  std::thread deploy(
      [&] { deployStatus = sim.call("POST", sim.pod("/services/deploy"), deployBody()).first; });
  waitForDeploy(sim);
  std::vector<std::string> stages;
  // Samples the stage every 0.1 real seconds, up to 100 seconds in all, and notes it when it
  // differs from the last one. The first sample precedes any advance, so "pulling" is caught; a
  // stage shorter than one step could be missed.
  for (int step = 0; step < 1000; ++step) {
    auto [status, progress] =
        sim.call("GET", sim.pod("/services/progress?serviceId=tavu52-brisk-origin"));
    if (status == 200) {
      const std::string stage = progress["stage"];
      if (stages.empty() || stages.back() != stage) {
        stages.push_back(stage);
      }
      if (stage == "completed") {
        EXPECT_GE(progress["finishedAt"].get<std::int64_t>(),
                  progress["startedAt"].get<std::int64_t>());
        break;
      }
    }
    sim.advance(0.1);
  }
  // The waiting deploy looks at the clock again within about 100 ms of real time, so it returns
  // without a further advance.
  deploy.join();
  EXPECT_EQ(deployStatus, 200);
  EXPECT_EQ(stages,
            (std::vector<std::string>{"pulling", "starting", "loading_weights", "initializing_kv",
                                      "compiling_kernels", "health_check", "completed"}));

  // Port and path both matter: another port reads as a refused connection, and another path on
  // this port as a 404 once the model answers.
  auto [healthStatus, health] =
      sim.call("POST", sim.pod("/services/health"), R"({"port":8005,"path":"/v1/models"})");
  ASSERT_EQ(healthStatus, 200);
  EXPECT_TRUE(health["healthy"].get<bool>());
  // The body is a string that holds the model's own JSON, hence the second parse.
  EXPECT_FALSE(json::parse(health["body"].get<std::string>())["data"].empty());
  auto [psStatus, processes] = sim.call("GET", sim.pod("/process/status"));
  EXPECT_TRUE(processes["services"].contains("tavu52-brisk-origin"));
}

TEST(HostSimTest, StoppingTheServiceEndsItsStartAndSparesOtherServices) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(prepareImage(sim));
  std::pair<int, json> answer;
  std::thread deploy([&] { answer = sim.call("POST", sim.pod("/services/deploy"), deployBody()); });
  waitForDeploy(sim);
  sim.advance(5);  // into the weight loading
  auto [stopStatus, stopped] =
      sim.call("POST", sim.pod("/process/stop"), R"({"packageIds":["tavu52-brisk-origin"]})");
  // The clock does not move after the stop, so the join returns only if the stop itself ended the
  // start.
  deploy.join();
  EXPECT_EQ(stopStatus, 200);
  EXPECT_EQ(answer.first, 500);
  EXPECT_FALSE(answer.second["detail"].get<std::string>().empty());
  auto [progressStatus, progress] =
      sim.call("GET", sim.pod("/services/progress?serviceId=tavu52-brisk-origin"));
  // A stopped run stays on record, so progress still answers with its last stage. deleteService,
  // by contrast, erases the run.
  EXPECT_EQ(progress["stage"], "canceled");
  EXPECT_GT(progress["finishedAt"].get<std::int64_t>(), 0);
  auto [psStatus, processes] = sim.call("GET", sim.pod("/process/status"));
  EXPECT_FALSE(processes["services"].contains("tavu52-brisk-origin"));
  EXPECT_TRUE(processes["services"].contains("tavu3tts"));
}

// Simulated seconds from a deploy request to the healthy model.
SimSeconds startupSeconds() {
  // The stages run one after another, so their sum is the moment the model turns healthy. The
  // value is in simulated seconds and belongs with advanceSimulated.
  const Pace pace;
  return pace.pullingSeconds + pace.startingSeconds + pace.loadingWeightsSeconds +
         pace.initializingKvSeconds + pace.compilingKernelsSeconds + pace.healthCheckSeconds;
}

// Deploys the model service and moves the clock just past the moment it
// became healthy.
void deployUntilHealthy(Sim& sim) {
  std::pair<int, json> answer;
  std::thread deploy([&] { answer = sim.call("POST", sim.pod("/services/deploy"), deployBody()); });
  waitForDeploy(sim);
  // One jump is enough, because the state is computed from the elapsed time and not stepped
  // through. The extra 0.01 s puts the clock past the end of the last stage.
  sim.advanceSimulated(startupSeconds() + 0.01);
  deploy.join();
  ASSERT_EQ(answer.first, 200) << answer.second.dump();
}

// The model service as the host reports it at one moment.
struct ServiceView {
  std::string state;  // of the container, from the deploy progress
  std::string health;
  std::string probe;  // "healthy", "503", "refused" or "timeout"
  bool listed = false;  // among the pod's processes

  // EXPECT_EQ compares all four fields at once with this, and prints both views through the
  // operator below when they differ.
  bool operator==(const ServiceView&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ServiceView& v) {
    return out << "{state " << v.state << ", health " << v.health << ", probe " << v.probe
               << ", listed " << v.listed << "}";
  }
};

// Combines deploy progress, health probe and process list into one view. Nothing advances the
// clock between the three calls, so they describe the same moment.
ServiceView observe(Sim& sim) {
  ServiceView view;
  auto [progressStatus, progress] =
      sim.call("GET", sim.pod("/services/progress?serviceId=tavu52-brisk-origin"));
  EXPECT_EQ(progressStatus, 200) << progress.dump();
  // The deploy itself succeeded, whatever became of the model since.
  EXPECT_EQ(progress["stage"], "completed") << progress.dump();
  EXPECT_EQ(progress["status"], "complete") << progress.dump();
  EXPECT_FALSE(progress.contains("error")) << progress.dump();
  // A missing field reads as an empty string, which is what the expected views hold for the health
  // of a container that is not running.
  view.state = progress.value("state", "");
  view.health = progress.value("health", "");

  auto [healthStatus, health] =
      sim.call("POST", sim.pod("/services/health"), R"({"port":8005,"path":"/v1/models"})");
  EXPECT_EQ(healthStatus, 200) << health.dump();
  const std::string error = health.value("error", "");
  if (health.value("healthy", false)) {
    view.probe = "healthy";
  } else if (health.value("statusCode", 0) == 503) {
    view.probe = "503";
  } else if (error.find("connection refused") != std::string::npos) {
    view.probe = "refused";
  } else if (error.find("deadline exceeded") != std::string::npos) {
    view.probe = "timeout";
  } else {
    // An answer of no known kind is kept whole, so the failed comparison shows what came back.
    view.probe = health.dump();
  }

  auto [psStatus, processes] = sim.call("GET", sim.pod("/process/status"));
  view.listed = processes["services"].contains("tavu52-brisk-origin");
  return view;
}

TEST(HostSimTest, ServiceFaultStrikesTheHealthyModel) {
  const Pace pace;
  const SimSeconds reload = startupSeconds() - pace.pullingSeconds;  // a restart pulls nothing
  const SimSeconds healthCheck = pace.healthCheckSeconds;
  // With a crash 100 s after each healthy moment, one cycle of healthy,
  // restarting and loading again takes this long.
  const SimSeconds cycle = 100 + pace.restartingSeconds + reload;
  const ServiceView healthy{"running", "healthy", "healthy", true};
  const ServiceView restarting{"restarting", "", "refused", false};
  // Already listed among the processes but still refused, as the port opens with the health check
  // stage.
  const ServiceView loading{"running", "starting", "refused", true};
  const ServiceView warmingUp{"running", "starting", "503", true};
  // The container keeps running and stays listed; only the health and the probe give the hang
  // away.
  const ServiceView hung{"running", "unhealthy", "timeout", true};

  struct Check {
    // Times within a case must not decrease, since the test advances by the difference from the
    // previous check.
    SimSeconds at;  // since the model first became healthy
    ServiceView want;
  };
  struct Case {
    std::string_view name;
    ServiceFault fault;
    std::vector<Check> checks;
  };
  // Times follow from the cycle: the crash comes at 100, the restart ends at 100 +
  // restartingSeconds, and the model is healthy again at cycle. The health check is the last stage
  // before that, so cycle - healthCheck / 2 falls in its middle. A second crash would come at
  // cycle + 100, which is why cycle + 110 tells one crash from a loop.
  const Case cases[] = {
      {"crash once",
       {.kind = ServiceFaultKind::Crash, .after = 100},
       {{50, healthy},
        {110, restarting},
        {100 + pace.restartingSeconds + 10, loading},
        {cycle - healthCheck / 2, warmingUp},
        {cycle + 50, healthy},
        {cycle + 110, healthy},  // no second crash
        {20 * cycle, healthy}}},
      {"crash loop",
       {.kind = ServiceFaultKind::Crash, .after = 100, .times = 1'000'000},
       {{50, healthy},
        {110, restarting},
        {cycle - healthCheck / 2, warmingUp},
        {cycle + 50, healthy},
        {cycle + 110, restarting},
        {2 * cycle + 130, loading},
        {500 * cycle + 110, restarting}}},
      {"hang",
       {.kind = ServiceFaultKind::Hang, .after = 100},
       {{50, healthy}, {110, hung}, {cycle, hung}, {100 * cycle, hung}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh simulator for each case, because the strikes a service has taken are kept with the
    // pod and would carry over.
    Sim sim(SimOptions{.serviceFault = c.fault});
    ASSERT_NO_FATAL_FAILURE(prepareImage(sim));
    ASSERT_NO_FATAL_FAILURE(deployUntilHealthy(sim));
    SimSeconds now = 0;
    for (const Check& check : c.checks) {
      SCOPED_TRACE(testing::Message() << "at " << check.at << " s");
      sim.advanceSimulated(check.at - now);
      now = check.at;
      EXPECT_EQ(observe(sim), check.want);
    }
  }
}

// Follows the strike count through a stop and two replacements. The first deploy hangs once. The
// second finds 1 strike used of 2, so it gets the fault with one strike left. The third finds 2
// used and starts without a fault.
TEST(HostSimTest, HungModelStaysHungUntilStoppedOrReplacedAndEachDeployCounts) {
  // Two deploys of the service hang; the third one is left alone.
  Sim sim(SimOptions{.serviceFault = ServiceFault{.kind = ServiceFaultKind::Hang, .after = 100,
                                                  .times = 2}});
  ASSERT_NO_FATAL_FAILURE(prepareImage(sim));
  ASSERT_NO_FATAL_FAILURE(deployUntilHealthy(sim));
  sim.advanceSimulated(110);
  EXPECT_EQ(observe(sim), (ServiceView{"running", "unhealthy", "timeout", true}));

  auto [stopStatus, stopped] =
      sim.call("POST", sim.pod("/process/stop"), R"({"packageIds":["tavu52-brisk-origin"]})");
  ASSERT_EQ(stopStatus, 200) << stopped.dump();
  sim.advanceSimulated(10);
  // Stopping after a successful start leaves the stage at "completed", which observe checks; the
  // container state is what changes.
  EXPECT_EQ(observe(sim), (ServiceView{"exited", "", "refused", false}));

  // The next deploy hangs again, and replacing it by yet another deploy ends that.
  ASSERT_NO_FATAL_FAILURE(deployUntilHealthy(sim));
  sim.advanceSimulated(110);
  EXPECT_EQ(observe(sim), (ServiceView{"running", "unhealthy", "timeout", true}));
  ASSERT_NO_FATAL_FAILURE(deployUntilHealthy(sim));
  // The steps add up, so the model is checked 110 and then 10,110 simulated seconds after it
  // became healthy, well past the 100 at which the fault would strike.
  for (const SimSeconds step : {110.0, 10'000.0}) {
    sim.advanceSimulated(step);
    EXPECT_EQ(observe(sim), (ServiceView{"running", "healthy", "healthy", true}));
  }
}

TEST(HostSimTest, FullDiskFailsTheDownloadUntilCleanupAndTheNextJobResumes) {
  Sim sim(SimOptions{.downloadDiskFull = true});
  auto [status, job] = sim.call("POST", "/artifacts/prepare", prepareBody());
  // Long enough for the job to reach its failure point, which lies at 62 percent of the archive,
  // or 84,886,312,960 bytes, as nothing was on the drive before.
  sim.advance(120);
  auto [failedStatus, failed] =
      sim.call("GET", "/artifacts/prepare/" + job["jobId"].get<std::string>());
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_NE(failed["error"].get<std::string>().find("No space left on device"), std::string::npos);
  EXPECT_NE(failed["aria2Log"].get<std::string>().find("errorCode=9"), std::string::npos);
  const std::int64_t kept = failed["currentBytes"];

  // Has to come before the next prepare: while the drive counts as full, a new job with bytes
  // missing is given a failure point of its own.
  auto [cleanupStatus, cleanup] = sim.call("POST", sim.pod("/images/cleanup"));
  ASSERT_EQ(cleanupStatus, 200);
  auto [againStatus, again] = sim.call("POST", "/artifacts/prepare", prepareBody());
  // The clock has not moved since the job began, so these bytes can only be the ones found on the
  // drive.
  EXPECT_EQ(again["currentBytes"], kept);  // resumed, not restarted
  sim.advance(120);
  auto [doneStatus, done] =
      sim.call("GET", "/artifacts/prepare/" + again["jobId"].get<std::string>());
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
}

}  // namespace
}  // namespace nbx::sim
