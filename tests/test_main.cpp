// The entry of every test program: as in the hub, a peer that closes its end while a test or the
// code under test writes is that write's error (EPIPE), never the end of the test process. As the
// hub does at its end, the program removes the private folders it made in the temporary folder
// (its speech files', its run-time files'; tests outside a temporary home make theirs in the
// shared one).
#include <gtest/gtest.h>

#include <csignal>

#include "platform/runtime_dir.h"
#include "speech/temp_files.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  int failed = RUN_ALL_TESTS();
  kh::end_temp_files();
  kh::platform::end_private_runtime_dir();
  return failed;
}
