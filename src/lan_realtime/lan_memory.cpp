#include "lan_realtime/lan_memory.h"

#include <malloc.h>

#include <map>
#include <vector>

namespace kh {

LanMemoryBudget::LanMemoryBudget(std::size_t limit) : limit_(limit) {}

std::shared_ptr<LanMemoryShare> LanMemoryBudget::join(std::string owner, LanOwnerRank rank, std::function<void()> end) {
  auto share = std::make_shared<LanMemoryShare>();
  share->owner = std::move(owner);
  share->rank = rank;
  share->end = std::move(end);
  std::lock_guard hold(mutex_);
  shares_.remove_if([](const std::weak_ptr<LanMemoryShare>& w) { return w.expired(); });
  shares_.push_back(share);
  return share;
}

// The session to end for room: of the first rank that holds buffers, the owner holding the most in
// all (its turns' audio included) gives up the session holding the most buffers, the oldest of
// equals. Ending a session frees its buffers only, so one holding none is never chosen.
std::shared_ptr<LanMemoryShare> LanMemoryBudget::choose_to_end() {
  std::map<std::string, std::size_t> owners;
  std::vector<std::shared_ptr<LanMemoryShare>> live;
  for (auto& w : shares_) {
    auto s = w.lock();
    if (!s) continue;
    owners[s->owner] += (s->dropped ? 0 : s->held) + s->handed;
    live.push_back(std::move(s));
  }
  for (LanOwnerRank rank : {LanOwnerRank::peer, LanOwnerRank::own}) {
    std::shared_ptr<LanMemoryShare> chosen;
    for (auto& s : live) {
      if (s->rank != rank || s->dropped || s->held == 0) continue;
      if (!chosen || owners[s->owner] > owners[chosen->owner] || (s->owner == chosen->owner && s->held > chosen->held))
        chosen = s;
    }
    if (chosen) return chosen;
  }
  return nullptr;
}

bool LanMemoryBudget::grow(LanMemoryShare& share, std::size_t bytes) {
  std::lock_guard hold(mutex_);
  if (share.dropped) return false;
  share.held += bytes;
  total_ += bytes;
  while (total_ > limit_) {
    auto chosen = choose_to_end();
    if (!chosen) break;  // only the clock holds buffers: it keeps its per-session limits
    chosen->dropped = true;
    total_ -= chosen->held;
    if (chosen->end) chosen->end();
  }
  if (!share.dropped) return true;
  share.held -= bytes;
  return false;
}

void LanMemoryBudget::shrink(LanMemoryShare& share, std::size_t bytes, bool handed) {
  std::lock_guard hold(mutex_);
  if (handed) {
    share.handed -= bytes;
    total_ -= bytes;
    return;
  }
  share.held -= bytes;
  if (!share.dropped) total_ -= bytes;
}

void LanMemoryBudget::hand_off(LanMemoryShare& share, std::size_t bytes) {
  std::lock_guard hold(mutex_);
  share.held -= bytes;
  share.handed += bytes;
  // A dropped session's buffers were off the count already; as a turn's audio they count again.
  if (share.dropped) total_ += bytes;
}

std::size_t LanMemoryBudget::total() const {
  std::lock_guard hold(mutex_);
  return total_;
}

LanMemoryCharge& LanMemoryCharge::operator=(LanMemoryCharge&& other) noexcept {
  if (this == &other) return *this;
  set(0);
  budget_ = std::move(other.budget_);
  share_ = std::move(other.share_);
  bytes_ = other.bytes_;
  handed_ = other.handed_;
  other.bytes_ = 0;
  return *this;
}

bool LanMemoryCharge::set(std::size_t bytes) {
  if (!budget_) return bytes == 0;
  if (bytes > bytes_) {
    if (handed_ || !budget_->grow(*share_, bytes - bytes_)) return false;
  } else if (bytes < bytes_) {
    budget_->shrink(*share_, bytes_ - bytes, handed_);
  }
  bytes_ = bytes;
  return true;
}

LanMemoryCharge LanMemoryCharge::split(std::size_t bytes) {
  LanMemoryCharge part(budget_, share_);
  part.handed_ = true;
  bytes = std::min(bytes, bytes_);
  if (budget_ && bytes > 0) budget_->hand_off(*share_, bytes);
  bytes_ -= bytes;
  part.bytes_ = bytes;
  return part;
}

void return_freed_memory(const std::function<void(std::function<void()>)>& detach) {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  auto trim = [] {
    // Freed pages inside the heap stay with the process until they are handed back.
    ::malloc_trim(0);
    running.store(false);
  };
  if (detach)
    detach(trim);
  else
    trim();
}

}  // namespace kh
