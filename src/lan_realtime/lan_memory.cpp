#include "lan_realtime/lan_memory.h"

#include <malloc.h>

namespace kh {

LanMemoryBudget::LanMemoryBudget(std::size_t limit, std::function<bool(const std::string&)> spared)
    : limit_(limit), spared_(std::move(spared)) {}

std::shared_ptr<LanMemoryShare> LanMemoryBudget::join(std::string peer, std::function<void()> end) {
  auto share = std::make_shared<LanMemoryShare>();
  share->peer = std::move(peer);
  share->end = std::move(end);
  std::lock_guard hold(mutex_);
  shares_.remove_if([](const std::weak_ptr<LanMemoryShare>& w) { return w.expired(); });
  shares_.push_back(share);
  return share;
}

bool LanMemoryBudget::grow(LanMemoryShare& share, std::size_t bytes) {
  std::lock_guard hold(mutex_);
  if (share.dropped) return false;
  share.held += bytes;
  total_ += bytes;
  while (total_ > limit_) {
    // The session holding the most, the asking one with its new bytes included.
    LanMemoryShare* largest = nullptr;
    std::shared_ptr<LanMemoryShare> keep;
    for (auto& w : shares_) {
      auto s = w.lock();
      if (!s || s->dropped || (spared_ && spared_(s->peer))) continue;
      if (largest == nullptr || s->held > largest->held) {
        largest = s.get();
        keep = s;
      }
    }
    if (largest == nullptr) break;  // only the clock holds anything: it keeps its per-session limits
    largest->dropped = true;
    total_ -= largest->held;
    if (largest->end) largest->end();
  }
  if (!share.dropped) return true;
  share.held -= bytes;
  return false;
}

void LanMemoryBudget::shrink(LanMemoryShare& share, std::size_t bytes) {
  std::lock_guard hold(mutex_);
  share.held -= bytes;
  if (!share.dropped) total_ -= bytes;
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
  other.bytes_ = 0;
  return *this;
}

bool LanMemoryCharge::set(std::size_t bytes) {
  if (!budget_) return bytes == 0;
  if (bytes > bytes_) {
    if (!budget_->grow(*share_, bytes - bytes_)) return false;
  } else if (bytes < bytes_) {
    budget_->shrink(*share_, bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

LanMemoryCharge LanMemoryCharge::split(std::size_t bytes) {
  LanMemoryCharge part(budget_, share_);
  bytes = std::min(bytes, bytes_);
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
