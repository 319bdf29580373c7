// The hub program started as a user would: without a window it must map none of the desktop
// libraries, a shell module that cannot be used leaves it on the loopback bridge with a line
// saying why, and with or without a window it leaves nothing in the temporary folder when stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include "net/http_client.h"
#include "platform/child_process.h"
#include "support/hub_fixture.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

extern char** environ;

namespace kh {
namespace {

namespace fs = std::filesystem;

// Libraries that only the window needs.
const std::vector<std::string> kDesktopLibraries = {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so",
                                                    "libjavascriptcoregtk", "libayatana-appindicator3.so",
                                                    "kalvory-shell.so"};

// Libraries opened when a feature first needs them.
const std::vector<std::string> kOnDemandLibraries = {"libavformat.so", "libavcodec.so", "libpulse",
                                                     "libsecret-1.so", "libcurl.so"};

std::vector<std::string> libraries_in(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& library : names)
    if (text.find(library) != std::string::npos) found.push_back(library);
  return found;
}

std::vector<std::string> desktop_libraries_in(const std::string& text) { return libraries_in(text, kDesktopLibraries); }

fs::path build_dir() {
  const char* dir = std::getenv("KH_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

// A hub started in the background with its output on pipes, ended by SIGTERM.
struct RunningHub {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string stdout_text;
  std::string stderr_text;
  std::string start_failure;  // why the child could not become the program, if it could not

  ~RunningHub() {
    stop(SIGTERM);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  // Sends `signal_number` and waits for the end: the wait status (0 for a clean exit), or -1 when
  // there is no such program (any more).
  int stop(int signal_number) {
    if (pid <= 0 || ::kill(pid, signal_number) != 0) return -1;
    int status = 0;
    const bool ended = ::waitpid(pid, &status, 0) == pid;
    pid = -1;
    return ended ? status : -1;
  }

  // Reads both streams until `done` holds, the program ends, or a generous guard against a hang
  // runs out; `done` is looked at whenever output comes and at least every `check_every`.
  // Answers whether it came.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds check_every) {
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
      if (done()) {
        drain(err, stderr_text);  // what went to stderr before is in the pipe already
        return true;
      }
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(check_every.count())) < 0) return false;
      bool open = false;
      if (fds[0].revents != 0) open |= drain(out, stdout_text);
      if (fds[1].revents != 0) open |= drain(err, stderr_text);
      if ((fds[0].revents | fds[1].revents) != 0 && !open && !done()) return false;
    }
    return false;
  }

  // Waits until the UI address is printed.
  bool wait_for_address() {
    const std::regex address(R"(Kalvory Hub UI: http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64})");
    return wait_until([&] { return std::regex_search(stdout_text, address); }, std::chrono::seconds(1));
  }

