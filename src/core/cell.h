#pragma once
// A value shared between threads behind a reader-writer lock. A writer that throws while holding
// the lock leaves the cell "broken" for the rest of the process, as a poisoned lock would: readers
// then see no value and each caller applies its own fallback.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace kh {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // A copy of the value, or nothing when an earlier writer failed while holding the lock.
  std::optional<T> read() const {
    std::shared_lock lock(mutex_);
    if (broken_) return std::nullopt;
    return value_;
  }

  // The value, or `fallback` when the cell is broken.
  T read_or(T fallback) const {
    auto value = read();
    return value ? std::move(*value) : std::move(fallback);
  }

  // Runs `change(value)` under the write lock. Returns false without running it when the cell is
  // broken. An exception from `change` marks the cell broken and propagates.
  template <class F>
  bool write(F&& change) {
    std::unique_lock lock(mutex_);
    if (broken_) return false;
    try {
      std::forward<F>(change)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  // Replaces the value; false when the cell is broken.
  bool set(T value) {
    return write([&](T& current) { current = std::move(value); });
  }

  bool broken() const {
    std::shared_lock lock(mutex_);
    return broken_;
  }

  // Test hook: behave as if a writer had failed while holding the lock.
  void mark_broken() {
    std::unique_lock lock(mutex_);
    broken_ = true;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
  bool broken_ = false;
};

}  // namespace kh
