// Prints the compose document for the given settings, for the script tests:
//   nbx_compose_dump <concurrency> <context length> <mode> <lan ip> <storage root>
// Exit status 2 with the error text when the settings are refused.
#include <cstdio>
#include <string>

#include "nbx/runtime/compose.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: nbx_compose_dump CONCURRENCY CONTEXT MODE LAN_IP STORAGE_ROOT\n", stderr);
    return 2;
  }
  const nbx::Result<std::string> document =
      nbx::composeForSettings(std::stoll(argv[1]), std::stoll(argv[2]), argv[3], argv[4], argv[5]);
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().text.c_str());
    return 2;
  }
  std::fwrite(document->data(), 1, document->size(), stdout);
  return 0;
}
