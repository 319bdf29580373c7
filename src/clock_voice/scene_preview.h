#pragma once
// The front end's scene preview: one audio scene of the configuration being edited, played for a
// made-up agent event with a sample line in the clock's language, on the clock when it can play,
// else on the desktop speaker.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "state/device_config.h"
#include "state/announcement_scene.h"

namespace kh {

struct AppState;

inline constexpr const char* kSceneOffText = "Scene is set to off (silent)";
inline constexpr const char* kScenePreviewFailedText =
    "Audio scene preview failed (clock unreachable and local playback unavailable)";
inline constexpr const char* kSilentPreviewText = "Volume is 0% (silent preview)";

// "notify" and "confirm" (trimmed, any case) select those scenes; anything else is done.
AnnouncementScene preview_scene_from_text(const std::string& scene);
// The preview's sample event text of a scene in a clock language (English when not listed).
std::string scene_sample_text(AnnouncementScene scene, const std::string& language);

// The reply object, or the preview-failed error. A muted configuration is previewed unmuted.
Result<nlohmann::ordered_json> preview_audio_scene(AppState& state, const std::string& scene,
                                                   const std::optional<DeviceConfigV1>& config);

}  // namespace kh
