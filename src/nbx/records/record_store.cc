// The record store of Server: the records map mirrored into the record file.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "nbx/catalog/model.h"
#include "nbx/records/public_text.h"
#include "nbx/server.h"

namespace nbx {

namespace {

// The change key: a visible change of any of these is logged.
std::string changeKey(const DeploymentRecord& r) {
  std::string key = r.Status;
  for (const std::string* part : {&r.Stage, &r.Message, &r.Error}) {
    key += '\0';
    key += *part;
  }
  return key;
}

}  // namespace

Result<void> Server::load() {
  const auto content = readFile(dataPath);
  if (!content) {
    if (content.error().missing) {
      return {};
    }
    return fail(wrap(content.error().error, "read deployment records"));
  }
  Result<std::vector<PersistedDeploymentRecord>> stored =
      json::decode<std::vector<PersistedDeploymentRecord>>(*content, json::Members::Lenient,
                                                           json::Extent::WholeText);
  if (!stored) {
    return fail(wrap(std::move(stored).error(), "parse deployment records"));
  }
  std::unique_lock lock(mu);
  bool changed = false;
  for (PersistedDeploymentRecord& element : *stored) {
    DeploymentRecord& record = element;
    // Records always carry the current model identity.
    const auto setIdentity = [&](std::string& field, std::string_view value) {
      if (field != value) {
        field = value;
        changed = true;
      }
    };
    setIdentity(record.ModelName, kModelName);
    setIdentity(record.ModelVersion, kModelVersion);
    setIdentity(record.ModelID, kServedModelId);
    setIdentity(record.APIKey, modelAPIKey);
    // Stored log lines are always public text (appending filters them), which
    // lets writes skip filtering them again.
    for (DeploymentLog& line : record.Logs) {
      line.Message = publicServiceText(line.Message);
    }
    records.insert_or_assign(record.ID, std::move(record));
  }
  if (changed) {
    return flushLocked();
  }
  return {};
}

Result<void> Server::flushLocked() {
  std::vector<DeploymentRecord*> ordered;
  ordered.reserve(records.size());
  for (auto& [id, record] : records) {
    ordered.push_back(&record);
  }
  std::ranges::stable_sort(ordered, {}, &DeploymentRecord::StartedAt);
  json::Writer w(2, std::move(flushBuffer_));
  w.beginArray();
  for (DeploymentRecord* record : ordered) {
    // The file holds what a clone holds. Log lines are public text from the
    // moment they are stored, so they are lent to the clone instead of being
    // copied: a write handles up to 2000 lines per record.
    PersistedDeploymentRecord element;
    {
      std::vector<DeploymentLog> logs = std::exchange(record->Logs, {});
      const ScopeExit restore([&] { record->Logs = std::move(logs); });
      static_cast<DeploymentRecord&>(element) = cloneDeploymentRecord(*record);
    }
    element.Logs = std::move(record->Logs);
    const ScopeExit giveBack([&] { record->Logs = std::move(element.Logs); });
    element.StopExisting = false;
    element.StopProtected = false;
    element.ProtectedProcessIDs.clear();
    json::write(w, element);
  }
  w.endArray();
  flushBuffer_ = w.take();
  flushBuffer_ += '\n';
  const std::string tempName = std::filesystem::path(dataPath).filename().string() + ".tmp";
  return writeFileAtomically(dataPath, tempName, flushBuffer_, 0600);
}

bool Server::updateRecord(const std::string& id,
                          const std::function<void(DeploymentRecord&)>& change) {
  std::unique_lock lock(mu);
  const auto found = records.find(id);
  if (found == records.end() || isFinalStatus(found->second.Status)) {
    return false;
  }
  DeploymentRecord& record = found->second;
  const std::int64_t progressBefore = std::clamp<std::int64_t>(record.Progress, 0, 100);
  const std::string stageBefore = record.Stage;
  const std::string messageBefore = record.Message;
  const std::int64_t phaseBefore = record.PhaseProgress;
  const std::int64_t currentBytesBefore = record.CurrentBytes;
  const std::int64_t totalBytesBefore = record.TotalBytes;
  const std::string keyBefore = changeKey(record);

  change(record);

  record.Progress = std::clamp<std::int64_t>(record.Progress, 0, 100);
  // Only a change that ends a run, or the interim "stopping" of a failed
  // start, may move the stage back.
  const bool mayMoveBack = isFinalStatus(record.Status) || record.Status == kStatusStopped ||
                           record.Stage == kStageStopping;
  if (!mayMoveBack && deploymentStageRank(record.Stage) < deploymentStageRank(stageBefore)) {
    record.Stage = stageBefore;
    record.Message = messageBefore;
    record.PhaseProgress = phaseBefore;
  }
  record.Progress = std::max(record.Progress, progressBefore);
  const bool sameStage = record.Stage == stageBefore;
  if (sameStage) {
    record.PhaseProgress = std::max(record.PhaseProgress, phaseBefore);
    if (record.TotalBytes > 0 && record.TotalBytes == totalBytesBefore) {
      record.CurrentBytes = std::max(record.CurrentBytes, currentBytesBefore);
    }
  }
  record.PhaseProgress = std::clamp<std::int64_t>(record.PhaseProgress, 0, 100);
  const Time now = Time::now();
  if (changeKey(record) != keyBefore) {
    appendDeploymentLog(record, now);
  }
  record.ElapsedSeconds = now.secondsSince(record.StartedAt);
  [[maybe_unused]] const Result<void> flushed = flushLocked();  // the next write carries it
  return true;
}

void Server::appendRecordLog(const std::string& id, std::string_view text) {
  std::unique_lock lock(mu);
  const auto found = records.find(id);
  if (found == records.end()) {
    return;
  }
  appendDeploymentLogText(found->second, text, Time::now());
  [[maybe_unused]] const Result<void> flushed = flushLocked();
}

}  // namespace nbx
