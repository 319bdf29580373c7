#pragma once
// The bytes all LAN voice sessions hold together (frame buffers, messages being assembled, turn
// audio, the text a turn carries to the model), bounded as one budget on top of each session's own
// limits: every peer may send real bytes up to its session's limits, but sixteen of them together
// must not fill the computer.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace kh {

// Who a session belongs to, in the order the budget ends sessions: a LAN address or another local
// account first, the user's own loopback sessions only once no peer holds anything that can be
// freed, the connected clock's never (it keeps its per-session limits).
enum class LanOwnerRank { peer, own, clock };

// What one turn holds (its audio, its text and what the model request makes of it) until it ends,
// whenever that is: ending its session does not free it.
struct LanTurnHold {
  std::size_t bytes = 0;
  // Set while the turn's job waits for its place in the LAN turn lane: drops the job (true when it
  // was still waiting), after which the turn frees what it holds.
  std::function<bool()> drop;
  // Dropped for room: its bytes are off the count, as the turn is about to free them.
  bool dropped = false;
};

// One session's part of the budget.
struct LanMemoryShare {
  // The owner's key: a LAN address, another account, or one of the user's loopback addresses.
  std::string owner;
  LanOwnerRank rank = LanOwnerRank::peer;
  // Ends the session from any thread.
  std::function<void()> end;
  // The session's own buffers, freed as soon as it ends.
  std::size_t held = 0;
  // What the session's turns hold and is still counted.
  std::size_t handed = 0;
  std::list<std::weak_ptr<LanTurnHold>> turns;
  // Set once the session was chosen to end: its own buffers no longer count, as they are about to go.
  bool dropped = false;
};

class LanMemoryBudget {
 public:
  explicit LanMemoryBudget(std::size_t limit);

  std::shared_ptr<LanMemoryShare> join(std::string owner, LanOwnerRank rank, std::function<void()> end);
  // Counts `bytes` more for the share's buffers (without `turn`) or for one of its turns before they
  // are taken. When the total would pass the limit, room is made: the owner holding the most gives
  // up first its turns still waiting in the lane, then its largest session; peers before the
  // user's own. False when what was to grow was given up itself (the bytes must then not be taken).
  bool grow(LanMemoryShare& share, LanTurnHold* turn, std::size_t bytes);
  void shrink(LanMemoryShare& share, LanTurnHold* turn, std::size_t bytes);
  // Moves `bytes` of the session's buffers to one of its turns.
  void hand_off(LanMemoryShare& share, LanTurnHold& turn, std::size_t bytes);
  std::shared_ptr<LanTurnHold> add_turn(LanMemoryShare& share);
  void set_waiting(LanTurnHold& turn, std::function<bool()> drop);
  // The bytes counted now: everything not yet freed but what was given up for room.
  std::size_t total() const;

 private:
  // A waiting turn of `share`, or (without `turn`) the session itself.
  struct Choice {
    std::shared_ptr<LanMemoryShare> share;
    std::shared_ptr<LanTurnHold> turn;
  };
  Choice choose_what_to_free();
  void make_room();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::list<std::weak_ptr<LanMemoryShare>> shares_;
};

// The bytes one holder (a session's buffers, a turn) has counted, given back when it goes.
class LanMemoryCharge {
 public:
  LanMemoryCharge() = default;
  LanMemoryCharge(std::shared_ptr<LanMemoryBudget> budget, std::shared_ptr<LanMemoryShare> share)
      : budget_(std::move(budget)), share_(std::move(share)) {}
  LanMemoryCharge(LanMemoryCharge&& other) noexcept { *this = std::move(other); }
  LanMemoryCharge& operator=(LanMemoryCharge&& other) noexcept;
  LanMemoryCharge(const LanMemoryCharge&) = delete;
  LanMemoryCharge& operator=(const LanMemoryCharge&) = delete;
  ~LanMemoryCharge() { set(0); }

  // Makes the charge `bytes`: false (nothing changes) when the budget gave up this session or turn
  // instead.
  bool set(std::size_t bytes);
  // A turn's charge of the same session, taking `bytes` of this one (a turn taking the audio).
  LanMemoryCharge split(std::size_t bytes);
  // A turn's charge only: while its job waits in the lane the budget may drop it with `drop`
  // (called under the budget's lock: it must not come back to the budget); set it to nothing once
  // the job has its place. A dropped turn cannot grow again.
  void set_waiting(std::function<bool()> drop);
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<LanMemoryBudget> budget_;
  std::shared_ptr<LanMemoryShare> share_;
  std::shared_ptr<LanTurnHold> turn_;
  std::size_t bytes_ = 0;
};

// Hands memory freed by a large session back to the system; at most one at a time runs.
void return_freed_memory(const std::function<void(std::function<void()>)>& detach);

}  // namespace kh
