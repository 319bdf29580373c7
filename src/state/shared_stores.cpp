/*
 * Serves the shared settings and character store to the running hub. Snapshots copy the stores out
 * of their cells and fall back to defaults when a read yields nothing. Saves write the file inside
 * the cell's write, so the file and the shared copy change under one lock. Events go out only
 * after the lock is released, carrying the copy that was stored.
 */
#include "state/shared_stores.h"

#include "state/app_state.h"
#include "core/character_store_file.h"
#include "core/settings_file.h"

namespace kh {

Status emit_settings_event(AppState& state, const DesktopSettings& settings) {
  return state.emit("glint://settings", desktop_settings_json(settings));
}

DesktopSettings settings_snapshot(const AppState& state) {
  auto copy = state.settings.read();
  return copy ? std::move(*copy) : default_desktop_settings();
}

std::uint64_t cloud_session_count(const AppState& state) { return state.cloud.session_changes.load(); }

bool store_cloud_credits_balance(AppState& state, std::optional<std::int64_t> balance, std::uint64_t session) {
  if (!balance) return false;
  std::optional<DesktopSettings> copy;
  // Compared under the settings lock, which every change of the session also holds.
  state.settings.write([&](DesktopSettings& s) {
    // A changed session leaves `copy` empty, so nothing is written, no event is sent and the
    // result is false.
    if (state.cloud.session_changes.load() != session) return;
    s.cloud_credits_balance = *balance;
    copy = s;
    (void)write_settings_file(s);
  });
  // Emitted outside the lock from the copy taken inside it.
  if (copy) (void)emit_settings_event(state, *copy);
  return copy.has_value();
}

Result<SettingsChange> save_settings(AppState& state, DesktopSettings incoming) {
  SettingsChange change{settings_snapshot(state), normalize_desktop_settings(std::move(incoming))};
  // The file and the shared copy change together, so a concurrent writer cannot slip between them.
  Status written;
  bool replaced = state.settings.write([&](DesktopSettings& s) {
    // The file is written first, and the shared copy is replaced only when that write succeeds, so
    // memory never runs ahead of disk.
    written = write_settings_file(change.after);
    if (written) s = change.after;
  });
  // When the cell did not run the writer, the file is still written, so a save reaches disk either
  // way.
  if (!replaced) written = write_settings_file(change.after);
  // A failed write sends no event, and the caller gets the error instead of the change.
  if (!written) return Error{written.error()};
  (void)emit_settings_event(state, change.after);
  return change;
}

CharacterStore character_store_snapshot(const AppState& state) {
  auto copy = state.characters.read();
  return copy ? std::move(*copy) : system_default_character_store();
}

void relocalize_shared_character_store(AppState& state, std::string_view language) {
  std::optional<CharacterStore> changed;
  state.characters.write([&](CharacterStore& store) {
    // Relocalised on a copy, so the store is untouched when no profile changes. Once a profile
    // does change, the store takes the copy even if the file write fails.
    CharacterStore copy = store;
    if (!relocalize_builtin_profiles(copy.profiles, language)) return;
    (void)write_character_store_file(copy);
    store = copy;
    changed = std::move(copy);
  });
  if (changed) (void)emit_characters_event(state, *changed);
}

Status emit_characters_event(AppState& state, const CharacterStore& store) {
  return state.emit("glint://characters", character_store_json(store));
}

}  // namespace kh
