#pragma once
// The one shared application state: every command, hook and background task reaches the runtime
// state through it. Each part sits behind its own lock; readers copy and release at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/glint_state.h"
#include "state/hooks.h"
#include "state/local_talk_cells.h"
#include "state/shared_stores.h"  // the copies and saves of the settings and characters cells
#include "state/tick_memory.h"
#include "state/tray_menu.h"
#include "state/poetic_voice_memo.h"
#include "state/cloud_state.h"
#include "core/cell.h"
#include "core/character_store.h"
#include "core/events.h"
#include "core/settings.h"
#include "state/voice_history.h"
#include "state/device_config.h"
#include "state/lan_realtime_runtime.h"
#include "state/link_state.h"

namespace kh {

struct Runtime;

// What the desktop shell offers the rest of the hub: the main window and the application's end.
// Without a window (headless), "visible" means that a front end listens to the events door and
// "show" prints the UI address again.
struct ShellControls {
  std::function<void()> show_main_window = [] {};
  std::function<bool()> main_window_visible = [] { return false; };
  std::function<void(int status)> exit_app;
  // The loopback bridge's port while it serves the UI (its origin may call the LAN server).
  std::function<std::optional<std::uint16_t>()> ui_bridge_port = [] { return std::optional<std::uint16_t>(); };
};

// The clock's Wi-Fi address and LAN challenge when local talk last paired with it over the LAN.
struct LanPairing {
  std::string wifi_ip;
  std::string challenge;
};

// The product's wait for the LAN status's reachability probes of the local brains.
inline constexpr std::chrono::milliseconds kLocalBrainProbeWait{220};

struct AppState : std::enable_shared_from_this<AppState> {
  Cell<DesktopSettings> settings;
  Cell<CharacterStore> characters;
  Cell<DeviceConfigV1> device_config;
  // Everything the device link keeps between requests (serial port, USB lock, HTTP clients, mDNS).
  DeviceLinkState link;
  Cell<GlintState> glint_state;
  Cell<std::vector<VoiceClipRecord>> voice_history;
  std::shared_ptr<Cell<LanRealtimeRuntime>> lan_realtime_status = std::make_shared<Cell<LanRealtimeRuntime>>();
  // The cache key of the completion voice last brought onto the clock.
  Cell<std::optional<std::string>> poetic_voice_key;
  // Held by every completion-voice sync from start to end, with the last clip it prepared.
  PoeticVoiceMemoSlot poetic_voice_memo;
  Cell<std::optional<LanPairing>> lan_pairing;
  LocalTalkCells local_talk;
  Cell<TickMemory> tick_memory;
  // Set while a clock task-request worker runs; at most one runs at a time.
  std::atomic<bool> task_request_busy{false};
  // Set while the tick's foreground-window probe runs; at most one runs at a time.
  std::atomic<bool> foreground_probe_busy{false};
  Cell<std::optional<TrayItem>> tray_status_item;
  Cell<std::optional<TrayItem>> tray_mute_item;
  Cell<std::optional<TrayItem>> tray_open_item;
  Cell<std::optional<TrayItem>> tray_quit_item;
  CloudSessionState cloud;
  // The one firmware catalogue origin of this run (`--firmware-catalog`); the vendor's when absent.
  std::optional<std::string> firmware_catalog_origin;
  // How long the LAN status's reachability probes of the local brains may take together.
  std::chrono::milliseconds local_brain_probe_wait = kLocalBrainProbeWait;

  // Sends "glint://" events to every open front end; failures are the caller's to ignore.
  EventEmitter emit = [](const std::string&, const nlohmann::ordered_json&) -> Status { return {}; };
  ShellControls shell;
  SubsystemHooks hooks;
  // The threads that run tasks; absent in tests that need none (tasks then get a thread each).
  std::weak_ptr<Runtime> runtime;
};

// Runs `task` detached on the worker pool; nothing waits for it or cancels it.
void spawn_task(AppState& state, std::function<void()> task);
// Runs `job` detached on the blocking pool.
void spawn_blocking(AppState& state, std::function<void()> job);

}  // namespace kh
