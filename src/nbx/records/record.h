// The deployment record: the service's whole memory of one deployment of the
// model on one pod for one user, with its step log. Plain values; records are
// changed only through transitions (transitions.h) that RecordStore
// applies, and everyone outside it works on clones (cloneDeploymentRecord).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "nbx/catalog/artifact_file.h"
#include "nbx/catalog/transfer_figures.h"
#include "nbx/records/deployment_status.h"
#include "nbx/records/host_work.h"
#include "nbx/records/service_health.h"
#include "nbx/records/stage.h"

namespace nbx {

inline constexpr std::string_view kModelVersion = "0.1.41";
inline constexpr std::size_t kMaxLogLines = 2000;

struct DeploymentLog {
  Time Timestamp;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("timestamp", &DeploymentLog::Timestamp),
                      json::field("message", &DeploymentLog::Message)};
  }
};

struct DeploymentRecord {
  std::string ID;
  std::string ModelName;
  std::string ModelVersion;
  std::string ModelID;
  std::string APIKey;
  std::string SerialNumber;
  std::string DeviceName;
  std::string DeviceModel;
  std::string Mode;
  std::int64_t MaxNumSeqs = 0;
  std::int64_t Concurrency = 0;
  std::int64_t ContextLength = 0;
  std::int64_t EstimatedMemoryBytes = 0;
  std::int64_t RemainingMemoryBytes = 0;
  std::uint64_t MemoryUsageBytes = 0;
  std::int64_t DiskUsageBytes = 0;
  std::int64_t ReclaimableBytes = 0;
  bool DiskUsageEstimated = false;
  std::int64_t MaxConcurrency = 0;
  std::string Image;
  DeploymentStatus Status = DeploymentStatus::None;
  std::string Stage;
  std::string Message;
  Time StartedAt;
  Time FinishedAt;
  double ElapsedSeconds = 0;
  std::int64_t Progress = 0;
  std::int64_t PhaseProgress = 0;
  TransferFigures Transfer;
  std::int64_t TotalFiles = 0;
  std::int64_t CompletedFiles = 0;
  std::string CurrentFile;
  std::int64_t CurrentFileIndex = 0;
  std::vector<ArtifactFileProgress> Files;
  std::string APIURL;
  bool Accessible = false;
  // The watch's verdict on a succeeded record's model, the time of its last
  // probe, and since when the model has not answered (while unhealthy or
  // unreachable).
  ServiceVerdict ServiceHealth = ServiceVerdict::None;
  std::optional<Time> ServiceCheckedAt;
  std::optional<Time> ServiceUnhealthySince;
  std::string Error;
  std::string PiAgentConfigPath;
  bool PiAgentConfigReady = false;
  std::vector<DeploymentLog> Logs;
  // Confirmations of the creating request: which conflicting services the
  // user agreed to stop. Stored in the record file, never in answers.
  bool StopExisting = false;
  bool StopProtected = false;
  std::vector<std::string> ProtectedProcessIDs;
  // The host work the record's run follows; stored in the record file as
  // "hostJob", never in answers.
  std::optional<HostWork> HostJob;
  // Host work an action is ending, written before the host is asked; stored
  // in the record file as "release", never in answers.
  std::optional<HostRelease> Release;
  // When the watch restarted the model on its own, since the user last
  // started or stopped it; stored in the record file as "autoRestarts",
  // never in answers.
  std::vector<Time> AutoRestarts;
  // The owning identity; stored in the record file as "userId", never in answers.
  std::string UserID;
  // Log lines appended since the record was loaded or made, trimmed ones
  // included: how a change tells its new lines. Kept in memory only.
  std::uint64_t LogLinesAdded = 0;

