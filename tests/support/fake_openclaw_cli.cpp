/*
 * Writes a shell script that is steered through files in its own folder. The test writes "out",
 * "err", "code", "held" and "released", and each run of the script reads them and writes "args".
 * Because the script reads these files when it runs, answer, hold and release take effect on the
 * next run without the script being rewritten.
 */
#include "support/fake_openclaw_cli.h"

#include <fstream>
#include <sstream>

namespace kh::test {
namespace fs = std::filesystem;
namespace {

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Single quotes make the shell take a path with spaces as one word.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

FakeOpenClawCli::FakeOpenClawCli(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all);
  std::string d = quoted(folder_);
  // Each argument is written ending in a NUL to a temporary file, which is then renamed in the
  // same folder, so last_arguments sees either the previous list or the complete new one. The wait
  // loop also ends when the folder is removed. A missing "code" file gives exit 0.
  std::string script = "#!/bin/sh\n"
                       "printf '%s\\0' \"$@\" > " + quoted(folder_ / "args.tmp") + "\n"
                       "mv " + quoted(folder_ / "args.tmp") + " " + quoted(folder_ / "args") + "\n"
                       "if [ -e " + quoted(folder_ / "held") + " ]; then\n"
                       "  while [ -d " + d + " ] && [ ! -e " + quoted(folder_ / "released") + " ]; do sleep 0.05; done\n"
                       "fi\n"
                       "cat " + quoted(folder_ / "out") + " 2>/dev/null\n"
                       "cat " + quoted(folder_ / "err") + " >&2 2>/dev/null\n"
                       "exit $(cat " + quoted(folder_ / "code") + " 2>/dev/null || echo 0)\n";
  write_file(program(), script);
  fs::permissions(program(), fs::perms::owner_all);
  // The default run prints nothing, writes no error and exits 0.
  answer("");
}

FakeOpenClawCli::~FakeOpenClawCli() { release(); }

void FakeOpenClawCli::answer(const std::string& out, const std::string& err, int exit_code) {
  write_file(folder_ / "out", out);
  write_file(folder_ / "err", err);
  write_file(folder_ / "code", std::to_string(exit_code));
}

void FakeOpenClawCli::hold() { write_file(folder_ / "held", ""); }

void FakeOpenClawCli::release() {
  std::error_code ec;
  // Writes nothing once the folder is gone. The error_code form keeps the destructor from
  // throwing.
  if (fs::is_directory(folder_, ec)) write_file(folder_ / "released", "");
}

std::vector<std::string> FakeOpenClawCli::last_arguments() const {
  std::ifstream in(folder_ / "args", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

}  // namespace kh::test
