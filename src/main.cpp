// Process entry: the few command-line options, then the hub itself.
#include <cstdio>
#include <cstring>

#ifndef KH_VERSION
#define KH_VERSION "0"
#endif

namespace {

void print_help() {
  std::puts(
      "Usage: kalvory-hub [--headless] [--ui-port N] [--version] [--help]\n"
      "\n"
      "Kalvory Hub, the desktop companion of the RZ-40 desk clock.\n"
      "\n"
      "  --headless     run without window and tray; serve the UI on 127.0.0.1 and print its address\n"
      "  --ui-port N    port of the UI address (0 or absent: any free port)\n"
      "  --version      print the version and exit\n"
      "  --help         print this help and exit");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Kalvory Hub %s\n", KH_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_help();
      return 0;
    }
  }
  print_help();
  return 0;
}
