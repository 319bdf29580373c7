#pragma once
// The settings and the character store as the running hub shares them: copies out of their cells,
// the saves that change file and cell together, and their events. The stores' files and records
// themselves live in core/.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/character_store.h"
#include "core/result.h"
#include "core/settings.h"

namespace kh {

struct AppState;

// A copy of the shared settings; the defaults when an earlier writer failed holding the lock.
DesktopSettings settings_snapshot(const AppState& state);

// Sends "glint://settings" with the settings.
Status emit_settings_event(AppState& state, const DesktopSettings& settings);

// The count of changes of the stored cloud session (sign-in, sign-out, a token the cloud refused)
// as a command begins. Read it before the settings that give the command its token, and hand it to
// the account writes that follow the command's cloud call.
std::uint64_t cloud_session_count(const AppState& state);

// Stores the balance the cloud reported with a reply and sends "glint://settings", unless it
// reported none or the session changed since `session` was counted: a sign-in or sign-out made
// while the call waited is the user's newer word. True when it stored.
bool store_cloud_credits_balance(AppState& state, std::optional<std::int64_t> balance, std::uint64_t session);

// The settings steps of a save: read, normalise, write, replace, event. Gives the old and new
// settings so the shell can bring the rest of the hub in line, or the write's error text.
struct SettingsChange {
  DesktopSettings before;
  DesktopSettings after;
};
Result<SettingsChange> save_settings(AppState& state, DesktopSettings incoming);

// A copy of the shared store; the system-language default when an earlier writer failed.
CharacterStore character_store_snapshot(const AppState& state);

// After an interface-language change: moves the untouched built-in texts of the shared store to
// `language`, saves it and announces it. Nothing happens when no profile changes; a failed save
// keeps the change in memory, as the settings it follows were saved already.
void relocalize_shared_character_store(AppState& state, std::string_view language);

// Sends "glint://characters" with the compact store.
Status emit_characters_event(AppState& state, const CharacterStore& store);

}  // namespace kh
