#pragma once
// The desktop settings file: "desktop_config.json", the normaliser and the start-up load with its
// one-time migration. The shared copy in the running hub lives in app/shared_stores.h.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.h"

namespace kh {

std::filesystem::path settings_file_path();

// Cleans the fields the hub owns; never rejects a value.
DesktopSettings normalize_desktop_settings(DesktopSettings settings);

// The start-up settings, normalised; the defaults when the file is missing or unusable.
DesktopSettings load_desktop_settings();

// Writes a normalised copy to the file (crash-safe, owner-only: it holds keys and the cloud token).
Status write_settings_file(const DesktopSettings& settings);

// The indented file text of the settings, with its trailing line feed.
std::string settings_file_text(const DesktopSettings& settings);

// Reads the `settings` argument of a save call: the settings or the reader's message. A missing
// argument gives nothing (the caller reports the missing key).
std::optional<Result<DesktopSettings>> parse_desktop_settings_arg(const nlohmann::json& args);

}  // namespace kh
