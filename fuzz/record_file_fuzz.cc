// Fuzzes the record file, deployments.json, as the service reads it at
// start-up (parseRecordFile: decode, current model identity, filtered log
// lines) and writes it (writeRecordFile through a streaming writer, as
// RecordStore::flushLocked does). A file the service wrote must read back
// with the same time stamps, and writing that again must give the same bytes:
// otherwise a restart loses or changes the records.
//
// Input: the content of deployments.json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "nbx/records/record.h"
#include "nbx/records/record_file.h"

namespace nbx::fuzz {
namespace {

constexpr std::string_view kModelAPIKey = "vexkin";

std::vector<DeploymentRecord*> pointersTo(std::vector<PersistedDeploymentRecord>& records) {
  std::vector<DeploymentRecord*> pointers;
  for (PersistedDeploymentRecord& record : records) {
    pointers.push_back(&record);
  }
  return pointers;
}

// The file as flushLocked() streams it, handing the text over whenever more
// than `spillBytes` are buffered.
std::string streamedFile(std::vector<PersistedDeploymentRecord>& records, std::size_t spillBytes) {
  std::string file;
  json::Writer w(
      2, [&file](std::string_view piece) { file += piece; }, spillBytes);
  writeRecordFile(w, pointersTo(records));
  w.finish();
  file += '\n';
  return file;
}

// The same text made in one piece.
std::string wholeFile(std::vector<PersistedDeploymentRecord>& records) {
  json::Writer w(2);
  writeRecordFile(w, pointersTo(records));
  return w.take() + '\n';
}

// Whether the time stamps of `read` are those of `kept`: the text form must
// carry every time a record can hold.
bool sameTimes(const std::vector<PersistedDeploymentRecord>& kept,
               const std::vector<PersistedDeploymentRecord>& read) {
  if (kept.size() != read.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const DeploymentRecord& a = kept[i];
    const DeploymentRecord& b = read[i];
    if (a.StartedAt != b.StartedAt || a.FinishedAt != b.FinishedAt ||
        a.Logs.size() != b.Logs.size()) {
      return false;
    }
    for (std::size_t j = 0; j < a.Logs.size(); ++j) {
      if (a.Logs[j].Timestamp != b.Logs[j].Timestamp) {
        return false;
      }
    }
  }
  return true;
}

void readAndWrite(std::string_view text) {
  Result<StoredRecords> stored = parseRecordFile(text, kModelAPIKey);
  if (!stored) {
    return;  // the service refuses to start
  }
  std::vector<PersistedDeploymentRecord>& records = stored->records;
  const std::string file = streamedFile(records, json::Writer::kDefaultSpillBytes);
  // Small inputs never fill the service's buffer: hand over after every token too.
  require(streamedFile(records, 0) == file && wholeFile(records) == file,
          "the file does not depend on where the writer hands its text over");
  Result<StoredRecords> again = parseRecordFile(file, kModelAPIKey);
  requireOk(again, "the record file the service writes reads back");
  require(!again->identityUpdated, "a written record file carries the current model identity");
  require(sameTimes(records, again->records), "the record file keeps the time stamps");
  require(streamedFile(again->records, json::Writer::kDefaultSpillBytes) == file,
          "a record file read back is written unchanged");
}

}  // namespace
}  // namespace nbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nbx::fuzz::readAndWrite(nbx::fuzz::asText(data, size));
  return 0;
}
