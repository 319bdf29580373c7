#pragma once
// Applying a configuration from the front end: the clock first (the whole document, else the older
// single commands), then the local copy, the character store, the settings, the tray and the
// cloud copy. Also the push that follows a settings save, and the two front-end commands.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "state/device_config.h"

namespace kh {

struct AppState;
struct CommandTable;
struct ConfigPushTarget;

// The clip of an imported chime: at most two seconds of 16 kHz IMA-ADPCM in one block. Errors:
// "Music clip exceeds two seconds", "Invalid music clip", "Invalid two-second clock audio clip".
Result<std::string> validate_clock_clip(const std::string& base64_text);

// The set flow. Answers the stored document, or the error that stopped it (a bad imported chime
// before anything is sent; a failed save of "device_config.json" after the clock was updated).
// Blocks while it talks to the clock.
Result<DeviceConfigV1> apply_device_config(AppState& state, DeviceConfigV1 requested);

// Front-end commands: no arguments, and "config" (a whole document).
Result<nlohmann::ordered_json> device_config_get_command(AppState& state);
Result<nlohmann::ordered_json> device_config_set(AppState& state, DeviceConfigV1 config);
void register_device_config_commands(CommandTable& table);

// After a settings save: pushes the saved document when there is one, then sends the display
// language; nothing is reported. Blocks; the shell runs it detached.
void push_config_after_settings(std::shared_ptr<AppState> state, std::shared_ptr<const DeviceConfigV1> config,
                                const ConfigPushTarget& target);

}  // namespace kh
