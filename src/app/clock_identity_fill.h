#pragma once
// On the first sync after a clock comes online, the device configuration learns who the clock is:
// its device id (from the MAC, only while none is set) and its firmware edition and version.
#include <string>

namespace kh {

struct AppState;

// Updates the identity under the configuration's write lock; when anything changed, the file is
// written and "glint://device-config" sent while the lock is held. True when something changed.
bool fill_clock_identity(AppState& state, const std::string& device_mac, const std::string& fw_variant,
                         const std::string& fw_version);

// The display language the tick sends the clock: the configuration's, else the settings'.
std::string clock_language_for_tick(const std::string& config_ui_lang, const std::string& settings_language);

}  // namespace kh
