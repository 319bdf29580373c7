#pragma once
// Child programs, started with an argument vector (never through a shell), with pipes, a deadline
// and a kill on time-out. A child gets standard input, output and error and no other descriptor of
// the hub.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kh::platform {

// What run_child keeps of each of the child's output streams; the rest is read and dropped.
inline constexpr std::size_t kCapturedOutputLimit = 1024 * 1024;

struct ChildRun {
  // argv[0] is looked up with find_program when it holds no "/", and the program found is started
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) the environment
  std::string stdin_text;
  std::chrono::milliseconds deadline{10000};
};

struct ChildOutput {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
};

// Runs the program to its end, or kills it at the deadline (an error "timed out after {} ms").
Result<ChildOutput> run_child(const ChildRun& run);

// Runs the program with its standard streams on /dev/null and waits for it to end: its exit code,
// or -1 when a signal ended it. Killed at the deadline (an error "timed out after {} ms"). For
// launchers whose children (a browser) may keep running long after they return.
Result<int> run_child_for_exit(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

// Starts the program and does not wait for it; its exit is collected in the background.
Status spawn_detached(const std::vector<std::string>& argv);

// What run_launcher keeps of the launcher's standard error: its last bytes.
inline constexpr std::size_t kLauncherErrorLimit = 4096;
// How much more of it run_launcher reads once the launcher has ended (a pipe holds 64 KiB).
inline constexpr std::size_t kLauncherDrainLimit = 65536;

// How a launcher (a program that starts another and may or may not wait for it) did within its wait.
struct LauncherOutcome {
  bool still_running = false;  // it runs on: it got as far as starting what it launches
  int exit_code = -1;          // once it ended: its exit code, -1 when a signal ended it
  int signal = 0;              // the signal that ended it, if one did
  std::string err;             // the end of what it wrote on standard error (kLauncherErrorLimit)
};

// Starts the launcher with standard input and output on /dev/null and waits up to `wait` for it to
// end. One still running then is never killed: what it (or a program it started) writes on
// standard error is read and dropped in the background until they close it, and its exit is
// collected there too, so it never lingers as a zombie.
Result<LauncherOutcome> run_launcher(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

// The full path of a program found on PATH, if any. Only absolute PATH entries are searched: an
// empty or relative entry would find programs in whatever folder the hub was started from.
std::optional<std::string> find_program(const std::string& name);

}  // namespace kh::platform