  static constexpr auto jsonFields() {
    using R = DeploymentRecord;
    using json::Emit;
    using json::field;
    using json::flatten;
    return std::tuple{field("id", &R::ID),
                      field("modelName", &R::ModelName),
                      field("modelVersion", &R::ModelVersion),
                      field("modelId", &R::ModelID),
                      field("apiKey", &R::APIKey),
                      field("serialNumber", &R::SerialNumber),
                      field("deviceName", &R::DeviceName),
                      field("deviceModel", &R::DeviceModel),
                      field("mode", &R::Mode),
                      field("maxNumSeqs", &R::MaxNumSeqs),
                      field("concurrency", &R::Concurrency),
                      field("contextLength", &R::ContextLength),
                      field("estimatedMemoryBytes", &R::EstimatedMemoryBytes, Emit::OmitEmpty),
                      field("remainingMemoryBytes", &R::RemainingMemoryBytes, Emit::OmitEmpty),
                      field("memoryUsageBytes", &R::MemoryUsageBytes),
                      field("diskUsageBytes", &R::DiskUsageBytes),
                      field("reclaimableBytes", &R::ReclaimableBytes),
                      field("diskUsageEstimated", &R::DiskUsageEstimated, Emit::OmitEmpty),
                      field("maxConcurrency", &R::MaxConcurrency, Emit::OmitEmpty),
                      field("image", &R::Image),
                      field("status", &R::Status),
                      field("stage", &R::Stage),
                      field("message", &R::Message),
                      field("startedAt", &R::StartedAt),
                      field("finishedAt", &R::FinishedAt),
                      field("elapsedSeconds", &R::ElapsedSeconds),
                      field("progress", &R::Progress),
                      field("phaseProgress", &R::PhaseProgress),
                      flatten(&R::Transfer, Emit::OmitEmpty),
                      field("totalFiles", &R::TotalFiles, Emit::OmitEmpty),
                      field("completedFiles", &R::CompletedFiles, Emit::OmitEmpty),
                      field("currentFile", &R::CurrentFile, Emit::OmitEmpty),
                      field("currentFileIndex", &R::CurrentFileIndex, Emit::OmitEmpty),
                      field("files", &R::Files, Emit::OmitEmpty),
                      field("apiUrl", &R::APIURL, Emit::OmitEmpty),
                      field("accessible", &R::Accessible),
                      field("serviceHealth", &R::ServiceHealth, Emit::OmitEmpty),
                      field("serviceCheckedAt", &R::ServiceCheckedAt, Emit::OmitEmpty),
                      field("serviceUnhealthySince", &R::ServiceUnhealthySince, Emit::OmitEmpty),
                      field("error", &R::Error, Emit::OmitEmpty),
                      field("piAgentConfigPath", &R::PiAgentConfigPath, Emit::OmitEmpty),
                      field("piAgentConfigReady", &R::PiAgentConfigReady, Emit::OmitEmpty),
                      field("logs", &R::Logs, Emit::OmitEmpty)};
  }
};

// The element of the record file: every record member, then the owner, the
// confirmations, the followed host work, a pending release and the watch's
// own restarts. A file written before the last five were kept loads without
// them.
struct PersistedDeploymentRecord : DeploymentRecord {
  static constexpr auto jsonFields() {
    using R = DeploymentRecord;
    using json::Emit;
    using json::field;
    return std::tuple_cat(
        DeploymentRecord::jsonFields(),
        std::tuple{field("userId", &R::UserID, Emit::OmitEmpty),
                   field("stopExisting", &R::StopExisting, Emit::OmitEmpty),
                   field("stopProtected", &R::StopProtected, Emit::OmitEmpty),
                   field("protectedProcessIds", &R::ProtectedProcessIDs, Emit::OmitEmpty),
                   field("hostJob", &R::HostJob, Emit::OmitEmpty),
                   field("release", &R::Release, Emit::OmitEmpty),
                   field("autoRestarts", &R::AutoRestarts, Emit::OmitEmpty)});
  }
};

// A copy with Message, Error and every log line passed through the public
// text filter.
DeploymentRecord cloneDeploymentRecord(const DeploymentRecord& record);

// 12 bytes of the system's cryptographic random source as 24 lower-case hex
// digits; the source's error when it fails.
Result<std::string> randomID();

}  // namespace nbx
