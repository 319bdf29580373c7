#pragma once
// The OpenAI key of the voice intercom, kept in the desktop's credential store (never in the
// settings file): service "Kalvory Desktop", account "intercom-openai".
#include <string>

#include "core/result.h"
#include "platform/secrets.h"

namespace kh {

inline constexpr const char* kIntercomKeyService = "Kalvory Desktop";
inline constexpr const char* kIntercomKeyAccount = "intercom-openai";

// Opens the entry: "System credential store unavailable" when no store answers.
Result<platform::SecretEntry> open_intercom_key_entry();

// The key exactly as stored (possibly empty), or "OpenAI key unavailable in system credential
// store" for every failure to read it.
Result<std::string> load_intercom_openai_key();

// True for a stored, non-empty key; false for none or an empty one; "System credential store
// unavailable" for any other failure.
Result<bool> intercom_openai_key_present();

// Stores the key trimmed: "Enter an OpenAI API key" for a blank key, "Could not save the OpenAI
// key" when the store refuses it (its own detail is dropped).
Status save_intercom_openai_key(const std::string& key);

}  // namespace kh
