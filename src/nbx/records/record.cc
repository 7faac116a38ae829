/*
 * Makes copies of records with their texts filtered, and draws random ids from the kernel.
 */
#include "nbx/records/record.h"

#include <fmt/core.h>
#include <sys/random.h>

#include <cerrno>

#include "base/fs.h"
#include "nbx/catalog/public_text.h"

namespace nbx {

DeploymentRecord cloneDeploymentRecord(const DeploymentRecord& record) {
  DeploymentRecord clone = record;
  clone.Message = publicServiceText(record.Message);
  clone.Error = publicServiceText(record.Error);
  for (DeploymentLog& line : clone.Logs) {
    line.Message = publicServiceText(line.Message);
  }
  return clone;
}

Result<std::string> randomID() {
  unsigned char bytes[12];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // requests the remainder until all 12 are filled.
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
    // The zero padding keeps the length fixed: byte 10 becomes "0a", not "a".
    id += fmt::format("{:02x}", b);
  }
  return id;
}

}  // namespace nbx
