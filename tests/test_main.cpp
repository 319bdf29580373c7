// The entry of every test program: as in the hub, a peer that closes its end while a test or the
// code under test writes is that write's error (EPIPE), never the end of the test process.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
