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

// One session's part of the budget.
struct LanMemoryShare {
  std::string peer;
  // Ends the session from any thread.
  std::function<void()> end;
  std::atomic<std::size_t> held{0};
  // Set once the session was chosen to end: its bytes no longer count, as they are about to go.
  bool dropped = false;
};

class LanMemoryBudget {
 public:
  // `spared(peer)`: a session never chosen to end (the connected clock's).
  LanMemoryBudget(std::size_t limit, std::function<bool(const std::string&)> spared);

  std::shared_ptr<LanMemoryShare> join(std::string peer, std::function<void()> end);
  // Counts `bytes` more for `share` before they are taken. When the total would pass the limit,
  // the sessions holding the most end until it fits: false when `share`'s own session was one of
  // them (the bytes must then not be taken).
  bool grow(LanMemoryShare& share, std::size_t bytes);
  void shrink(LanMemoryShare& share, std::size_t bytes);
  std::size_t total() const;

 private:
  const std::size_t limit_;
  const std::function<bool(const std::string&)> spared_;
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
  bool set(std::size_t bytes);
  // Moves `bytes` of this charge into a new one of the same session (a turn taking the audio).
  LanMemoryCharge split(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<LanMemoryBudget> budget_;
  std::shared_ptr<LanMemoryShare> share_;
  std::size_t bytes_ = 0;
};

// Hands memory freed by a large session back to the system; at most one at a time runs.
void return_freed_memory(const std::function<void(std::function<void()>)>& detach);

}  // namespace kh
