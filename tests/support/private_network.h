#pragma once
// A network of the test's own, so that peers can come from LAN addresses without touching the
// machine's network: the calling thread moves into a new network namespace whose loopback interface
// also carries the given addresses. Everything the thread starts afterwards (the hub's threads,
// fake servers, child processes) lives there too, 127.0.0.1 included. Needs root.
#include <string>
#include <vector>

namespace kh::test {

class PrivateNetwork {
 public:
  explicit PrivateNetwork(const std::vector<std::string>& addresses);
  // The thread goes back to the network it came from.
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Empty when the network is up with every address; else what failed.
  const std::string& error() const { return error_; }

 private:
  int original_ = -1;
  std::string error_;
};

}  // namespace kh::test
