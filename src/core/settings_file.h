#pragma once
// The desktop settings in the running hub: the shared copy, "desktop_config.json", the normaliser,
// the start-up load with its one-time migration, and the credits writer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.h"

namespace kh {

struct AppState;

std::filesystem::path settings_file_path();

// Cleans the fields the hub owns; never rejects a value.
DesktopSettings normalize_desktop_settings(DesktopSettings settings);

// The start-up settings, normalised; the defaults when the file is missing or unusable.
DesktopSettings load_desktop_settings();

// Writes a normalised copy to the file (crash-safe, owner-only: it holds keys and the cloud token).
Status write_settings_file(const DesktopSettings& settings);

// The indented file text of the settings, with its trailing line feed.
std::string settings_file_text(const DesktopSettings& settings);

Status emit_settings_event(AppState& state, const DesktopSettings& settings);

// A copy of the shared settings; the defaults when an earlier writer failed holding the lock.
DesktopSettings settings_snapshot(const AppState& state);

// Stores the balance the cloud reported with a reply (nothing when it reported none).
void store_cloud_credits_balance(AppState& state, std::optional<std::int64_t> balance);

// Reads the `settings` argument of a save call: the settings or the reader's message. A missing
// argument gives nothing (the caller reports the missing key).
std::optional<Result<DesktopSettings>> parse_desktop_settings_arg(const nlohmann::json& args);

// The settings steps of a save: read, normalise, write, replace, event. Gives the old and new
// settings so the shell can bring the rest of the hub in line, or the write's error text.
struct SettingsChange {
  DesktopSettings before;
  DesktopSettings after;
};
Result<SettingsChange> save_settings(AppState& state, DesktopSettings incoming);

}  // namespace kh
