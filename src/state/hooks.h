#pragma once
// Calls from the application shell into subsystems that live on their own: each is empty until
// its subsystem is built and fills it in install_subsystem_hooks (app/hooks.cpp). An empty hook does
// nothing, which is how the hub behaves without that subsystem.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/settings_mirror.h"
#include "state/tick_hooks.h"
#include "net/http_client.h"

namespace kh {

struct AppState;
struct DeviceConfigV1;
struct ClockLanguageRequest;
struct CloudConfigCopy;

// The configuration document a settings save stored, with its system.ui_lang.
struct SavedDeviceConfig {
  std::shared_ptr<const DeviceConfigV1> config;
  std::string ui_lang;
};

// Where the configuration push after a settings save sends to.
struct ConfigPushTarget {
  std::string clock_url;
  std::string transport_mode;
  std::string preferred_usb_port;
  std::string language;  // the saved configuration's ui_lang, else the new settings' language
};

// The two shared clients of the clock's LAN API: the plain one, and the one of the encrypted
// channel (no proxy, no redirects), absent when it could not be built.
struct ClockHttpClients {
  HttpClientConfig http_client;
  std::optional<HttpClientConfig> direct_http_client;
};

// The configuration document's defaults until the document is held.
struct ConfiguredAudio {
  std::uint8_t volume_pct = 75;
  bool muted = false;
};

struct SubsystemHooks {
  // A settings save touched the voice or the language: under the configuration's write lock, hand
  // its mirrored fields to `mirror` and store them back; when `mirror` answers true, stamp
  // updated_at, normalise, store and write the document, then (lock released) send
  // "glint://device-config". Answers the saved document, or nothing when nothing was saved.
  std::function<std::optional<SavedDeviceConfig>(AppState&, const std::function<bool(MirroredConfigFields&)>& mirror)>
      mirror_settings_into_device_config;
  // The voice-reference rules `mirror` needs, from the configuration document's owner.
  VoiceRefRules voice_ref_rules;

  // Brings the clock in line after a settings save (runs detached on the worker pool): the saved
  // configuration first when there is one, then the display language.
  std::function<void(std::shared_ptr<AppState>, std::shared_ptr<const DeviceConfigV1>, ConfigPushTarget)>
      push_config_after_settings;

  // Stores volume, mute and (when given) the speech-output switch in the settings, the
  // configuration and the snapshot, publishes the snapshot and brings the clock in line.
  std::function<void(std::shared_ptr<AppState>, std::uint8_t volume, std::optional<bool> tts_enabled, bool muted,
                     bool require_device)>
      apply_audio_settings;
  // The configuration's audio volume and mute (desktop playback follows them; the tray's mute
  // toggle falls back to the volume).
  std::function<ConfiguredAudio(AppState&)> configured_audio;

  // The configuration set flow: sends the screen language to the clock and returns when the clock
  // answered or gave up (device operations).
  std::function<void(AppState&, const ClockLanguageRequest&)> apply_clock_language;
  // The configuration set flow: starts the background copy of the stored configuration to the
  // cloud and returns at once (cloud account).
  std::function<void(AppState&, const CloudConfigCopy&)> sync_device_config_to_cloud;

  // Start-up tasks of the setup hook.
  std::function<void(std::shared_ptr<AppState>)> start_background_tick;
  // What the background tick calls of the subsystems above the shell.
  TickStepHooks tick;
  // The LAN realtime voice server: takes over a bound, listening, non-blocking socket.
  std::function<void(std::shared_ptr<AppState>, int listener_fd)> serve_lan_realtime;
  std::function<std::string()> detect_lan_ip;
};

}  // namespace kh
