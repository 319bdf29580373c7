#pragma once
// What the application shell asks of the device configuration: carrying a settings save into the
// document, the configured volume and mute, and the hooks it calls these through.
#include <functional>
#include <optional>

#include "state/hooks.h"

namespace kh {

// Under the document's write lock: hands its mirrored fields to `mirror`; when `mirror` answers
// true, stamps, normalises, saves and stores the document, and announces it after the lock.
std::optional<SavedDeviceConfig> mirror_settings_into_device_config(
    AppState& state, const std::function<bool(MirroredConfigFields&)>& mirror);

// The document's volume and mute.
ConfiguredAudio configured_audio(AppState& state);

// Fills the shell's hooks that the device configuration serves.
void install_device_config_hooks(SubsystemHooks& hooks);

}  // namespace kh
