#pragma once
// An "openclaw" program for tests: a shell script in a folder of its own (to put on PATH) that
// records its arguments and answers with the output, error text and exit code the test sets. It
// can be held back until the test releases it, to stand for a command line that takes too long.
#include <filesystem>
#include <string>
#include <vector>

namespace kh::test {

class FakeOpenClawCli {
 public:
  // Creates the script in `folder` (made if missing, private to the user).
  explicit FakeOpenClawCli(const std::filesystem::path& folder);
  ~FakeOpenClawCli();  // releases a held run

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path program() const { return folder_ / "openclaw"; }
  void answer(const std::string& out, const std::string& err = "", int exit_code = 0);
  // Runs wait until release() (or until the folder is gone).
  void hold();
  void release();
  // The arguments of the last run, one per element; empty before any run.
  std::vector<std::string> last_arguments() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace kh::test
