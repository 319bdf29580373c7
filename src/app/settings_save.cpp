/*
 * Writes the incoming settings through save_settings, then compares the old and new values to
 * decide what follows. A language change relabels the tray and relocalizes the shared character
 * store. A language or voice change mirrors into the clock's configuration document through a
 * hook. A push to the clock always follows, as a spawned task.
 */
#include "app/settings_save.h"

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "core/character_store_file.h"
#include "core/settings_file.h"

namespace kh {

Status save_desktop_settings(AppState& state, DesktopSettings incoming) {
  auto saved = save_settings(state, std::move(incoming));
  // A failed write returns before any side effect, so the tray, the character store and the clock
  // stay as they were.
  if (!saved) return Error{saved.error()};
  const DesktopSettings& before = saved->before;
  const DesktopSettings& after = saved->after;
  SettingsSaveFacts facts = settings_save_facts(before, after);

  if (facts.language_changed) {
    apply_tray_language(state, after.language);
    refresh_tray_status(state, glint_state_snapshot(state), after.language);
    relocalize_shared_character_store(state, after.language);
  }

  std::optional<SavedDeviceConfig> config;
  if ((facts.language_changed || facts.voice_changed) && state.hooks.mirror_settings_into_device_config) {
    const VoiceRefRules& rules = state.hooks.voice_ref_rules;
    config = state.hooks.mirror_settings_into_device_config(
        state, [&](MirroredConfigFields& fields) { return mirror_settings_into_config(fields, before, after, rules); });
  }

  // The push carries the mirrored document's language when a document was produced, else the saved
  // language.
  ConfigPushTarget target{after.clock_url, after.transport_mode, after.preferred_usb_port,
                          config ? config->ui_lang : after.language};
  // The task keeps a shared owner so the state outlives the save; if nothing owns the state
  // through a shared_ptr, lock yields null and no push runs.
  auto shared = state.weak_from_this().lock();
  if (shared && state.hooks.push_config_after_settings) {
    auto push = state.hooks.push_config_after_settings;
    // Without a mirrored document the push still runs, with a null document.
    auto document = config ? config->config : nullptr;
    spawn_task(state, [push, shared, document, target] { push(shared, document, target); });
  }
  return {};
}

}  // namespace kh
