// A stand-in for whisper.cpp's command-line program: checks the arguments the hub passes and
// prints a transcript in whisper's layout (blank and indented lines). A WAV path containing
// "fail" makes it exit 3 with a message on standard error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 9 || std::strcmp(argv[1], "-m") != 0 || std::strcmp(argv[3], "-f") != 0 ||
      std::strcmp(argv[5], "-nt") != 0 || std::strcmp(argv[6], "-np") != 0 || std::strcmp(argv[7], "-l") != 0 ||
      std::strcmp(argv[8], "auto") != 0) {
    std::fprintf(stderr, "usage: whisper-cli -m MODEL -f WAV -nt -np -l auto\n");
    return 2;
  }
  const std::string model = argv[2], wav = argv[4];
  if (wav.find("fail") != std::string::npos) {
    std::fprintf(stderr, "  error: failed to read audio file '%s'\n\n", wav.c_str());
    return 3;
  }
  if (!std::filesystem::is_regular_file(model) || !std::filesystem::is_regular_file(wav)) {
    std::fprintf(stderr, "missing model or audio\n");
    return 4;
  }
  if (wav.find("silent") != std::string::npos) {
    std::printf("\n   \n");
    return 0;
  }
  std::printf("\n  Hello from %s.  \n\n\t  second line\n", std::filesystem::path(model).filename().c_str());
  return 0;
}
