#include "nbx/records/record_file.h"

#include <utility>

#include "base/scope_exit.h"
#include "nbx/catalog/public_text.h"
#include "nbx/records/transitions.h"

namespace nbx {

Result<StoredRecords> parseRecordFile(std::string_view text, std::string_view modelAPIKey) {
  Result<std::vector<PersistedDeploymentRecord>> stored =
      json::decode<std::vector<PersistedDeploymentRecord>>(text, json::Members::Lenient,
                                                           json::Extent::WholeText);
  if (!stored) {
    return fail(std::move(stored).error());
  }
  StoredRecords result{.records = *std::move(stored)};
  for (DeploymentRecord& record : result.records) {
    // Records always carry the current model identity.
    if (!hasModelIdentity(record, modelAPIKey)) {
      takeModelIdentity(modelAPIKey).apply(record);
      result.identityUpdated = true;
    }
    // Stored log lines are always public text (appending filters them), which
    // lets writes skip filtering them again.
    for (DeploymentLog& line : record.Logs) {
      line.Message = publicServiceText(line.Message);
    }
  }
  return result;
}

void writeRecordFile(json::Writer& w, std::span<DeploymentRecord* const> records) {
  w.beginArray();
  for (DeploymentRecord* record : records) {
    // A write handles up to 2000 log lines per record: they are public text
    // already, so the clone borrows them instead of copying them.
    PersistedDeploymentRecord element;
    {
      std::vector<DeploymentLog> logs = std::exchange(record->Logs, {});
      const ScopeExit restore([&] { record->Logs = std::move(logs); });
      static_cast<DeploymentRecord&>(element) = cloneDeploymentRecord(*record);
    }
    element.Logs = std::move(record->Logs);
    const ScopeExit giveBack([&] { record->Logs = std::move(element.Logs); });
    json::write(w, element);
  }
  w.endArray();
}

}  // namespace nbx
