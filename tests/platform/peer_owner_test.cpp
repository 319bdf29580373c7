#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include "support/other_account.h"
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

// Real sockets in the states that matter: the user's peer after the server closed its side (still
// the user's), and another account's peer that sent its bytes and closed before the server looked
// (root's orphan, which must not pass for a hub running as root).
TEST(PeerOwner, ASocketItsOwnerClosedBelongsToNoOne) {
  {
    Listener listener;
    int client = connect_to(listener.port);
    ASSERT_GE(client, 0);
    int conn = -1;
    auto [peer, server] = listener.accept_one(conn);
    ::shutdown(conn, SHUT_WR);
    char byte = 0;
    ASSERT_EQ(::read(client, &byte, 1), 0) << "the peer has seen the server's end close";
    EXPECT_EQ(platform::tcp_peer_uid(peer, server), ::geteuid()) << "close-wait, still held by the user";
    EXPECT_TRUE(platform::peer_is_same_user(peer, server));
    ::close(client);
    ::close(conn);
  }
  {
    // A client that sent its request and shut its sending side, waiting for the answer.
    Listener listener;
    int client = connect_to(listener.port);
    ASSERT_GE(client, 0);
    int conn = -1;
    auto [peer, server] = listener.accept_one(conn);
    ::shutdown(client, SHUT_WR);
    char byte = 0;
    ASSERT_EQ(::read(conn, &byte, 1), 0) << "the server has seen the peer's end shut";
    EXPECT_TRUE(platform::peer_is_same_user(peer, server)) << "fin-wait-2, still held by the user";
    ::close(client);
    ::close(conn);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener listener;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = connect_to(listener.port);
    if (fd < 0) ::_exit(1);
    (void)::write(fd, "GET / HTTP/1.1\r\n\r\n", 18);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);  // gone before the server even takes the connection
  ASSERT_EQ(WEXITSTATUS(status), 0);
  int conn = -1;
  auto [peer, server] = listener.accept_one(conn);
  EXPECT_EQ(platform::tcp_peer_uid(peer, server), std::nullopt);
  EXPECT_FALSE(platform::peer_is_same_user(peer, server));
  ::close(conn);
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
    auto row = platform::tcp_table_row(c.peer, c.server, dir.string());
    EXPECT_EQ(row ? std::optional<uid_t>(row->uid) : std::nullopt, c.uid) << c.peer.address << ":" << c.peer.port;
  }
}

// The kernel's answer for one socket, as a netlink message of socket diagnostics.
std::string diag_message(const platform::SocketRow& row) {
  std::string out(NLMSG_SPACE(sizeof(inet_diag_msg)), '\0');
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  inet_diag_msg message{};
  message.idiag_family = AF_INET;
  message.idiag_state = static_cast<std::uint8_t>(row.state);
  message.idiag_uid = row.uid;
  message.idiag_inode = static_cast<std::uint32_t>(row.inode);
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &message, sizeof message);
  return out;
}

std::string diag_error(int error) {
  std::string out(NLMSG_SPACE(sizeof(nlmsgerr)), '\0');
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
  header.nlmsg_type = NLMSG_ERROR;
  nlmsgerr body{};
  body.error = -error;
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
  return out;
}

// Every answer the kernel can give about the peer's socket, read by both readers: only a socket a
// process still holds (established or half closed, with an inode) names its owner. A peer that sent
// its request and closed at once leaves a fin-wait-2 row charged to root with no inode; taking that
// for root would let any account pass for a hub that runs as root.
TEST(PeerOwner, OnlyALiveSocketNamesItsOwner) {
  const uid_t me = 1000;
  struct Case {
    const char* what;
    std::optional<platform::SocketRow> row;  // none: the kernel lists no such socket
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"established", platform::SocketRow{1, me, 4242}, me},
      {"close-wait: the server closed first, the peer still holds it", platform::SocketRow{8, me, 4242}, me},
      {"fin-wait-2 after the peer closed", platform::SocketRow{5, 0, 0}, std::nullopt},
      {"fin-wait-2, the peer only shut its sending side", platform::SocketRow{5, me, 4242}, me},
      {"fin-wait-1, the peer only shut its sending side", platform::SocketRow{4, me, 4242}, me},
      {"fin-wait-1 after the peer closed", platform::SocketRow{4, 0, 0}, std::nullopt},
      {"time-wait", platform::SocketRow{6, 0, 0}, std::nullopt},
      {"last-ack", platform::SocketRow{9, 0, 0}, std::nullopt},
      {"established but no longer held", platform::SocketRow{1, me, 0}, std::nullopt},
      {"listening", platform::SocketRow{10, me, 4242}, std::nullopt},
      {"no such socket", std::nullopt, std::nullopt},
  };
  test::TempHome home;
  const char* header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // A pair of ends no live socket has, so that the kernel's diagnostics say "not found" for both
  // ends and the text tables decide.
  const platform::TcpEnd peer{"127.0.0.1", 40000}, server{"127.0.0.1", 9};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Socket diagnostics.
    std::string answer = c.row ? diag_message(*c.row) : diag_error(ENOENT);
    auto read = platform::parse_sock_diag_answer(answer);
    ASSERT_EQ(read.kind, c.row ? platform::DiagAnswer::found : platform::DiagAnswer::missing);
    EXPECT_EQ(c.row ? platform::socket_row_owner(read.row) : std::nullopt, c.owner);
    // The text tables, read where the kernel offers no diagnostics.
    auto dir = home.path() / ("net" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    std::ofstream table(dir / "tcp");
    table << header;
    if (c.row)
      table << "   0: 0100007F:9C40 0100007F:0009 " << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
            << c.row->state << std::dec << " 00000000:00000000 00:00000000 00000000  " << c.row->uid << "        0 "
            << c.row->inode << " 1 0\n";
    table.close();
    std::ofstream(dir / "tcp6") << header;
    EXPECT_EQ(platform::tcp_peer_uid(peer, server, dir.string()), c.owner);
  }
  // Answers that tell nothing send the lookup to the text tables.
  for (const std::string& unclear : {diag_error(EOPNOTSUPP), diag_error(EINVAL), std::string("short"),
                                     diag_message({1, me, 1}).substr(0, NLMSG_HDRLEN + 4)}) {
    EXPECT_EQ(platform::parse_sock_diag_answer(unclear).kind, platform::DiagAnswer::unsupported);
  }
}

