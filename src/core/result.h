/*
 * Every fallible function in the hub returns a Result, which holds either its value or an Error
 * carrying a text. Result<T> stores one of the two in a variant. Result<void>, named Status,
 * stores only an optional error text, so a default-constructed Status means success. Callers must
 * test ok() or the bool conversion before reading value() or error(). std::get throws
 * bad_variant_access on the wrong side, and the void form dereferences an empty optional.
 */
#pragma once
// A value or an error text: what every fallible function of the hub returns.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kh {

struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can write `return value;` or `return
  // fail("...");` without naming Result.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).text; }
  // Copies the held value on success; the fallback is returned only when an error is held.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Success is the absence of an error text, so `return {};` in a Status function reports success.
  Result() = default;
  Result(Error error) : error_(std::move(error.text)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace kh
