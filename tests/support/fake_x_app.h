#pragma once
// A desktop application for delivery tests under a private X server: a program of its own that
// names itself like a terminal or editor (its process name), shows one titled window and reports
// the paste chord it got, the clipboard text at that moment, and "enter" when Return comes.
#include <string>
#include <sys/types.h>

namespace kh::test {

class FakeXApp {
 public:
  // Starts on `display` (":N") and returns once its window exists (mapped unless minimised). It
  // ends at the first Return, or with `keep_running` only when `end_and_report` asks it to.
  FakeXApp(const std::string& display, const char* process_name, bool start_minimised, bool keep_running = false);
  ~FakeXApp();
  FakeXApp(const FakeXApp&) = delete;
  FakeXApp& operator=(const FakeXApp&) = delete;

  unsigned long window() const { return window_; }
  // Everything the program reported until it ended or 20 s passed.
  std::string report();
  // Asks the program to end, by a message that reaches it after every key already sent, and gives
  // what it received until then followed by "end".
  std::string end_and_report();

 private:
  std::string read_line_block();
  std::string display_;
  pid_t pid_ = -1;
  int read_fd_ = -1;
  unsigned long window_ = 0;
};

// A window manager that announces itself (`_NET_SUPPORTING_WM_CHECK`) and grants no activation
// request, as one that prevents focus stealing does: `_NET_ACTIVE_WINDOW` stays on its own window.
class StubbornWindowManager {
 public:
  explicit StubbornWindowManager(const std::string& display);
  ~StubbornWindowManager();
  StubbornWindowManager(const StubbornWindowManager&) = delete;
  StubbornWindowManager& operator=(const StubbornWindowManager&) = delete;

 private:
  void* display_ = nullptr;
};

// The program that owns the CLIPBOARD selection now, 0 for none.
unsigned long x_clipboard_owner(const std::string& display_name);

// Takes the clipboard from the hub's serving connection and waits until that connection has
// closed, so that stopping the X server never breaks a live connection of this process.
void release_x_clipboard(const std::string& display_name);

}  // namespace kh::test
