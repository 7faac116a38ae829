// Program entry of the service.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nbx/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int status = nbx::runEntry(args);
  // Background runs are not waited for and must never meet static
  // destructors: the process ends here without running them.
  std::fflush(nullptr);
  std::_Exit(status);
}