// The service's end of a connection the hub made: a server that has not taken the connection yet
// (no inode) is its listener's owner. A half-open handshake is charged to root whoever listens, and
// the first bytes sent would complete it: it must not pass for root's service.
TEST(PeerOwner, TheServiceEndNamesItsListenersOwner) {
  const uid_t them = 65534;
  using End = platform::ServiceEnd;
  struct Case {
    const char* what;
    platform::SocketRow row;
    End::Kind kind;
    uid_t uid;
  };
  const Case cases[] = {
      {"established, taken by the server", {1, them, 4242}, End::owned, them},
      {"established, not taken yet", {1, them, 0}, End::owned, them},
      {"the listener, when the connection has no socket yet", {10, them, 4242}, End::owned, them},
      {"half-open handshake", {3, 0, 0}, End::unknown, 0},
      {"the server shut its sending side and still reads", {4, them, 4242}, End::owned, them},
      {"closed by the server", {4, 0, 0}, End::gone, 0},
      {"closed by the server, still charged to it", {5, them, 0}, End::gone, 0},
      {"time-wait", {6, 0, 0}, End::gone, 0},
  };
  for (const auto& c : cases) {
    const End end = platform::service_row_end(c.row);
    EXPECT_EQ(end.kind, c.kind) << c.what;
    if (c.kind == End::owned) EXPECT_EQ(end.uid, c.uid) << c.what;
  }
}

