#pragma once
// What the cloud account keeps for the life of the process: the user's sign-out mark and the last
// sign-in methods the cloud offered. Small on purpose: AppState holds one.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/cell.h"

namespace kh {

// The sign-in methods the cloud offers; the defaults stand when they cannot be read.
struct CloudAuthProviders {
  bool email_password = true;
  bool email_otp = true;
  bool google_oauth = true;
  bool demo_login = false;
  std::optional<std::string> demo_email;

  bool operator==(const CloudAuthProviders&) const = default;
};

struct CloudProvidersCacheEntry {
  std::string base_url;  // normalised
  CloudAuthProviders providers;
};

struct CloudSessionState {
  // Set by sign-out, cleared by every explicit sign-in; never saved. While set, the account
  // refresh signs nobody into the demo account.
  std::atomic<bool> signed_out{false};
  // Counts changes of the stored session (sign-in, sign-out, a token the cloud refused), made
  // under the settings lock. An account read or refresh that began before a change must neither
  // store nor announce what it read: the change came from the user and is newer.
  std::atomic<std::uint64_t> session_changes{0};
  // The last successful sign-in methods request; only ever overwritten.
  Cell<std::optional<CloudProvidersCacheEntry>> providers_cache;
};

}  // namespace kh
