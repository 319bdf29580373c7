/*
 * Finds which local account owns a TCP connection's far end on the loopback interface, so that a
 * peer or service owned by another account can be turned away. Address text is first made into one
 * 16-byte form. The kernel is then asked through netlink sock_diag for the exact socket, and its
 * reply is read by parse_sock_diag_answer. When that reply settles nothing, the /proc/net tcp and
 * tcp6 text tables are searched instead. socket_row_owner and service_row_end turn a found row
 * into an owner from its TCP state and inode. Account ranges read from login.defs decide which
 * foreign owners check_loopback_service lets through.
 */
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kh::platform {

namespace {

// An address as the kernel tables print it: 16 bytes, IPv4 as its IPv4-mapped IPv6 form, so that
// a v4 peer found in tcp6 (a dual-stack socket) compares equal to the same peer in tcp.
using Address16 = std::array<unsigned char, 16>;

std::optional<Address16> parse_literal(const std::string& text) {
  Address16 out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0100007F:1F90" (tcp) or 32 hex digits then ":PORT" (tcp6). The address words are printed in
// the machine's byte order, each 32-bit word as one hex number.
std::optional<std::pair<Address16, std::uint16_t>> parse_table_end(const std::string& field) {
  // The split is at the first colon. IPv6 addresses in these tables are plain hex digits with no
  // colons, so the only colon is the one before the port.
  auto colon = field.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string hex = field.substr(0, colon);
  std::string port_hex = field.substr(colon + 1);
  // tcp prints one 32-bit word (8 digits) and tcp6 prints four (32 digits). A port of at most 4
  // hex digits always fits in 16 bits.
  if ((hex.size() != 8 && hex.size() != 32) || port_hex.empty() || port_hex.size() > 4) return std::nullopt;
  std::vector<unsigned char> raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  // Each printed word is the value of a 32-bit load, so its bytes in memory order are the
  // reverse of the printed order on a little-endian machine.
  for (std::size_t w = 0; w < raw.size(); w += 4) {
    // Worked case: "0100007F" gives the bytes 01 00 00 7F and the value 0x0100007F. On a
    // little-endian machine that value is stored as 7F 00 00 01, which is 127.0.0.1. On a
    // big-endian machine the bytes keep their printed order, which is also right.
    std::uint32_t value = (std::uint32_t(raw[w]) << 24) | (std::uint32_t(raw[w + 1]) << 16) |
                          (std::uint32_t(raw[w + 2]) << 8) | std::uint32_t(raw[w + 3]);
    std::memcpy(raw.data() + w, &value, 4);
  }
  Address16 addr{};
  if (raw.size() == 4) {
    addr[10] = 0xff;
    addr[11] = 0xff;
    std::memcpy(addr.data() + 12, raw.data(), 4);
  } else {
    std::memcpy(addr.data(), raw.data(), 16);
  }
  unsigned port = 0;
  for (char c : port_hex) {
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    // Port "1F90" adds up as ((1·16+15)·16+9)·16+0 = 8080.
    port = port * 16 + static_cast<unsigned>(v);
  }
  return std::make_pair(addr, static_cast<std::uint16_t>(port));
}

// Finds the row whose local end is `peer` and whose remote end is `server`, so the row found is
// the peer's own socket. The first matching row decides the result: if its state, uid or inode
// fails to parse, the result is nothing and no later row is tried.
std::optional<SocketRow> find_in_table(const std::string& path, const Address16& peer, std::uint16_t peer_port,
                                       const Address16& server, std::uint16_t server_port) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A line with fewer than ten fields is skipped rather than ending the scan.
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto l = parse_table_end(local);
    auto r = parse_table_end(remote);
    if (!l || !r) continue;
    // The ports are compared before the 16-byte addresses because they are the cheaper test.
    if (l->second != peer_port || r->second != server_port || l->first != peer || r->first != server) continue;
    try {
      std::size_t used = 0;
      SocketRow out;
      // The state column is hex, while uid and inode are decimal. Each field must be read to its
      // end, so text such as "12x" is refused.
      out.state = std::stoi(state, &used, 16);
      if (used != state.size()) return std::nullopt;
      out.uid = static_cast<uid_t>(std::stoul(uid, &used, 10));
      if (used != uid.size()) return std::nullopt;
      out.inode = std::stoull(inode, &used, 10);
      if (used != inode.size()) return std::nullopt;
      return out;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// True only for the ::ffff:0:0/96 prefix that parse_literal and parse_table_end give to IPv4.
bool is_v4(const Address16& addr) {
  return std::all_of(addr.begin(), addr.begin() + 10, [](unsigned char b) { return b == 0; }) && addr[10] == 0xff &&
         addr[11] == 0xff;
}

// Asks the kernel for the one socket whose local end is `local` and whose remote end is `remote`.
DiagAnswer ask_sock_diag(const Address16& local, std::uint16_t local_port, const Address16& remote,
                         std::uint16_t remote_port) {
  // If the netlink socket cannot be made, a default-constructed answer is returned, just as when
  // no reply arrives.
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  // Static and atomic, so calls running at once get different numbers. The reply is matched to its
  // request by this number further down.
  static std::atomic<std::uint32_t> sequence{1};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence.fetch_add(1);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so a socket is found whatever its TCP state, including closing and
  // listening ones.
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local_port);
  request.body.id.idiag_dport = htons(remote_port);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel keeps IPv4 sockets under AF_INET with 4-byte addresses. A mixed or IPv6 pair is
  // sent as AF_INET6 with all 16 bytes, so a mapped address on a dual-stack socket still matches.
  if (is_v4(local) && is_v4(remote)) {
    request.body.sdiag_family = AF_INET;
    std::memcpy(request.body.id.idiag_src, local.data() + 12, 4);
    std::memcpy(request.body.id.idiag_dst, remote.data() + 12, 4);
  } else {
    request.body.sdiag_family = AF_INET6;
    std::memcpy(request.body.id.idiag_src, local.data(), 16);
    std::memcpy(request.body.id.idiag_dst, remote.data(), 16);
  }
  sockaddr_nl kernel{};
  // An nl_pid of zero addresses the kernel itself.
  kernel.nl_family = AF_NETLINK;
  DiagAnswer answer;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    // The kernel answers while it takes the request; the wait only guards against one that does not.
    pollfd ready{fd, POLLIN, 0};
    alignas(nlmsghdr) char buffer[8192];
    // The wait is at most one second. With no reply, the answer keeps its default.
    if (::poll(&ready, 1, 1000) == 1) {
      sockaddr_nl from{};
      socklen_t from_size = sizeof from;
      ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
      // Only a datagram whose sender nl_pid is zero, that is the kernel, is read.
      if (n > 0 && from.nl_pid == 0) {
        auto* first = reinterpret_cast<const nlmsghdr*>(buffer);
        // Only the first message's sequence number is checked before the whole buffer is handed to
        // the parser.
        if (static_cast<std::size_t>(n) >= sizeof(nlmsghdr) && first->nlmsg_seq == request.header.nlmsg_seq)
          answer = parse_sock_diag_answer(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
  }
  ::close(fd);
  return answer;
}

bool is_loopback(const Address16& addr) {
  static const Address16 v6_loopback = [] {
    Address16 a{};
    a[15] = 1;
    return a;
  }();
  if (addr == v6_loopback) return true;
  bool mapped = std::all_of(addr.begin(), addr.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                addr[10] == 0xff && addr[11] == 0xff;
  return mapped && addr[12] == 127;
}

}  // namespace

std::optional<uid_t> socket_row_owner(const SocketRow& row) {
  // Only these four states can give an owner. A row in TIME_WAIT, LISTEN or a SYN state gives
  // nothing.
  const bool open_state = row.state == TCP_ESTABLISHED || row.state == TCP_CLOSE_WAIT || row.state == TCP_FIN_WAIT1 ||
                          row.state == TCP_FIN_WAIT2;
  // The inode is what matters: a socket its owner closed is orphaned (no inode) and charged to
  // root. One its owner only shut for sending (a client that sent its whole request) is held still.
  if (open_state && row.inode != 0) return row.uid;
  return std::nullopt;
}

// Walks the netlink messages in order, and the first SOCK_DIAG_BY_FAMILY message decides the
// answer as found. An ENOENT error or NLMSG_DONE marks the socket as missing. A zero error is an
// acknowledgement and is skipped. Any other error, or a length that does not fit, gives a default
// answer. With none of these seen, the kind is unsupported.
DiagAnswer parse_sock_diag_answer(std::string_view bytes) {
  DiagAnswer answer;
  std::size_t offset = 0;
  bool missing = false;
  while (bytes.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    // This check keeps every read below within `bytes`, even when a message declares a length
    // longer than what was received.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() - offset) return {};
    const char* payload = bytes.data() + offset + NLMSG_HDRLEN;
    const std::size_t payload_size = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      if (payload_size < sizeof error) return {};
      std::memcpy(&error, payload, sizeof error);
      if (error.error == -ENOENT) missing = true;
      else if (error.error != 0) return {};
    } else if (header.nlmsg_type == NLMSG_DONE) {
      missing = true;
    } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      inet_diag_msg message;
      if (payload_size < sizeof message) return {};
      std::memcpy(&message, payload, sizeof message);
      answer.kind = DiagAnswer::found;
      answer.row = {message.idiag_state, static_cast<uid_t>(message.idiag_uid), message.idiag_inode};
      return answer;
    }
    // NLMSG_ALIGN rounds up to 4 bytes. A message of 70 bytes moves the offset by 72, and an
    // offset past the end stops the walk.
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (offset > bytes.size()) break;
  }
  answer.kind = missing ? DiagAnswer::missing : DiagAnswer::unsupported;
  return answer;
}

// tcp is searched before tcp6. An IPv4 peer on a dual-stack listener shows up in tcp6 in mapped
// form and still compares equal.
std::optional<SocketRow> tcp_table_row(const TcpEnd& peer, const TcpEnd& server, const std::string& proc_net) {
  auto peer_addr = parse_literal(peer.address);
  auto server_addr = parse_literal(server.address);
  if (!peer_addr || !server_addr) return std::nullopt;
  for (const char* table : {"/tcp", "/tcp6"}) {
    if (auto row = find_in_table(proc_net + table, *peer_addr, peer.port, *server_addr, server.port)) return row;
  }
  return std::nullopt;
}

// The kernel is asked first. If the peer's socket is missing but our server end is found, the peer
// is gone and the result is nothing. Only a failed, unsupported or fully missing reply falls back
// to the text tables.
std::optional<uid_t> tcp_peer_uid(const TcpEnd& peer, const TcpEnd& server, const std::string& proc_net) {
  auto peer_addr = parse_literal(peer.address);
  auto server_addr = parse_literal(server.address);
  if (!peer_addr || !server_addr) return std::nullopt;
  DiagAnswer answer = ask_sock_diag(*peer_addr, peer.port, *server_addr, server.port);
  if (answer.kind == DiagAnswer::found) return socket_row_owner(answer.row);
  // "Not found" is also what a kernel without TCP diagnostics says: the server's own end, which
  // the caller holds, tells the two apart.
  if (answer.kind == DiagAnswer::missing &&
      ask_sock_diag(*server_addr, server.port, *peer_addr, peer.port).kind == DiagAnswer::found)
    return std::nullopt;
  auto row = tcp_table_row(peer, server, proc_net);
  return row ? socket_row_owner(*row) : std::nullopt;
}

// A peer that is not on loopback is refused outright. Otherwise the owner must equal the effective
// uid, and a missing owner also refuses.
bool peer_is_same_user(const TcpEnd& peer, const TcpEnd& server) {
  auto peer_addr = parse_literal(peer.address);
  if (!peer_addr || !is_loopback(*peer_addr)) return false;
  auto uid = tcp_peer_uid(peer, server);
  return uid && *uid == ::geteuid();
}

ServiceEnd service_row_end(const SocketRow& row) {
  // An established or listening row is always owned. A closing row is gone when its inode is zero
  // and owned otherwise. Any other state, such as SYN_SENT, gives the default answer.
  if (row.state == TCP_ESTABLISHED || row.state == TCP_LISTEN) return {ServiceEnd::owned, row.uid};
  const bool closing = row.state == TCP_FIN_WAIT1 || row.state == TCP_FIN_WAIT2 || row.state == TCP_TIME_WAIT ||
                       row.state == TCP_CLOSE || row.state == TCP_CLOSE_WAIT || row.state == TCP_LAST_ACK ||
                       row.state == TCP_CLOSING;
  if (closing && row.inode == 0) return {ServiceEnd::gone};
  if (closing) return {ServiceEnd::owned, row.uid};
  return {};
}

// Looks for the service's side first. If that side is missing while our side is found, the service
// is gone. Otherwise the text tables are tried, first for the service's row and then for ours.
ServiceEnd tcp_service_end(const TcpEnd& service, const TcpEnd& own, const std::string& proc_net) {
  auto service_addr = parse_literal(service.address);
  auto own_addr = parse_literal(own.address);
  if (!service_addr || !own_addr) return {};
  DiagAnswer answer = ask_sock_diag(*service_addr, service.port, *own_addr, own.port);
  if (answer.kind == DiagAnswer::found) return service_row_end(answer.row);
  // As for a peer: our own end, which the caller holds, tells "gone" from "no diagnostics here".
  // The kernel's lookup falls back to the listener, so "not found" also means none listens.
  if (answer.kind == DiagAnswer::missing &&
      ask_sock_diag(*own_addr, own.port, *service_addr, service.port).kind == DiagAnswer::found)
    return {ServiceEnd::gone};
  // The text tables list a connection not taken yet, and a half-open one, under the listener's owner.
  if (auto row = tcp_table_row(service, own, proc_net)) return service_row_end(*row);
  // When the service's row is absent but ours is present, the service has gone. With neither row
  // present, the answer is the default.
  return tcp_table_row(own, service, proc_net) ? ServiceEnd{ServiceEnd::gone} : ServiceEnd{};
}

namespace {

// One number of login.defs as useradd reads it: the whole value, decimal, octal or hex.
std::optional<uid_t> login_defs_number(const std::string& value) {
  // A sign is refused here because strtoull would accept "-1" and wrap it to a huge value. Base 0
  // reads "1000", "01750" and "0x3E8" all as 1000.
  if (value.empty() || value.front() == '-' || value.front() == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
  // errno catches ERANGE overflow, and the end check refuses trailing text such as "1000x". Values
  // above 0xFFFFFFFE give nothing.
  if (errno != 0 || end != value.c_str() + value.size() || number > 0xFFFFFFFEull) return std::nullopt;
  return static_cast<uid_t>(number);
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Null text leaves the AccountRanges defaults as they are. Worked case: with "UID_MIN 1000" and no
// SYS_ keys, the people range starts at 1000, system_first is 1 and system_last is 999. Root never
// falls in the system range, because system_first is at least 1.
AccountRanges parse_login_defs(std::optional<std::string_view> text) {
  AccountRanges ranges;
  if (!text) return ranges;
  std::optional<uid_t> sys_min, sys_max, uid_min, uid_max;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string_view::npos) end = text->size();
    std::string_view line = text->substr(at, end - at);
    at = end + 1;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t key_end = 0;
    while (key_end < line.size() && !blank(line[key_end])) ++key_end;
    const std::string_view key = line.substr(0, key_end);
    std::string_view value = line.substr(key_end);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    // A value in double quotes, such as "1000" with its quotes, is read without them.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // As useradd: the last line of a key counts, and a value that is no number leaves the default.
    const auto number = login_defs_number(std::string(value));
    if (key == "SYS_UID_MIN") sys_min = number;
    else if (key == "SYS_UID_MAX") sys_max = number;
    else if (key == "UID_MIN") uid_min = number;
    else if (key == "UID_MAX") uid_max = number;
  }
  if (uid_min) ranges.people_first = *uid_min;
  if (uid_max) ranges.people_last = *uid_max;
  ranges.system_first = std::max<uid_t>(sys_min.value_or(1), 1);
  // With people_first at 0 there is nothing below it to fall back to, so system_last defaults to 0
  // instead of wrapping around.
  ranges.system_last = sys_max.value_or(ranges.people_first == 0 ? 0 : ranges.people_first - 1);
  // A system range reaching into people's accounts stops below them.
  if (ranges.people_first > 0 && ranges.system_last >= ranges.people_first) ranges.system_last = ranges.people_first - 1;
  return ranges;
}

// The overflow file's trailing newlines and spaces are trimmed, so "65534\n" reads as 65534. An
// unreadable or non-numeric file leaves ranges.overflow at its default.
AccountRanges load_account_ranges(const std::string& login_defs, const std::string& overflow_uid) {
  const auto text = read_whole(login_defs);
  AccountRanges ranges = parse_login_defs(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (auto overflow = read_whole(overflow_uid)) {
    while (!overflow->empty() && (overflow->back() == '\n' || overflow->back() == ' ')) overflow->pop_back();
    if (auto uid = login_defs_number(*overflow)) ranges.overflow = *uid;
  }
  return ranges;
}

bool is_system_account(uid_t uid, const AccountRanges& ranges) {
  constexpr uid_t kNobody = 65534, kDynamicFirst = 61184, kDynamicLast = 65519;
  // Root, 65534 and the overflow uid never count as system accounts. The people range is tested
  // before the system range, so it wins where the two overlap.
  if (uid == 0 || uid == kNobody || uid == ranges.overflow) return false;
  if (uid >= ranges.people_first && uid <= ranges.people_last) return false;
  // Besides the configured system range, the fixed span 61184–65519 also counts as system.
  return (uid >= ranges.system_first && uid <= ranges.system_last) || (uid >= kDynamicFirst && uid <= kDynamicLast);
}

// A service that is not on loopback is let through without any check. For a loopback one, an
// unknown owner fails. A service that is gone, ours or root's passes. Another account's service
// fails, unless `owners` is services and that account is a system account.
Status check_loopback_service(const TcpEnd& service, const TcpEnd& own, LoopbackOwners owners) {
  auto service_addr = parse_literal(service.address);
  if (!service_addr || !is_loopback(*service_addr)) return {};
  // An IPv6 address is bracketed for the message, so ::1 on port 8080 reads "[::1]:8080".
  const std::string where =
      (is_v4(*service_addr) ? service.address : "[" + service.address + "]") + ":" + std::to_string(service.port);
  const ServiceEnd end = tcp_service_end(service, own);
  if (end.kind == ServiceEnd::unknown)
    return fail("cannot tell which account owns the service at " + where + "; nothing was sent to it");
  if (end.kind != ServiceEnd::owned || end.uid == ::geteuid() || end.uid == 0) return {};
  // The machine's account ranges change only with its administrator's edits: read once.
  static const AccountRanges ranges = load_account_ranges();
  if (owners == LoopbackOwners::services && is_system_account(end.uid, ranges)) return {};
  return fail("the service at " + where + " belongs to another account; nothing was sent to it");
}

}  // namespace kh::platform
