#include "nbx/records/record.h"

#include <fmt/core.h>
#include <sys/random.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/catalog/public_text.h"

namespace nbx {

void clearTransferFigures(DeploymentRecord& record) {
  record.CurrentBytes = 0;
  record.TotalBytes = 0;
  record.SpeedBytesPerSecond = 0;
  record.ETASeconds = 0;
}

bool setModelIdentity(DeploymentRecord& record, std::string_view apiKey) {
  bool changed = false;
  const auto set = [&](std::string& field, std::string_view value) {
    if (field != value) {
      field = value;
      changed = true;
    }
  };
  set(record.ModelName, kModelName);
  set(record.ModelVersion, kModelVersion);
  set(record.ModelID, kServedModelId);
  set(record.APIKey, apiKey);
  return changed;
}

DeploymentRecord cloneDeploymentRecord(const DeploymentRecord& record) {
  DeploymentRecord clone = record;
  clone.Message = publicServiceText(record.Message);
  clone.Error = publicServiceText(record.Error);
  for (DeploymentLog& line : clone.Logs) {
    line.Message = publicServiceText(line.Message);
  }
  return clone;
}

void appendDeploymentLog(DeploymentRecord& record, Time now) {
  std::string text(trimSpace(record.Message));
  if (const std::string_view error = trimSpace(record.Error); !error.empty()) {
    text = text.empty() ? std::string(error) : fmt::format("{}: {}", text, error);
  }
  if (text.empty()) {
    text = trimSpace(record.Stage);
  }
  if (!text.empty()) {
    appendDeploymentLogText(record, text, now);
  }
}

void appendDeploymentLogText(DeploymentRecord& record, std::string_view text, Time now) {
  const std::string filtered = publicServiceText(text);
  const std::string_view line = trimSpace(filtered);
  if (line.empty()) {
    return;
  }
  record.Logs.push_back({now, std::string(line)});
  ++record.LogLinesAdded;
  if (record.Logs.size() > kMaxLogLines) {
    record.Logs.erase(
        record.Logs.begin(),
        record.Logs.begin() + static_cast<std::ptrdiff_t>(record.Logs.size() - kMaxLogLines));
  }
}

Result<std::string> randomID() {
  unsigned char bytes[12];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errorf("read random source: {}", errnoText(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (const unsigned char b : bytes) {
    id += fmt::format("{:02x}", b);
  }
  return id;
}

}  // namespace nbx
