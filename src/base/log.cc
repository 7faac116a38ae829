#include "base/log.h"

#include <fmt/core.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace nbx {

void logLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}", stamp, text);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  // One write keeps concurrent lines whole.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace nbx
