// Process entry: the few command-line options, then the run routine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/run.h"

#ifndef KH_VERSION
// Used when the build does not define a version; `--version` prints it.
#define KH_VERSION "0"
#endif

namespace {

void print_help() {
  std::puts(
      "Usage: kalvory-hub [--headless] [--ui-port N] [--firmware-catalog URL] [--version] [--help]\n"
      "\n"
      "Kalvory Hub, the desktop companion of the RZ-40 desk clock. On a desktop it opens its window\n"
      "and tray icon; without a display it serves the UI on the loopback bridge and prints its address.\n"
      "\n"
      "  --headless     run without window and tray; serve the UI on 127.0.0.1 and print its address\n"
      "  --ui-port N    port of the UI address (0 or absent: any free port)\n"
      "  --firmware-catalog URL\n"
      "                 take firmware catalogues and images from this http(s) origin instead of the\n"
      "                 vendor's (for trials with a local catalogue, e.g. http://127.0.0.1:8080)\n"
      "  --version      print the version and exit\n"
      "  --help         print this help and exit");
}

}  // namespace

int main(int argc, char** argv) {
  kh::RunOptions options;
  // Options are read left to right, and `--version` or `--help` returns at once. With "--version
  // --bogus", the version is printed with status 0 and the bad option is never seen.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Kalvory Hub %s\n", KH_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_help();
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
      continue;
    }
    // When `--ui-port` is the last argument, this test fails and the option falls through to the
    // unknown-option error with status 2.
    if (std::strcmp(argv[i], "--ui-port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      // The end-pointer check refuses trailing text such as "8080x", and the range check refuses
      // "-1" and "70000".
      if (end == nullptr || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "kalvory-hub: --ui-port takes a port from 0 to 65535\n");
        return 2;
      }
      options.ui_port = static_cast<std::uint16_t>(port);
      continue;
    }
    if (std::strcmp(argv[i], "--firmware-catalog") == 0 && i + 1 < argc) {
      std::string origin = argv[++i];
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) {
        std::fprintf(stderr, "kalvory-hub: --firmware-catalog takes an http:// or https:// origin\n");
        return 2;
      }
      options.firmware_catalog = origin;
      continue;
    }
    std::fprintf(stderr, "kalvory-hub: unknown option %s (see --help)\n", argv[i]);
    return 2;
  }
  // The process exit status is whatever the run routine returns.
  return kh::run(options);
}
