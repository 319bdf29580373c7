#pragma once
// Which local user is at the other end of a loopback TCP connection. A loopback peer is not
// necessarily the user running the hub: any account on this machine can connect to 127.0.0.1, so
// servers that act for the user (terminal delivery, the sign-in callback, the user's cloud
// account) ask who owns the peer's socket before they treat it as the user.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kh::platform {

// One end of a TCP connection: an IPv4 or IPv6 address literal and a port.
struct TcpEnd {
  std::string address;
  std::uint16_t port = 0;
};

// The uid owning the socket whose local end is `peer` and whose remote end is `server` (the
// connection as the peer sees it), read from the kernel's socket tables (/proc/net/tcp and tcp6).
// None when no such socket is listed (the peer is on another machine, or already gone).
// `proc_net` names the folder holding those tables, so tests can hand in their own.
std::optional<uid_t> tcp_peer_uid(const TcpEnd& peer, const TcpEnd& server,
                                  const std::string& proc_net = "/proc/net");

// True when the peer is on a loopback address and its socket belongs to the user running the hub.
bool peer_is_same_user(const TcpEnd& peer, const TcpEnd& server);

}  // namespace kh::platform
