#pragma once
// A private X server (Xvfb) for tests that need a display: started on a free display number,
// stopped with the object.
#include <string>

namespace kh::test {

class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& failure() const { return failure_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string display_;
  std::string failure_;
};

}  // namespace kh::test
