#pragma once
// The bytes all LAN voice sessions hold together (frame buffers, messages being assembled, turn
// audio), bounded as one budget on top of each session's own limits: every peer may send real
// bytes up to its session's limits, but sixteen of them together must not fill the computer.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace kh {

// Who a session belongs to, in the order the budget ends sessions: a LAN address or another local
// account first, the user's own loopback sessions only once no peer holds anything, the connected
// clock's never (it keeps its per-session limits).
enum class LanOwnerRank { peer, own, clock };

// One session's part of the budget.
struct LanMemoryShare {
  // The owner's key: a LAN address, another account, or one of the user's loopback addresses.
  std::string owner;
  LanOwnerRank rank = LanOwnerRank::peer;
  // Ends the session from any thread.
  std::function<void()> end;
  // The session's own buffers, freed as soon as it ends.
  std::size_t held = 0;
  // Audio handed to the session's turns: freed by the turns' jobs, whenever they run, so it counts
  // until then, the session ended or not.
  std::size_t handed = 0;
  // Set once the session was chosen to end: its own buffers no longer count, as they are about to go.
  bool dropped = false;
};

class LanMemoryBudget {
 public:
  explicit LanMemoryBudget(std::size_t limit);

  std::shared_ptr<LanMemoryShare> join(std::string owner, LanOwnerRank rank, std::function<void()> end);
  // Counts `bytes` more for `share` before they are taken. When the total would pass the limit,
  // sessions end until it fits: the owner holding the most gives up its largest session, peers
  // before the user's own. False when `share`'s own session was one of them (the bytes must then
  // not be taken).
  bool grow(LanMemoryShare& share, std::size_t bytes);
  void shrink(LanMemoryShare& share, std::size_t bytes, bool handed);
  // Moves `bytes` of the session's buffers to its turns' audio.
  void hand_off(LanMemoryShare& share, std::size_t bytes);
  // The bytes counted now: everything not yet freed but the buffers of sessions chosen to end.
  std::size_t total() const;

 private:
  std::shared_ptr<LanMemoryShare> choose_to_end();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::list<std::weak_ptr<LanMemoryShare>> shares_;
};

// The bytes one holder (a session's buffers, a turn's audio) has counted, given back when it goes.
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

  // Makes the charge `bytes`: false (nothing changes) when the budget ended this session instead.
  // A turn's charge only gives bytes back.
  bool set(std::size_t bytes);
  // Moves `bytes` of this charge into a turn's charge of the same session (a turn taking the audio).
  LanMemoryCharge split(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<LanMemoryBudget> budget_;
  std::shared_ptr<LanMemoryShare> share_;
  std::size_t bytes_ = 0;
  bool handed_ = false;
};

// Hands memory freed by a large session back to the system; at most one at a time runs.
void return_freed_memory(const std::function<void(std::function<void()>)>& detach);

}  // namespace kh