  std::string maps() const {
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  // Reads what is there without waiting; answers whether the stream is still open.
  static bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

std::unique_ptr<RunningHub> start_hub_program(const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string program = (build_dir() / "kalvory-hub").string();
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto hub = std::make_unique<RunningHub>();
  int spawned = posix_spawn(&hub->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  hub->out = out_pipe[0];
  hub->err = err_pipe[0];
  ::fcntl(hub->out, F_SETFL, O_NONBLOCK);
  ::fcntl(hub->err, F_SETFL, O_NONBLOCK);
  if (spawned != 0) {
    hub->pid = -1;
    return nullptr;
  }
  return hub;
}

// A copy of the program that other accounts can run. The build folder may lie where they cannot
// enter (root's home, a private temporary folder); the copy lies in a folder of its own in /tmp
// itself (the test's temporary folder is closed to them too) that they may pass through but not
// list or change. The program needs only system libraries, so the copy runs as the original.
class ProgramForOtherAccounts {
 public:
  ProgramForOtherAccounts() {
    std::string pattern = "/tmp/kh-program-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      failure_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = pattern;
    std::error_code ec;
    fs::copy_file(build_dir() / "kalvory-hub", dir_ / "kalvory-hub", ec);
    if (!ec) fs::permissions(dir_ / "kalvory-hub", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                       fs::perms::others_read | fs::perms::others_exec, ec);
    if (!ec) fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    if (ec) failure_ = "cannot copy the program: " + ec.message();
  }
  ~ProgramForOtherAccounts() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ProgramForOtherAccounts(const ProgramForOtherAccounts&) = delete;
  ProgramForOtherAccounts& operator=(const ProgramForOtherAccounts&) = delete;

  const std::string& failure() const { return failure_; }
  fs::path path() const { return dir_ / "kalvory-hub"; }

 private:
  fs::path dir_;
  std::string failure_;
};

// What a child that could not become the program sends back: the step ('u' becoming the account,
// 'x' running the program) and its errno.
struct ChildFailure {
  char step;
  int error;
};

// `program` started as another account (uid and gid `uid`) with exactly `env`: forked, so that an
// account without a password-database entry can be tried too. A child that cannot become that
// account or run the program says so in `start_failure`.
std::unique_ptr<RunningHub> start_hub_program_as(const fs::path& program, uid_t uid, std::vector<std::string> env) {
  int out_pipe[2];
  int err_pipe[2];
  int exec_pipe[2];  // the child's errno when it could not run the program; closed by a good exec
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0)
    return nullptr;
  std::string program_text = program.string();
  std::string headless = "--headless";
  char* argv[] = {program_text.data(), headless.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto hub = std::make_unique<RunningHub>();
  hub->pid = ::fork();
  if (hub->pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ChildFailure failure{'u', 0};
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 && ::chdir("/") == 0) {
      failure.step = 'x';
      ::execve(program_text.c_str(), argv, envp.data());
    }
    failure.error = errno;
    (void)::write(exec_pipe[1], &failure, sizeof failure);
    ::_exit(121);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  hub->out = out_pipe[0];
  hub->err = err_pipe[0];
  ::fcntl(hub->out, F_SETFL, O_NONBLOCK);
  ::fcntl(hub->err, F_SETFL, O_NONBLOCK);
  if (hub->pid < 0) {
    ::close(exec_pipe[0]);
    return nullptr;
  }
  ChildFailure failure{};
  ssize_t n;
  do n = ::read(exec_pipe[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof failure))
    hub->start_failure = (failure.step == 'u' ? "cannot become uid " + std::to_string(uid) + ": "
                                              : "uid " + std::to_string(uid) + " cannot run " + program_text + ": ") +
                         std::strerror(failure.error);
  return hub;
}

class HeadlessStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (build_dir().empty() || !fs::exists(build_dir() / "kalvory-hub"))
      GTEST_SKIP() << "KH_BUILD_DIR names the build folder with kalvory-hub (ctest sets it)";
    home_.write(".kalvory/desktop_config.json", test::safe_settings_json(R"({"language":"en"})"));
  }

  test::TempHome home_;
  test::ScopedEnv no_bridge_to_session_bus_{"NO_AT_BRIDGE", "1"};
};

TEST_F(HeadlessStart, TheProgramNeedsNoDesktopLibraryToStart) {
  auto linked = platform::run_child({{"ldd", (build_dir() / "kalvory-hub").string()}, {}, "", std::chrono::seconds(30)});
  ASSERT_TRUE(linked) << linked.error();
  ASSERT_EQ(linked->exit_code, 0) << linked->err;
  EXPECT_NE(linked->out.find("libc.so"), std::string::npos) << linked->out;
  EXPECT_EQ(desktop_libraries_in(linked->out), std::vector<std::string>{})
      << "--version, --help and every headless start would load them";
  EXPECT_EQ(libraries_in(linked->out, kOnDemandLibraries), std::vector<std::string>{})
      << "they are opened when first used, not at every start";
}

// Each start serves the UI on the bridge with none of the desktop libraries mapped, and says why
// when a window was possible but the shell could not be used.
TEST_F(HeadlessStart, MapsNoDesktopLibraryAndSaysWhyThereIsNoWindow) {
  const fs::path broken = home_.path() / "broken-shell.so";
  home_.write("broken-shell.so", "not a shared object");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    const char* display;
    std::string module;
    std::string says;  // on stderr; empty: no shell line at all
  };
  const std::vector<Case> cases = {
      {"headless on a desktop", {"--headless"}, ":93", "", ""},
      {"no display", {}, nullptr, "", "[Kalvory Shell] no desktop display: serving the UI on the loopback bridge"},
      {"missing module", {}, ":93", (home_.path() / "absent.so").string(),
       "[Kalvory Shell] the desktop shell cannot be used (no shell module at " + (home_.path() / "absent.so").string() +
           "): serving the UI on the loopback bridge"},
      {"broken module", {}, ":93", broken.string(),
       "[Kalvory Shell] the desktop shell cannot be used (cannot load " + broken.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv display("DISPLAY", c.display);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    test::ScopedEnv module("KALVORY_SHELL_MODULE", c.module.empty() ? nullptr : c.module.c_str());
    auto hub = start_hub_program(c.args);
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->wait_for_address()) << "stdout: " << hub->stdout_text << "\nstderr: " << hub->stderr_text;
    EXPECT_EQ(desktop_libraries_in(hub->maps()), std::vector<std::string>{});
    if (c.says.empty())
      EXPECT_EQ(hub->stderr_text.find("[Kalvory Shell]"), std::string::npos) << hub->stderr_text;
    else
      EXPECT_NE(hub->stderr_text.find(c.says), std::string::npos) << hub->stderr_text;
  }
}

