/*
 * Fills the device configuration's identity from what the clock reports, and picks the display
 * language the tick sends the clock; all three identity fields are set inside one write of the
 * configuration store.
 */
#include "app/clock_identity_fill.h"

#include "state/app_state.h"
#include "core/clock_identity.h"
#include "core/text.h"
#include "device_config/device_config_store.h"

namespace kh {

bool fill_clock_identity(AppState& state, const std::string& device_mac, const std::string& fw_variant,
                         const std::string& fw_version) {
  const std::string candidate = device_id_from_mac(device_mac);
  bool changed = false;
  state.device_config.write([&](DeviceConfigV1& config) {
    auto& identity = config.device;
    // The MAC-derived id is taken only while no id is stored and only when it is exactly 12
    // characters long; any other result leaves the id unset.
    if (identity.device_id.empty() && candidate.size() == 12) {
      identity.device_id = candidate;
      changed = true;
    }
    // Compared as reported, stored cut to the identity's limits.
    if (!trim(fw_variant).empty() && fw_variant != identity.fw_id) {
      identity.fw_id = trim_to_chars(fw_variant, 32);
      changed = true;
    }
    if (!trim(fw_version).empty() && fw_version != identity.fw_version) {
      identity.fw_version = trim_to_chars(fw_version, 24);
      changed = true;
    }
    if (!changed) return;
    (void)write_device_config_file(config);
    (void)emit_device_config_event(state, config);
  });
  return changed;
}

std::string clock_language_for_tick(const std::string& config_ui_lang, const std::string& settings_language) {
  // A blank or all-space configured language falls back to the settings' language, which is
  // returned as given, without trimming.
  std::string lang = trim(config_ui_lang);
  return lang.empty() ? settings_language : lang;
}

}  // namespace kh
