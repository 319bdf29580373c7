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

std::shared_ptr<LanTurnHold> LanMemoryBudget::add_turn(LanMemoryShare& share) {
  auto turn = std::make_shared<LanTurnHold>();
  std::lock_guard hold(mutex_);
  share.turns.remove_if([](const std::weak_ptr<LanTurnHold>& w) { return w.expired(); });
  share.turns.push_back(turn);
  return turn;
}

// What to free for room: of the first rank that holds anything that can really be freed, the owner
// holding the most in all gives up its largest turn still waiting in the lane, else its session
// holding the most buffers (the oldest of equals). Ending a session frees its buffers only (its
// turns' jobs free theirs whenever they run), so one holding none is never chosen.
LanMemoryBudget::Choice LanMemoryBudget::choose_what_to_free() {
  std::map<std::string, std::size_t> owners;
  std::vector<std::shared_ptr<LanMemoryShare>> live;
  for (auto& w : shares_) {
    auto s = w.lock();
    if (!s) continue;
    owners[s->owner] += (s->dropped ? 0 : s->held) + s->handed;
    live.push_back(std::move(s));
  }
  auto waiting_turn = [](const LanMemoryShare& s) {
    std::shared_ptr<LanTurnHold> largest;
    for (auto& w : s.turns) {
      auto t = w.lock();
      if (t && t->drop && !t->dropped && t->bytes > 0 && (!largest || t->bytes > largest->bytes)) largest = t;
    }
    return largest;
  };
  for (LanOwnerRank rank : {LanOwnerRank::peer, LanOwnerRank::own}) {
    // The owner first, then within it a waiting turn before a session.
    std::string owner;
    bool found = false;
    for (auto& s : live) {
      if (s->rank != rank) continue;
      const bool freeable = (!s->dropped && s->held > 0) || waiting_turn(*s);
      if (freeable && (!found || owners[s->owner] > owners[owner])) {
        owner = s->owner;
        found = true;
      }
    }
    if (!found) continue;
    Choice turn, session;
    for (auto& s : live) {
      if (s->rank != rank || s->owner != owner) continue;
      if (auto t = waiting_turn(*s); t && (!turn.turn || t->bytes > turn.turn->bytes)) turn = {s, t};
      if (!s->dropped && s->held > 0 && (!session.share || s->held > session.share->held)) session = {s, nullptr};
    }
    return turn.turn ? turn : session;
  }
  return {};
}

// Frees until the total fits or nothing more can be freed. Under the lock.
void LanMemoryBudget::make_room() {
  while (total_ > limit_) {
    Choice chosen = choose_what_to_free();
    if (chosen.turn) {
      LanTurnHold& turn = *chosen.turn;
      auto drop = std::move(turn.drop);
      turn.drop = nullptr;
      if (!drop()) continue;  // its job has just started: it frees its bytes when done
      turn.dropped = true;
      total_ -= turn.bytes;
      chosen.share->handed -= turn.bytes;
    } else if (chosen.share) {
      chosen.share->dropped = true;
      total_ -= chosen.share->held;
      if (chosen.share->end) chosen.share->end();
    } else {
      return;  // only the clock holds what could go: it keeps its per-session limits
    }
  }
}

bool LanMemoryBudget::grow(LanMemoryShare& share, LanTurnHold* turn, std::size_t bytes) {
  std::lock_guard hold(mutex_);
  if (turn ? turn->dropped : share.dropped) return false;
  (turn ? share.handed : share.held) += bytes;
  if (turn) turn->bytes += bytes;
  total_ += bytes;
  make_room();
  if (turn ? !turn->dropped : !share.dropped) return true;
  if (turn) {
    turn->bytes -= bytes;  // off the count already
    return false;
  }
  share.held -= bytes;
  return false;
}

void LanMemoryBudget::shrink(LanMemoryShare& share, LanTurnHold* turn, std::size_t bytes) {
  std::lock_guard hold(mutex_);
  if (turn) {
    turn->bytes -= bytes;
    if (turn->dropped) return;
    share.handed -= bytes;
    total_ -= bytes;
    return;
  }
  share.held -= bytes;
  if (!share.dropped) total_ -= bytes;
}

void LanMemoryBudget::hand_off(LanMemoryShare& share, LanTurnHold& turn, std::size_t bytes) {
  std::lock_guard hold(mutex_);
  share.held -= bytes;
  share.handed += bytes;
  turn.bytes += bytes;
  // A dropped session's buffers were off the count already; as a turn's they count again.
  if (share.dropped) total_ += bytes;
}

void LanMemoryBudget::set_waiting(LanTurnHold& turn, std::function<bool()> drop) {
  std::lock_guard hold(mutex_);
  turn.drop = std::move(drop);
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
  turn_ = std::move(other.turn_);
  bytes_ = other.bytes_;
  other.bytes_ = 0;
  return *this;
}

bool LanMemoryCharge::set(std::size_t bytes) {
  if (!budget_) return bytes == 0;
  if (bytes > bytes_) {
    if (!budget_->grow(*share_, turn_.get(), bytes - bytes_)) return false;
  } else if (bytes < bytes_) {
    budget_->shrink(*share_, turn_.get(), bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

LanMemoryCharge LanMemoryCharge::split(std::size_t bytes) {
  LanMemoryCharge part(budget_, share_);
  if (!budget_) return part;
  part.turn_ = budget_->add_turn(*share_);
  bytes = std::min(bytes, bytes_);
  if (bytes > 0) budget_->hand_off(*share_, *part.turn_, bytes);
  bytes_ -= bytes;
  part.bytes_ = bytes;
  return part;
}

void LanMemoryCharge::set_waiting(std::function<bool()> drop) {
  if (budget_ && turn_) budget_->set_waiting(*turn_, std::move(drop));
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