// What the hub keeps in the temporary folder (its private folder for speech files, made at the
// first preview) goes with it when it is stopped: nothing of it is left in its own TMPDIR.
TEST_F(HeadlessStart, LeavesNothingInTheTemporaryFolderWhenStopped) {
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directory(tmp);
  test::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  test::ScopedEnv display("DISPLAY", nullptr);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv no_sound_server("PULSE_SERVER", ("unix:" + (home_.path() / "no-sound-server").string()).c_str());
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    auto hub = start_hub_program({"--headless"});
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->wait_for_address()) << hub->stderr_text;
    std::smatch address;
    ASSERT_TRUE(std::regex_search(hub->stdout_text, address,
                                  std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")));
    HttpRequest preview{"POST", "http://127.0.0.1:" + address[1].str() + "/ipc/preview_character_voice",
                        {{"Authorization", "Bearer " + address[2].str()}},
                        R"({"text":"Hello there","ttsVoice":"","ttsRate":180})"};
    preview.timeout = std::chrono::seconds(60);
    auto answer = http_fetch(HttpClientConfig{}, preview);
    ASSERT_TRUE(answer) << answer.error();
    // Synthesised into the private folder; played on no sound server, which is the answer's error.
    EXPECT_EQ(answer->status, 400) << answer->body;
    auto made = names_in(tmp);
    ASSERT_EQ(made.size(), 1u) << testing::PrintToString(made);
    EXPECT_EQ(made[0].rfind("kalvory-", 0), 0u) << made[0];

    EXPECT_EQ(hub->stop(signal_number), 0) << "a clean exit";
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{});
  }
}

// Windowed, the tray's icon is written into a folder only the hub's user can reach; without
// XDG_RUNTIME_DIR that is a folder the hub makes in the temporary folder, and it goes with the hub.
// No StatusNotifier host is needed: the icon is stored before the tray asks for one.
class WindowedStart : public HeadlessStart {};

TEST_F(WindowedStart, LeavesNothingInTheTemporaryFolderWhenStopped) {
  test::XvfbServer x;
  if (!x.running()) GTEST_SKIP() << "no X server for the window: " << x.failure();
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directory(tmp);
  test::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv display("DISPLAY", x.display().c_str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  test::ScopedEnv backend("GDK_BACKEND", "x11");
  test::ScopedEnv module("KALVORY_SHELL_MODULE", nullptr);  // the one beside the program
  // No session bus (and none started for the display): the tray finds no host, as on a bare X.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_.path() / "no-bus").string()).c_str());
  test::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  test::ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
  test::ScopedEnv no_sound_server("PULSE_SERVER", ("unix:" + (home_.path() / "no-sound-server").string()).c_str());
  auto tray_icon_stored = [&] {
    for (const auto& entry : fs::directory_iterator(tmp))
      if (entry.path().filename().string().rfind("kalvory-hub-", 0) == 0 &&
          fs::exists(entry.path() / "kalvory-tray.png"))
        return true;
    return false;
  };
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    auto hub = start_hub_program({});
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->wait_until(tray_icon_stored, std::chrono::milliseconds(50)))
        << testing::PrintToString(names_in(tmp)) << "\nstderr: " << hub->stderr_text;

    EXPECT_EQ(hub->stop(signal_number), 0) << "a clean exit";
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());  // the next start's wait
  }
}

}  // namespace
}  // namespace kh

