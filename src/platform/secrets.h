#pragma once
// The desktop's credential store: the Secret Service (GNOME Keyring, KWallet) through libsecret.
// There is no fallback to a file: without a running service every call fails.
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"

namespace kh::platform {

enum class SecretFailure {
  unavailable,  // no session bus or no Secret Service on it
  other,        // the service answered with an error (locked, refused, bad data)
};

struct SecretError {
  SecretFailure kind = SecretFailure::other;
  std::string message;
};

// One entry, named by service and account.
struct SecretEntry {
  std::string service;
  std::string account;
};

// Connects to the Secret Service; the failure when none answers.
std::optional<SecretError> open_secret_store();

// The stored secret, nothing when no such entry exists, or the store's error.
std::variant<std::optional<std::string>, SecretError> read_secret(const SecretEntry& entry);

// Stores (or replaces) the entry's secret in the default collection under `label`.
std::optional<SecretError> write_secret(const SecretEntry& entry, const std::string& label, const std::string& secret);

}  // namespace kh::platform
