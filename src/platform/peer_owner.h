#pragma once
// Which local user is at the other end of a loopback TCP connection. A loopback peer is not
// necessarily the user running the hub: any account on this machine can connect to 127.0.0.1, so
// servers that act for the user (terminal delivery, the sign-in callback, the user's cloud
// account) ask who owns the peer's socket before they treat it as the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kh::platform {

// One end of a TCP connection: an IPv4 or IPv6 address literal and a port.
struct TcpEnd {
  std::string address;
  std::uint16_t port = 0;
};

// One socket as the kernel lists it: its TCP state (the kernel's numbering: 1 established,
// 8 close-wait, ...), the uid it is charged to and its inode (0 once no process holds it).
struct SocketRow {
  int state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// Who owns the socket a row describes. Only a socket that a process still holds tells: one that
// is established, half closed by either end (close-wait, fin-wait) and has an inode. A socket
// closed by its owner lingers in the table charged to root with no inode (or in time-wait), so
// any other row tells nobody.
std::optional<uid_t> socket_row_owner(const SocketRow& row);

// What the kernel answers to a socket-diagnostics request for one socket.
struct DiagAnswer {
  enum Kind { found, missing, unsupported } kind = unsupported;
  SocketRow row;
};
// Reads a netlink answer (one or more messages) to such a request: the socket's row, "no such
// socket", or "cannot tell" (an error other than "not found", or bytes that make no sense).
DiagAnswer parse_sock_diag_answer(std::string_view bytes);

// The row of the socket whose local end is `peer` and whose remote end is `server` (the
// connection as the peer sees it) in the kernel's text tables (tcp and tcp6 in `proc_net`).
std::optional<SocketRow> tcp_table_row(const TcpEnd& peer, const TcpEnd& server,
                                       const std::string& proc_net = "/proc/net");

// The uid owning the peer's socket: asked of the kernel for that one socket (socket diagnostics);
// where the kernel offers no socket diagnostics, read from the text tables in `proc_net`. None when
// no live socket tells (the peer is on another machine, has closed its end, or is gone).
std::optional<uid_t> tcp_peer_uid(const TcpEnd& peer, const TcpEnd& server,
                                  const std::string& proc_net = "/proc/net");

// True when the peer is on a loopback address and its socket belongs to the user running the hub.
bool peer_is_same_user(const TcpEnd& peer, const TcpEnd& server);

}  // namespace kh::platform