namespace kh {
namespace {

// The data folder holds the settings that say where the hub connects and what it runs: one that
// another account made, or may write to, is refused at start with a line saying why, and so is a
// start with no home folder at all (never a fixed folder in the shared temporary folder).
TEST_F(HeadlessStart, RefusesADataFolderAnotherAccountCouldHaveMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  const fs::path data = home_.data_dir();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"writable by all", [&] { fs::permissions(data, fs::perms::all); }, "can be written by other users"},
      {"group-writable, another group", [&] {
         fs::permissions(data, fs::perms::owner_all | fs::perms::group_all);
         EXPECT_EQ(::chown(data.c_str(), 0, 65534), 0);
       }, "can be written by other users"},
      {"another account's", [&] {
         fs::permissions(data, fs::perms::owner_all);
         EXPECT_EQ(::chown(data.c_str(), 65534, 65534), 0);
       }, "belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto hub = start_hub_program({"--headless"});
    ASSERT_TRUE(hub);
    EXPECT_FALSE(hub->wait_for_address()) << hub->stdout_text;
    EXPECT_NE(hub->stderr_text.find("Kalvory Hub cannot start: the data folder " + data.string()), std::string::npos)
        << hub->stderr_text;
    EXPECT_NE(hub->stderr_text.find(c.says), std::string::npos) << hub->stderr_text;
    EXPECT_EQ(::chown(data.c_str(), 0, 0), 0);
  }

  // Without HOME: an account whose entry names a home that does not exist (nobody's), and one
  // with no entry at all. Another account prepared the old fallback, with settings of its own.
  // In /tmp itself: the test's own temporary folder is closed to other accounts.
  struct SharedFolder {
    fs::path dir;
    SharedFolder() {
      std::string pattern = "/tmp/kh-shared-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~SharedFolder() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
    const fs::path& path() const { return dir; }
  } shared;
  ASSERT_FALSE(shared.path().empty());
  fs::permissions(shared.path(), fs::perms::all);
  fs::create_directories(shared.path() / ".kalvory");
  fs::permissions(shared.path() / ".kalvory", fs::perms::all);
  std::ofstream(shared.path() / ".kalvory/desktop_config.json") << test::safe_settings_json(R"({"language":"en"})");
  fs::permissions(shared.path() / ".kalvory/desktop_config.json", fs::perms::all);
  std::vector<std::string> env = {"TMPDIR=" + shared.path().string(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"};
  ProgramForOtherAccounts program;
  ASSERT_EQ(program.failure(), "");
  const std::pair<uid_t, std::string> accounts[] = {
      {65534, "the home folder of the password database, /nonexistent, does not exist"},
      {54321, "the password database has no entry for uid 54321"},
  };
  for (const auto& [uid, says] : accounts) {
    SCOPED_TRACE(uid);
    auto hub = start_hub_program_as(program.path(), uid, env);
    ASSERT_TRUE(hub);
    ASSERT_EQ(hub->start_failure, "");
    EXPECT_FALSE(hub->wait_for_address()) << hub->stdout_text;
    EXPECT_NE(hub->stderr_text.find("Kalvory Hub cannot start: no home folder: HOME is not set and " + says),
              std::string::npos)
        << hub->stderr_text;
  }

  // The user's own folder is made private and used.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto hub = start_hub_program({"--headless"});
  ASSERT_TRUE(hub);
  ASSERT_TRUE(hub->wait_for_address()) << hub->stderr_text;
  struct stat info{};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace kh
