#pragma once
// What the LAN server's files share: a session's link (its outgoing queue, its owner, its turns),
// the book of connections and session places, whose a connection is, and work handed off the I/O
// thread. Included by the server's own files only, which use the Asio and Beast headers anyway;
// the rest of the hub sees lan_server.h.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_memory.h"
#include "lan_realtime/lan_server.h"
#include "lan_realtime/lan_turn.h"
#include "net/async_http.h"

namespace kh {

struct Runtime;

// --- Work off the I/O thread ------------------------------------------------------------------

// A job handed off the I/O thread: the work, a check that says it was dropped while still waiting
// (safe from any thread), and `drop`, which drops it if it still waits (true then; from any thread).
struct OffThreadJob {
  std::function<void()> work;
  std::function<bool()> dropped;
  std::function<bool()> drop;
};
// Where a job goes off the I/O thread (the blocking pool, the LAN turn lane): whether it had room.
using JobPlace = std::function<bool(OffThreadJob)>;

// What may drop a job while it waits for its place: any of `stops`, and the memory budget when it
// needs the room `charge` holds.
struct JobDroppers {
  std::vector<std::shared_ptr<StopSignal>> stops;
  std::shared_ptr<LanMemoryCharge> charge;
};

// Hands `job` to `place` and awaits its end without holding the I/O thread, however it ends. False
// when the job never ran: `place` had no room, or it was dropped while it still waited for its
// place (the wait then ends at once). A job that has started is awaited to its end.
boost::asio::awaitable<bool> off_the_io_thread(JobPlace place, std::function<void()> job, JobDroppers droppers = {});

// --- A session's link ---------------------------------------------------------------------------

// The outgoing queue of one session. The channel carries nothing (no value) when the last sender
// has gone, which tells the writer to stop once it has written everything before it.
using OutChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<WsOutgoing>)>;

// What every part of a session shares, the blocking pool's turns included. The socket and the
// watchdog are touched on the I/O thread only; other threads post end() there.
struct SessionLink {
  std::shared_ptr<OutChannel> channel;
  boost::asio::any_io_executor executor;
  std::string peer;
  // Whose session it is: the owner's key in the peer book and the memory budget, and its rank.
  std::string owner;
  LanOwnerRank rank = LanOwnerRank::peer;
  std::atomic<std::size_t> queued_bytes{0};
  // Turns spawned and not yet finished, and when the last one finished (steady clock ticks).
  std::atomic<std::size_t> turns_in_flight{0};
  std::atomic<std::int64_t> last_turn_end{0};
  // I/O thread only.
  boost::beast::tcp_stream* stream = nullptr;
  boost::asio::steady_timer* watchdog = nullptr;
  bool ended = false;
  // Stopped when the session ends: its turns' model requests end and their jobs still waiting in
  // the LAN turn lane are dropped.
  std::shared_ptr<StopSignal> session_end = std::make_shared<StopSignal>();
  // Stopped when the turns begun so far are superseded (a new turn, a new recording, an abort) or
  // the session ends: their jobs still waiting in the lane leave it at once.
  std::shared_ptr<StopSignal> turns_superseded = std::make_shared<StopSignal>();

  void supersede_turns() {
    turns_superseded->stop();
    turns_superseded = std::make_shared<StopSignal>();
  }

  // Ends the session at once: waiting senders fail (cancel releases them, close alone would not),
  // later sends fail, the socket closes under the reader and the writer, and the turns' outside
  // work ends.
  void end() {
    if (ended) return;
    ended = true;
    session_end->stop();
    turns_superseded->stop();
    channel->cancel();
    channel->close();
    boost::system::error_code ignored;
    if (stream != nullptr) stream->socket().close(ignored);
    if (watchdog != nullptr) watchdog->cancel();
  }
  void end_from_any_thread(const std::shared_ptr<SessionLink>& self) {
    boost::asio::post(executor, [self] { self->end(); });
  }
  // Counts a message's bytes into the queue; false (and the session ends) when they would pass
  // the queue's byte bound.
  bool reserve(const std::shared_ptr<SessionLink>& self, std::size_t bytes) {
    if (queued_bytes.fetch_add(bytes) + bytes <= kWsQueueBytes) return true;
    queued_bytes.fetch_sub(bytes);
    end_from_any_thread(self);
    return false;
  }
};

// --- Who may come in ----------------------------------------------------------------------------

// Connections held per peer address and in all, and the sessions in the order they opened. Lives
// on the I/O thread with the accept loop.
struct PeerBook {
  struct Held {
    std::size_t http = 0;
    std::size_t sessions = 0;
  };
  std::map<std::string, Held> peers;
  std::size_t http = 0;
  std::size_t sessions = 0;
  std::list<std::weak_ptr<SessionLink>> open_sessions;

  void drop_peer_if_idle(const std::string& peer);
};

// One place held in the book, given back when the connection or session ends.
class PeerSlot {
 public:
  PeerSlot() = default;
  PeerSlot(std::shared_ptr<PeerBook> book, std::string peer, bool session);
  PeerSlot(PeerSlot&& other) noexcept { *this = std::move(other); }
  PeerSlot& operator=(PeerSlot&& other) noexcept;
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot() { release(); }

  void release();

 private:
  std::shared_ptr<PeerBook> book_;
  std::string peer_;
  bool session_ = false;
};

struct ConnectionOwner {
  std::string key;
  LanOwnerRank rank = LanOwnerRank::peer;
  // May act on this computer (the coding terminal, OpenClaw, the user's cloud account for
  // transcription): the connected clock and the user's own loopback sockets. Another account on
  // this machine is a LAN peer like the rest.
  bool acting() const { return rank != LanOwnerRank::peer; }
};

// An endpoint's address as text, an IPv4-mapped one in its IPv4 form.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e);

// Whose share of the per-peer budgets a connection takes. A LAN peer's is its address. On loopback
// every local account can use every address, so another account's connections share one budget
// across all of them, keyed by the account that owns the socket; the user's own connections keep
// theirs apart, per address as before, so no other account can use them up. A socket whose owner
// the kernel cannot tell (already closed) shares the budget of all such sockets. The connected
// clock keeps a share of its own, apart from the user's own on the same loopback address.
ConnectionOwner connection_owner(LanServerContext& context, const std::string& peer,
                                 const boost::asio::ip::tcp::endpoint& remote,
                                 const boost::asio::ip::tcp::endpoint& local);

// A session's place: per peer, then in all. A peer is refused over either; the connected clock
// never is, and the user's own loopback sessions are not over the total: a peer's session makes
// room for them.
std::optional<PeerSlot> take_session_slot(PeerBook& book, const std::shared_ptr<PeerBook>& shared,
                                          const std::shared_ptr<SessionLink>& link);

// --- The WebSocket session ----------------------------------------------------------------------

// Runs one WebSocket voice session on a connection whose upgrade has been answered, until the
// client closes, the connection fails or the session is ended; it holds `place` until its last
// turn ends.
boost::asio::awaitable<void> run_lan_ws_session(boost::beast::tcp_stream& stream, LanServerContext& context,
                                                Runtime& runtime, std::shared_ptr<SessionLink> link,
                                                bool acting_peer, std::shared_ptr<PeerSlot> place);

}  // namespace kh
