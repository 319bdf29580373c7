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

#include "core/result.h"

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

// What the kernel tells of the service's end of a connection this process made.
struct ServiceEnd {
  // owned: a live socket, charged to `uid`. gone: the service closed its end or has none, so no
  // one hears what is sent. unknown: anything else (a half-open handshake, charged to root whoever
  // listens, is completed by the first bytes sent).
  enum Kind { owned, gone, unknown } kind = unknown;
  uid_t uid = 0;
};

// The service's end from the row of its socket: a connection the server has not taken yet has no
// inode and is charged to its listener's owner; the taker's once taken. A listener's row (the
// kernel's answer when the connection has no socket of its own) names its owner too.
ServiceEnd service_row_end(const SocketRow& row);

// The service's end of the connection this process made from `own` to `service`.
ServiceEnd tcp_service_end(const TcpEnd& service, const TcpEnd& own, const std::string& proc_net = "/proc/net");

// How this machine hands out uids, as useradd does: system accounts (what `useradd --system` makes
// for a service's installer) and people's accounts (UID_MIN..UID_MAX).
struct AccountRanges {
  uid_t system_first = 1, system_last = 999;
  uid_t people_first = 1000, people_last = 60000;
  uid_t overflow = 65534;  // what the kernel shows for a uid it cannot map
};

// The ranges that the text of /etc/login.defs gives (none: the file is missing): SYS_UID_MIN..
// SYS_UID_MAX, or below UID_MIN where those are missing; a system range reaching UID_MIN stops
// below it.
AccountRanges parse_login_defs(std::optional<std::string_view> text);

// The ranges of this machine, and its overflow uid.
AccountRanges load_account_ranges(const std::string& login_defs = "/etc/login.defs",
                                  const std::string& overflow_uid = "/proc/sys/kernel/overflowuid");

// A system account: in the system range, or in the range systemd gives services with dynamic users
// (61184..65519). Never root (it passes as itself), `nobody`, the overflow uid or a person's account.
bool is_system_account(uid_t uid, const AccountRanges& ranges);

// Whose listening end on loopback may hear the hub. services: the user, root or a system account (a
// service the administrator installed runs as one). own_or_root: the user or root only (the
// simulated clock, which no installer sets up).
enum class LoopbackOwners { own_or_root, services };

// Any account may listen on a free loopback port, so before a token or the user's text goes to a
// service there, its end must belong to one of `owners`: any other account's (`nobody`, another
// person's), or one whose owner the kernel cannot tell, is refused with the address named. An end
// already gone passes (nothing is heard; the send fails on its own), and so do other addresses.
Status check_loopback_service(const TcpEnd& service, const TcpEnd& own, LoopbackOwners owners);

}  // namespace kh::platform
