// The desktop opener is a stand-in of the test's own on PATH: its failure is the caller's failure,
// with its reason; one that runs on has started what it opens and is left running.
#include "platform/open_external.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

// A home whose bin/ (first on PATH) holds the stand-in `xdg-open` with the given script body.
class StandInOpener {
 public:
  explicit StandInOpener(const std::string& body)
      : path_((home_.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
        path_env_("PATH", path_.c_str()) {
    set_body(body);
  }
  void set_body(const std::string& body) const {
    home_.write("bin/xdg-open", "#!/bin/sh\n" + body + "\n");
    ::chmod((home_.path() / "bin/xdg-open").c_str(), 0755);
  }
  const test::TempHome& home() const { return home_; }

 private:
  test::TempHome home_;
  std::string path_;
  test::ScopedEnv path_env_;
};

// A failure guard only: waits for a condition the test can see, never for a time.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The process's state letter from /proc ('Z' for a zombie); 0 when there is no such process.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST(OpenExternal, AnOpenerThatEndsAtOnceGivesItsVerdict) {
  StandInOpener opener("exit 0");
  // A stand-in that ends at once may be slow to start on a loaded machine.
  test::ScopedEnv widened(platform::kTestOpenerWaitVariable, "10000");
  // Longer than the opener's own words may be: the verdict still shows it whole.
  const std::string target =
      (opener.home().path() / "Meeting notes" / std::string(200, 'n') / "Folder with 'quotes'").string();
  const std::string no_method = "xdg-open: no method available for opening '" + target + "'";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"opened", "exit 0", ""},
      {"opened with a warning", "echo 'gio: some warning' >&2; exit 0", ""},
      {"no program for it", "printf \"xdg-open: no method available for opening '%s'\\n\" \"$1\" >&2; exit 3",
       no_method},
      // xdg-open tries the browsers it knows before its verdict, which comes last.
      {"the last line is the verdict",
       "for b in www-browser links2 elinks links lynx w3m; do echo \"/usr/bin/xdg-open: 882: $b: not found\" >&2; "
       "done; printf \"xdg-open: no method available for opening '%s'\\n\\n  \\n\" \"$1\" >&2; exit 3",
       no_method},
      {"a flood of lines before the verdict",
       "head -c 200000 /dev/zero | tr '\\0' '\\n' >&2; echo 'the verdict' >&2; exit 3", "the verdict"},
      {"control characters", "printf '\\033[31mbad\\tthing\\001x\\302\\205y\\r\\n' >&2; exit 1",
       "[31mbad thing x y"},
      {"not UTF-8", "printf 'caf\\351 \\377\\n' >&2; exit 1", "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"a flood of words", "head -c 200000 /dev/zero | tr '\\0' x >&2; exit 2",
       std::string(platform::kOpenerReasonLimit + target.size(), 'x')},
      {"no words", "exit 4", "exit status 4"},
      {"only blanks", "printf '  \\n\\t\\n' >&2; exit 5", "exit status 5"},
      {"ended by a signal", "kill -9 $$", "ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.set_body(c.body);
    auto opened = platform::open_external(target);
    if (c.error.empty()) EXPECT_TRUE(opened) << opened.error();
    else EXPECT_EQ(opened ? "<opened>" : opened.error(), c.error);
  }
}

TEST(OpenExternal, AnOpenerMissingFromPathIsTheSystemsError) {
  test::TempHome home;
  test::ScopedEnv path("PATH", (home.path() / "empty").c_str());
  auto opened = platform::open_external("/tmp");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::strerror(ENOENT));
}

// An opener that waits for the program it started (as some desktops' do) is past the verdict wait:
// it counts as opened, is left running, may fill its standard error as it likes, and is collected
// once it ends.
TEST(OpenExternal, AnOpenerStillRunningCountsAsOpenedAndIsLeftRunning) {
  StandInOpener opener("");
  const fs::path dir = opener.home().path();
  const fs::path release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  opener.set_body("echo $$ > '" + (dir / "pid.tmp").string() + "'; mv '" + (dir / "pid.tmp").string() + "' '" +
                  (dir / "pid").string() + "'\nread line < '" + release.string() +
                  "'\nhead -c 1000000 /dev/zero >&2\ntouch '" + (dir / "done").string() + "'\nexit 3");

  auto opened = platform::open_external("/some/folder");
  EXPECT_TRUE(opened) << opened.error();

  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "pid"); }));
  pid_t pid = 0;
  std::ifstream(dir / "pid") >> pid;
  ASSERT_GT(pid, 0);
  char state = process_state(pid);
  EXPECT_NE(state, 0) << "the opener still runs";
  EXPECT_NE(state, 'Z');

  std::ofstream(release) << "go\n";
  // More than a pipe holds went to its standard error: it ends only if that is read on.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "done"); })) << "the opener's standard error is read";
  // Collected once it ended: no zombie is left (a zombie still answers signal 0).
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "state " << process_state(pid);
}

}  // namespace
}  // namespace kh