// The machine's account ranges from its login.defs, read as useradd reads it, and which uids they
// make system accounts.
TEST(PeerOwner, SystemAccountsComeFromTheMachinesLoginDefs) {
  using Ranges = platform::AccountRanges;
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no such file
    uid_t system_first, system_last;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 1, 999},
      {"empty", "", 1, 999},
      {"Debian's: the system keys commented out", "#SYS_UID_MIN 101\n#SYS_UID_MAX 999\nUID_MIN\t\t\t 1000\n", 1, 999},
      {"both system keys", "SYS_UID_MIN 100\nSYS_UID_MAX 499\nUID_MIN 1000\n", 100, 499},
      {"no system keys: below UID_MIN", "UID_MIN 500\nUID_MAX 60000\n", 1, 499},
      {"only SYS_UID_MIN", "SYS_UID_MIN 201\nUID_MIN 2000\n", 201, 1999},
      {"only SYS_UID_MAX", "SYS_UID_MAX 300\n", 1, 300},
      {"leading and trailing blanks, CRLF", "  \tSYS_UID_MIN   150 \r\n\tSYS_UID_MAX\t250\t\r\n", 150, 250},
      {"a comment after the value spoils it", "SYS_UID_MAX 400 # services\n", 1, 999},
      {"quoted", "SYS_UID_MAX \"400\"\n", 1, 400},
      {"hex and octal, as useradd reads them", "SYS_UID_MIN 0x10\nSYS_UID_MAX 0777\n", 16, 511},
      {"not a number", "UID_MIN lots\nSYS_UID_MAX -5\n", 1, 999},
      {"the last line of a key counts", "UID_MIN 500\nUID_MIN 800\n", 1, 799},
      {"a key only begins a line", "# UID_MIN 500\nMAIL_DIR /var/mail UID_MIN 500\n", 1, 999},
      {"a system range reaching people's accounts stops below them", "SYS_UID_MAX 5000\nUID_MIN 1000\n", 1, 999},
      {"SYS_UID_MIN 0: root is not a system account here", "SYS_UID_MIN 0\nSYS_UID_MAX 99\n", 1, 99},
      {"no last line break", "SYS_UID_MAX 123", 1, 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ranges ranges = platform::parse_login_defs(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(ranges.system_first, c.system_first);
    EXPECT_EQ(ranges.system_last, c.system_last);
  }

  const Ranges debian = platform::parse_login_defs("UID_MIN 1000\nUID_MAX 60000\n");
  struct Uid {
    uid_t uid;
    bool system;
  };
  const Uid uids[] = {
      {0, false},      {1, true},        {101, true},      {999, true},      {1000, false},    {1001, false},
      {60000, false},  {60001, false},   {61183, false},   {61184, true},    {65519, true},    {65520, false},
      {65534, false},  {65535, false},   {100000, false},  {4294967294u, false},
  };
  for (const auto& u : uids) EXPECT_EQ(platform::is_system_account(u.uid, debian), u.system) << u.uid;
  // People's accounts are never system accounts, even in systemd's range; nor is the overflow uid.
  EXPECT_FALSE(platform::is_system_account(61184, platform::parse_login_defs("UID_MIN 1000\nUID_MAX 70000\n")));
  Ranges overflow = debian;
  overflow.overflow = 65000;
  EXPECT_FALSE(platform::is_system_account(65000, overflow));
  EXPECT_TRUE(platform::is_system_account(65001, overflow));

  // From the files themselves.
  test::TempHome home;
  const auto missing = platform::load_account_ranges((home.path() / "none").string(), (home.path() / "none").string());
  EXPECT_EQ(missing.system_first, 1u);
  EXPECT_EQ(missing.system_last, 999u);
  EXPECT_EQ(missing.overflow, 65534u);
  home.write("login.defs", "SYS_UID_MIN 100\nSYS_UID_MAX 200\n");
  home.write("overflowuid", "65000\n");
  const auto read = platform::load_account_ranges((home.path() / "login.defs").string(),
                                                  (home.path() / "overflowuid").string());
  EXPECT_EQ(read.system_first, 100u);
  EXPECT_EQ(read.system_last, 200u);
  EXPECT_EQ(read.overflow, 65000u);
}

TEST(PeerOwner, AServiceOnLoopbackMustBeTheUsersOwnRootsOrASystemAccounts) {
  using platform::LoopbackOwners;
  {
    Listener own;
    int client = connect_to(own.port);
    ASSERT_GE(client, 0);
    sockaddr_in near{};
    socklen_t length = sizeof near;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&near), &length);
    const platform::TcpEnd service{"127.0.0.1", own.port}, from{"127.0.0.1", ntohs(near.sin_port)};
    const auto end = platform::tcp_service_end(service, from);
    EXPECT_EQ(end.kind, platform::ServiceEnd::owned) << "not taken by the server yet";
    EXPECT_EQ(end.uid, ::geteuid());
    EXPECT_TRUE(platform::check_loopback_service(service, from, LoopbackOwners::services));
    EXPECT_TRUE(platform::check_loopback_service(service, from, LoopbackOwners::own_or_root));
    int conn = -1;
    (void)own.accept_one(conn);
    EXPECT_TRUE(platform::check_loopback_service(service, from, LoopbackOwners::services)) << "taken";
    ::close(conn);
    ::close(client);
  }
  EXPECT_TRUE(platform::check_loopback_service({"192.0.2.7", 80}, {"192.0.2.1", 40000}, LoopbackOwners::own_or_root))
      << "not on loopback";

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherAccounts accounts;
  ASSERT_TRUE(accounts.made()) << "useradd failed";
  for (const auto& account : accounts.all()) {
    SCOPED_TRACE(account.who);
    test::OtherAccountListener listener(0, account.uid);
    ASSERT_NE(listener.port(), 0);
    int client = connect_to(listener.port());
    ASSERT_GE(client, 0);
    sockaddr_in near{};
    socklen_t length = sizeof near;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&near), &length);
    const platform::TcpEnd service{"127.0.0.1", listener.port()}, from{"127.0.0.1", ntohs(near.sin_port)};
    const std::string refusal =
        "the service at 127.0.0.1:" + std::to_string(listener.port()) + " belongs to another account; nothing was sent to it";
    auto as_service = platform::check_loopback_service(service, from, LoopbackOwners::services);
    EXPECT_EQ(as_service ? "" : as_service.error(), account.system ? "" : refusal);
    // The clock is never a system account's.
    auto as_clock = platform::check_loopback_service(service, from, LoopbackOwners::own_or_root);
    EXPECT_EQ(as_clock ? "" : as_clock.error(), refusal);
    ::close(client);
  }
}

}  // namespace
}  // namespace kh
