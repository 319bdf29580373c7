#pragma once
// The clock's sound for a coding-agent event: the device configuration resolved into a plan
// (silence, a chime or the signature sound, a fixed phrase, the event's text, or a summary the
// chat model writes), and the plan carried out on the clock, with the clock's own chimes as a
// fallback and the desktop speaker where the caller allows it. Long lines can be streamed in up
// to four parts. Blocks for as long as the scene plays; never fails: the outcome says what played.
#include <cstdint>
#include <optional>
#include <string>

#include "state/glint_state.h"
#include "core/settings.h"
#include "state/device_config.h"
#include "state/announcement_scene.h"

namespace kh {

struct AppState;
struct TtsPlaybackItem;

struct AudioScenePlan {
  std::string chime = "done";
  ScenePlanMode mode = ScenePlanMode::chime;
  std::string text;  // phrase mode only
  bool chime_first = false;
  bool operator==(const AudioScenePlan&) const = default;
};

struct AudioSceneOutcome {
  std::string detail;
  std::optional<std::string> voice_used = {};
  std::optional<std::string> text_used = {};
  std::optional<std::string> chime_used = {};
  bool played_on_clock = false;
  bool played_on_mac = false;
};

struct AudioSceneRequest {
  std::string agent;
  std::string event_text;
  std::string level;
  AudioScenePlan plan;
  DesktopSettings settings;
  std::uint64_t cloud_session = 0;  // cloud_session_count() read before `settings`
  DeviceConfigV1 config;
  GlintState clock;
  AnnouncementScene scene = AnnouncementScene::done;
  bool chime_only = false;
  bool try_clock = false;
  bool play_on_desktop = false;
  bool desktop_fallback = false;
  bool preview = false;
  // Played by the announcement queue: a whole clip is waited for, so that the next queued
  // announcement does not cut it off.
  bool queued = false;
};

const char* scene_mode_name(ScenePlanMode mode);

// "Muted or scene disabled": what an outcome says when the plan has nothing to play.
inline constexpr const char* kSceneDisabledText = "Muted or scene disabled";
inline constexpr const char* kSegmentWithoutAudioText = "TTS segment did not contain playable audio";

AudioScenePlan resolve_audio_scene(AnnouncementScene scene, const DeviceConfigV1& config, bool quiet, bool clock_muted);
AudioSceneOutcome play_audio_scene(AppState& state, const AudioSceneRequest& request);

// The line a smart scene speaks: the chat model's summary of the event, else the scene's
// fallback line in the configuration's voice language (no event text, an error, more than 6 s).
// `cloud_session` was counted before `settings` were read.
std::string smart_scene_line(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                             const DeviceConfigV1& config, AnnouncementScene scene, const std::string& event_text);
std::string smart_fallback_line(AnnouncementScene scene, const std::string& language);

// One announcement played as its scene: dropped during an interactive partner dialogue, resolved
// against the current configuration and clock state, never on the desktop speaker. `queued` when
// the announcement queue's consumer plays it.
void dispatch_tts_playback_item(AppState& state, const TtsPlaybackItem& item, bool queued);

}  // namespace kh
