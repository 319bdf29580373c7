// Child programs get only the standard streams, a bounded share of memory for what they print, and
// are found only in absolute PATH folders.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

// A descriptor as Asio's accept leaves one: no close-on-exec.
struct InheritableSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~InheritableSocket() { ::close(fd); }
};

// A shell line that exits 0 when descriptor `fd` is open in the shell itself.
std::string descriptor_open_test(int fd) { return "test -e /proc/$$/fd/" + std::to_string(fd); }

TEST(ChildProcess, ChildrenGetOnlyTheStandardStreams) {
  InheritableSocket socket;
  ASSERT_GE(socket.fd, 3);
  const std::string check = descriptor_open_test(socket.fd);

  platform::ChildRun run;
  run.argv = {"/bin/sh", "-c", check + " && echo leaked || echo closed; " + descriptor_open_test(1) + " && echo out"};
  auto captured = platform::run_child(run);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "closed\nout\n");

  // The positive control: the same check sees a descriptor that is open.
  auto own_stream = platform::run_child_for_exit({"/bin/sh", "-c", descriptor_open_test(2)}, std::chrono::seconds(30));
  ASSERT_TRUE(own_stream) << own_stream.error();
  EXPECT_EQ(*own_stream, 0);
  auto waited = platform::run_child_for_exit({"/bin/sh", "-c", check}, std::chrono::seconds(30));
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(*waited, 1);

  // A detached child (a browser started by xdg-open) outlives its caller: it writes its finding.
  test::TempHome home;
  const fs::path report = home.path() / "detached.txt";
  const fs::path done = home.path() / "detached.done";
  ASSERT_TRUE(platform::spawn_detached(
      {"/bin/sh", "-c", "(" + check + " && echo leaked || echo closed) > '" + report.string() + "'; touch '" + done.string() + "'"}));
  // A failure guard only: the child is awaited by the file it leaves.
  for (int i = 0; i < 3000 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(done));
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "closed");
}

TEST(ChildProcess, CapturedOutputIsBoundedAndTheChildStillEnds) {
  platform::ChildRun run;
  run.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 2500000 /dev/zero >&2; echo done >&2; exit 3"};
  run.deadline = std::chrono::seconds(60);
  auto captured = platform::run_child(run);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->exit_code, 3);
  EXPECT_EQ(captured->out.size(), platform::kCapturedOutputLimit);
  EXPECT_EQ(captured->err.size(), platform::kCapturedOutputLimit);
  EXPECT_EQ(captured->out, std::string(platform::kCapturedOutputLimit, '\0'));
}

// The input is fed whole, however large; a child that ends or shuts its input before taking all of
// it fails that call only (the write's EPIPE is its failure), and the next child runs as usual.
TEST(ChildProcess, InputIsFedWholeAndAChildThatLeavesItFailsThatCallOnly) {
  const std::string input(1024 * 1024, 'x');  // more than a pipe holds
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"reads it all", "wc -c", true, "1048576\n"},
                                         {"ends at once", "exit 0", false, ""},
                                         {"shuts its input", "exec 0<&-; echo shut", false, ""},
                                         {"reads a little", "head -c 10 >/dev/null; echo done", false, ""},
                                         {"reads it all again", "wc -c", true, "1048576\n"}}) {
    SCOPED_TRACE(c.name);
    platform::ChildRun run;
    run.argv = {"/bin/sh", "-c", c.script};
    run.stdin_text = input;
    run.deadline = std::chrono::seconds(60);
    auto ran = platform::run_child(run);
    ASSERT_EQ(ran.ok(), c.ok) << (ran ? ran->out : ran.error());
    if (ran) {
      EXPECT_EQ(ran->out, c.out);
    } else {
      EXPECT_NE(ran.error().find("without reading its input"), std::string::npos) << ran.error();
    }
  }
}

TEST(ChildProcess, ProgramsAreFoundOnlyInAbsolutePathFolders) {
  test::TempHome home;
  const fs::path folder = home.path() / "bin";
  fs::create_directories(folder);
  const fs::path tool = folder / "kh-probe-tool";
  {
    std::ofstream out(tool);
    out << "#!/bin/sh\necho ran\n";
  }
  fs::permissions(tool, fs::perms::owner_all);

  // Started from the folder that holds the tool, as a user's shell in a downloaded project would be.
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  struct Case {
    std::string path;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"", false},
                                         {":/usr/bin", false},
                                         {"/usr/bin::/bin", false},
                                         {".", false},
                                         {"bin:../bin", false},
                                         {"/usr/bin:" + folder.string(), true}}) {
    SCOPED_TRACE("PATH=" + c.path);
    test::ScopedEnv path("PATH", c.path.c_str());
    auto found = platform::find_program("kh-probe-tool");
    EXPECT_EQ(found.has_value(), c.found);
    if (found) EXPECT_EQ(*found, tool.string());

    platform::ChildRun run;
    run.argv = {"kh-probe-tool"};
    auto ran = platform::run_child(run);
    EXPECT_EQ(static_cast<bool>(ran), c.found);
    if (ran) EXPECT_EQ(ran->out, "ran\n");
    EXPECT_EQ(static_cast<bool>(platform::run_child_for_exit({"kh-probe-tool"}, std::chrono::seconds(30))), c.found);
    EXPECT_EQ(static_cast<bool>(platform::spawn_detached({"kh-probe-tool"})), c.found);
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace kh
