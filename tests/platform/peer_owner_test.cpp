#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.h"

namespace kh {
namespace {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }

  // Accepts one connection and names both of its ends as the server sees them.
  std::pair<platform::TcpEnd, platform::TcpEnd> accept_one(int& conn) const {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    conn = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return {{text, ntohs(peer.sin_port)}, {"127.0.0.1", port}};
  }
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
}

TEST(PeerOwner, ALoopbackPeerOfThisUserIsTheUser) {
  Listener listener;
  int client = connect_to(listener.port);
  ASSERT_GE(client, 0);
  int conn = -1;
  auto [peer, server] = listener.accept_one(conn);
  EXPECT_EQ(platform::tcp_peer_uid(peer, server), ::geteuid());
  EXPECT_TRUE(platform::peer_is_same_user(peer, server));
  // The same port from another address is another socket.
  EXPECT_FALSE(platform::peer_is_same_user({"127.0.0.2", peer.port}, server));
  ::close(conn);
  ::close(client);
}

TEST(PeerOwner, ALoopbackPeerOfAnotherUserIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener listener;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = connect_to(listener.port);
    char byte = 0;
    ::read(ready[0], &byte, 1);  // hold the connection until the parent has looked
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int conn = -1;
  auto [peer, server] = listener.accept_one(conn);
  EXPECT_EQ(platform::tcp_peer_uid(peer, server), uid_t{65534});
  EXPECT_FALSE(platform::peer_is_same_user(peer, server));
  ::write(ready[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(conn);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(PeerOwner, ReadsBothKernelTables) {
  test::TempHome home;
  auto dir = home.path() / "net";
  std::filesystem::create_directories(dir);
  const char* header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 127.0.0.1:40000 -> 127.0.0.1:8080, uid 1000; ::1:40001 -> ::1:8080, uid 1001;
  // a v4 peer on a dual-stack socket (::ffff:127.0.0.1:40002), uid 1002.
  std::ofstream(dir / "tcp") << header
      << "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n";
  std::ofstream(dir / "tcp6") << header
      << "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 "
         "00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
      << "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 "
         "00000000:00000000 00:00000000 00000000  1002        0 3 1 0\n";
  struct Case {
    platform::TcpEnd peer, server;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {{"127.0.0.1", 40000}, {"127.0.0.1", 8080}, 1000},
      {{"::1", 40001}, {"::1", 8080}, 1001},
      {{"[::1]", 40001}, {"[::1]", 8080}, 1001},
      {{"127.0.0.1", 40002}, {"127.0.0.1", 8080}, 1002},
      {{"127.0.0.1", 40000}, {"127.0.0.1", 8081}, std::nullopt},
      {{"not an address", 40000}, {"127.0.0.1", 8080}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::tcp_peer_uid(c.peer, c.server, dir.string()), c.uid) << c.peer.address << ":" << c.peer.port;
  }
}

}  // namespace
}  // namespace kh
