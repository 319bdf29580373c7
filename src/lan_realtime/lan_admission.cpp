// Who may come in to the LAN server: whose a connection is (a LAN address, the user's own
// loopback socket, another account, the connected clock), the book of connections and session
// places held per owner and in all, and the room a new session of the user's own or the clock's
// makes by ending a peer's.
#include "lan_realtime/lan_server_internal.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "lan_realtime/lan_http.h"
#include "lan_realtime/lan_limits.h"
#include "platform/peer_owner.h"

namespace kh {

namespace {

bool is_clock_host(LanServerContext& context, const std::string& peer) {
  if (!context.clock_hosts) return false;
  for (const auto& host : context.clock_hosts())
    if (!host.empty() && host == peer) return true;
  return false;
}

// Makes room among the open sessions: the owner holding the most of them (a LAN address, another
// account) gives up its oldest idle one, else its oldest. The user's own and the clock's are kept.
void end_peer_session_for_room(PeerBook& book) {
  std::map<std::string, std::size_t> owners;
  for (auto& w : book.open_sessions)
    if (auto l = w.lock(); l && l->rank == LanOwnerRank::peer) ++owners[l->owner];
  std::shared_ptr<SessionLink> chosen;
  for (auto& w : book.open_sessions) {
    auto l = w.lock();
    if (!l || l->rank != LanOwnerRank::peer) continue;
    const bool idle = l->turns_in_flight.load() == 0;
    if (!chosen || owners[l->owner] > owners[chosen->owner] ||
        (l->owner == chosen->owner && idle && chosen->turns_in_flight.load() > 0))
      chosen = l;
  }
  if (chosen) chosen->end();
}

// The connected clock past its per-address limit: its oldest open session makes room, so that it
// never holds more than the limit open. Places its ended sessions' jobs still hold do not count.
void end_oldest_clock_session(PeerBook& book, const std::string& owner) {
  std::size_t open = 0;
  std::shared_ptr<SessionLink> oldest;
  for (auto& w : book.open_sessions)
    if (auto l = w.lock(); l && l->owner == owner) {
      if (!oldest) oldest = l;
      ++open;
    }
  if (oldest && open >= kSessionsPerPeer) oldest->end();
}

}  // namespace

void PeerBook::drop_peer_if_idle(const std::string& peer) {
  auto it = peers.find(peer);
  if (it != peers.end() && it->second.http == 0 && it->second.sessions == 0) peers.erase(it);
}

PeerSlot::PeerSlot(std::shared_ptr<PeerBook> book, std::string peer, bool session)
    : book_(std::move(book)), peer_(std::move(peer)), session_(session) {
  auto& held = book_->peers[peer_];
  (session_ ? held.sessions : held.http)++;
  (session_ ? book_->sessions : book_->http)++;
}

PeerSlot& PeerSlot::operator=(PeerSlot&& other) noexcept {
  release();
  book_ = std::move(other.book_);
  peer_ = std::move(other.peer_);
  session_ = other.session_;
  other.book_.reset();
  return *this;
}

void PeerSlot::release() {
  if (!book_) return;
  auto& held = book_->peers[peer_];
  (session_ ? held.sessions : held.http)--;
  (session_ ? book_->sessions : book_->http)--;
  book_->drop_peer_if_idle(peer_);
  book_.reset();
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

ConnectionOwner connection_owner(LanServerContext& context, const std::string& peer,
                                 const boost::asio::ip::tcp::endpoint& remote,
                                 const boost::asio::ip::tcp::endpoint& local) {
  const bool clock_host = is_clock_host(context, peer);
  const ConnectionOwner clock{"clock " + peer, LanOwnerRank::clock};
  if (!lan_peer_is_loopback(peer)) return clock_host ? clock : ConnectionOwner{peer, LanOwnerRank::peer};
  auto owner = platform::tcp_peer_uid({endpoint_text(remote), remote.port()}, {endpoint_text(local), local.port()});
  if (!owner) return {"account ?", LanOwnerRank::peer};
  // On loopback (a simulated clock) only a socket of the user's own or root's is the clock: any
  // account can connect from 127.0.0.1.
  if (clock_host && (*owner == ::geteuid() || *owner == 0)) return clock;
  if (*owner == ::geteuid()) return {peer, LanOwnerRank::own};
  return {"account " + std::to_string(*owner), LanOwnerRank::peer};
}

std::optional<PeerSlot> take_session_slot(PeerBook& book, const std::shared_ptr<PeerBook>& shared,
                                          const std::shared_ptr<SessionLink>& link) {
  book.open_sessions.remove_if([](const std::weak_ptr<SessionLink>& w) {
    auto l = w.lock();
    return !l || l->ended;
  });
  if (book.peers[link->owner].sessions >= kSessionsPerPeer) {
    if (link->rank != LanOwnerRank::clock) return std::nullopt;
    end_oldest_clock_session(book, link->owner);
  }
  if (book.sessions >= kSessionsTotal) {
    if (link->rank == LanOwnerRank::peer) return std::nullopt;
    if (book.open_sessions.size() >= kSessionsTotal) end_peer_session_for_room(book);
  }
  book.open_sessions.push_back(link);
  return PeerSlot(shared, link->owner, true);
}

}  // namespace kh
