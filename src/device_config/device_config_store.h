#pragma once
// The hub's copy of the clock configuration: the shared current document, "device_config.json",
// the clock-bound wire value with its size guard, the "glint://device-config" event, the cached
// clip files whose sizes the document mirrors, and the start-up load.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/settings.h"
#include "state/device_config.h"

namespace kh {

struct AppState;

// The compact wire value may be at most this long.
inline constexpr std::size_t kDeviceConfigWireLimit = 16384;

std::filesystem::path device_config_file_path();
std::filesystem::path signature_sound_adpcm_path();
std::filesystem::path poetic_voice_adpcm_path();

// Size in bytes of a cached clip file, when the file system reports one.
std::optional<std::uint64_t> cached_clip_size(const std::filesystem::path& path);

// A copy of the current document; a fresh default when an earlier writer failed holding the lock.
DeviceConfigV1 device_config_snapshot(const AppState& state);

// The clock-bound form of the normalised document: schema and the five parts, no bookkeeping.
nlohmann::json device_config_wire_value(const DeviceConfigV1& config);

// Normalises a copy and writes it crash-safely, refusing a wire value over the limit.
Status write_device_config_file(const DeviceConfigV1& config);

// Saves `config` (already normalised) and makes it the current document, both under the cell's
// write lock so that no other writer slips between file and memory. A failed save leaves the
// current document unless `store_when_unsaved` (the clock holds the document already; the next
// save writes the file). With a broken cell the file is still written. The save's error text.
Status store_device_config(AppState& state, const DeviceConfigV1& config, bool store_when_unsaved = false);

// Sends "glint://device-config" with the document as given.
Status emit_device_config_event(AppState& state, const DeviceConfigV1& config);

// The start-up document: the file read strictly; when it cannot be read at all, a first document
// seeded from the settings and the active character; when it does not parse, the defaults. The
// cached clip sizes are taken from disk. Never fails, never writes.
DeviceConfigV1 load_device_config(const DesktopSettings& settings, const std::string& active_avatar_id);

// `load_device_config`, and the file written at once when it did not exist before (a failed write
// is left for the next save).
DeviceConfigV1 load_device_config_at_startup(const DesktopSettings& settings, const std::string& active_avatar_id);

}  // namespace kh
