#pragma once
// A desktop application for delivery tests under a private X server: a program of its own that
// names itself like a terminal or editor (its process name), shows one titled window and reports
// the paste chord it got, the clipboard text at that moment, and "enter" when Return comes.
#include <string>
#include <sys/types.h>

namespace kh::test {

class FakeXApp {
 public:
  // Starts on `display` (":N") and returns once its window exists (mapped unless minimised).
  FakeXApp(const std::string& display, const char* process_name, bool start_minimised);
  ~FakeXApp();
  FakeXApp(const FakeXApp&) = delete;
  FakeXApp& operator=(const FakeXApp&) = delete;

  // Everything the program reported until it ended (Return) or 20 s passed.
  std::string report();

 private:
  std::string read_line_block();
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

// Takes the clipboard from the hub's serving connection and waits until that connection has
// closed, so that stopping the X server never breaks a live connection of this process.
void release_x_clipboard(const std::string& display_name);

}  // namespace kh::test
