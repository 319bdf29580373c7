// The process's private folder is removed whole also when a file appears in it while it is being
// removed (a synthesiser still writing a name handed out before): the kernel holds the removal's
// first attempt at the folder until the test has put such a file there.
#include "platform/process_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

// Runs `remove` on a thread of its own whose every folder removal (unlinkat with AT_REMOVEDIR)
// waits until `on_folder_removal` has run on the test's thread; the removal then goes ahead as
// asked. Only that thread is filtered, and the filter ends with it. False when the kernel offers
// no such filter here.
template <class Remove, class OnRemoval>
bool remove_while_watching_folder_removals(Remove remove, OnRemoval on_folder_removal) {
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return false;
  std::promise<int> installed;  // the listener, or -errno
  auto listener_known = installed.get_future();
  std::thread remover([&] {
    constexpr unsigned kFlagsLow =
        offsetof(struct seccomp_data, args[2]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_REMOVEDIR, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      installed.set_value(-errno);
      return;
    }
    const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    installed.set_value(listener < 0 ? -errno : static_cast<int>(listener));
    if (listener < 0) return;
    remove();
    ::close(done[1]);
    done[1] = -1;
  });
  const int listener = listener_known.get();
  if (listener >= 0) {
    // Answers each removal until the remover is done.
    for (;;) {
      struct pollfd watch[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watch[1].revents != 0 || (watch[0].revents & POLLIN) == 0) break;
      struct seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      on_folder_removal();
      struct seccomp_notif_resp answer{};
      answer.id = request.id;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
  }
  remover.join();
  if (listener >= 0) ::close(listener);
  ::close(done[0]);
  if (done[1] >= 0) ::close(done[1]);
  return listener >= 0;
}

TEST(ProcessFolder, AFileThatAppearsAfterTheFirstRoundGoesWithTheFolder) {
  test::TempHome home;
  platform::ProcessFolder folder;
  auto made = platform::process_folder(folder, home.path() / "kalvory-XXXXXX");
  ASSERT_TRUE(made) << made.error();
  std::ofstream(*made / "clip.wav") << "RIFF";

  int removals = 0;
  const bool watched = remove_while_watching_folder_removals(
      [&] { platform::remove_process_folder(folder, true); },
      [&] {
        // The first round has emptied the folder and now removes it: a late file comes first.
        if (++removals == 1) std::ofstream(*made / "late.wav") << "RIFF";
      });
  if (!watched) GTEST_SKIP() << "this kernel offers no seccomp user notification";
  EXPECT_GE(removals, 2) << "the folder was removed before the late file came";
  EXPECT_FALSE(fs::exists(fs::symlink_status(*made))) << "left behind with its late file";
}

}  // namespace
}  // namespace kh
