/*
 * Reads, checks and stores the intercom's OpenAI key through the platform secret store, opening
 * the store at the start of each call. Every call uses the fixed service and account names, and
 * store failures come back as short fixed messages.
 */
#include "chat/intercom_key.h"

#include "core/text.h"

namespace kh {

namespace {
const char* const kUnavailable = "System credential store unavailable";
}

Result<platform::SecretEntry> open_intercom_key_entry() {
  if (platform::open_secret_store()) return fail(kUnavailable);
  return platform::SecretEntry{kIntercomKeyService, kIntercomKeyAccount};
}

Result<std::string> load_intercom_openai_key() {
  auto entry = open_intercom_key_entry();
  if (!entry) return Error{entry.error()};
  auto read = platform::read_secret(*entry);
  auto* secret = std::get_if<std::optional<std::string>>(&read);
  // A store error and an absent entry both end here, so callers cannot tell them apart.
  if (secret == nullptr || !secret->has_value()) return fail("OpenAI key unavailable in system credential store");
  return **secret;
}

Result<bool> intercom_openai_key_present() {
  auto entry = open_intercom_key_entry();
  if (!entry) return Error{entry.error()};
  auto read = platform::read_secret(*entry);
  if (std::holds_alternative<platform::SecretError>(read)) return fail(kUnavailable);
  const auto& secret = std::get<std::optional<std::string>>(read);
  // A stored empty value counts as absent here, while load_intercom_openai_key still returns it as
  // a key.
  return secret.has_value() && !secret->empty();
}

Status save_intercom_openai_key(const std::string& key) {
  std::string trimmed = trim(key);
  if (trimmed.empty()) return fail("Enter an OpenAI API key");
  auto entry = open_intercom_key_entry();
  if (!entry) return Error{entry.error()};
  // The store's own error detail is dropped; only the fixed message reaches the caller.
  if (platform::write_secret(*entry, "Kalvory Desktop intercom OpenAI key", trimmed)) return fail("Could not save the OpenAI key");
  return {};
}

}  // namespace kh
