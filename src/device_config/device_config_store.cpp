/*
 * Keeps the hub's configuration document on disk and in the shared state cell. A write first
 * normalises the document and checks its compact wire form against kDeviceConfigWireLimit, then
 * saves the pretty form atomically. store_device_config runs that save inside the cell's write
 * lock, so the file and memory change together. Loading clears stale temporaries, reads the file,
 * falls back to a settings-seeded or default document, overlays the sizes of the cached clip files
 * and normalises the result. The start-up variant checks whether the file exists before loading,
 * because loading never creates the file.
 */
#include "device_config/device_config_store.h"

#include "state/app_state.h"
#include "core/builtin_characters.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/text.h"
#include "device_config/normalizer.h"

namespace kh {

std::filesystem::path device_config_file_path() { return app_data_dir() / "device_config.json"; }
std::filesystem::path signature_sound_adpcm_path() { return app_data_dir() / "signature_sound_latest.adpcm"; }
std::filesystem::path poetic_voice_adpcm_path() { return app_data_dir() / "poetic_voice_latest.adpcm"; }

// The error_code overload keeps a missing or unreadable clip from throwing; any error reads as no
// size, and callers then keep the document's own value.
std::optional<std::uint64_t> cached_clip_size(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

DeviceConfigV1 device_config_snapshot(const AppState& state) {
  auto copy = state.device_config.read();
  return copy ? std::move(*copy) : default_device_config();
}

// Normalises its own copy first, so every value below lies within the normaliser's ranges whatever
// the caller passes.
nlohmann::json device_config_wire_value(const DeviceConfigV1& config) {
  DeviceConfigV1 n = normalize_device_config(config);
  const auto& a = n.audio;
  nlohmann::json audio = {
      {"muted", a.muted},
      {"volume_pct", a.volume_pct},
      {"signature_sound", a.signature_sound},
      {"custom_signature_notes", a.custom_signature_notes},
      {"custom_signature_timbre", a.custom_signature_timbre},
      {"custom_signature_tempo_ms", a.custom_signature_tempo_ms},
      {"play_signature_on_done", a.play_signature_on_done},
      {"play_poetic_voice_on_done", a.play_poetic_voice_on_done},
      {"voice_lang", a.voice_lang},
      {"poetic_custom_text", a.poetic_custom_text},
      {"sound_mode", a.sound_mode},
      {"voice_engine", a.voice_engine},
      {"system_voice_name", a.system_voice_name},
      {"tts_voice_id", a.tts_voice_id},
      {"tts_provider_id", a.tts_provider_id},
      {"sfx_prompt", a.sfx_prompt},
      {"on_done_mode", a.on_done_mode},
      {"on_confirm_mode", a.on_confirm_mode},
      {"on_notify_mode", a.on_notify_mode},
      {"chime_before_voice", a.chime_before_voice},
      {"stream_tts", a.stream_tts},
      {"partner_mode", a.partner_mode},
      {"partner_important_only", a.partner_important_only},
      {"confirm_alert_sound", a.confirm_alert_sound},
      {"confirm_custom_text", a.confirm_custom_text},
      {"notify_custom_text", a.notify_custom_text},
  };
  // The system part is spelled out field by field, while device and controls use their own
  // converters; persona carries both the single custom name and the per-language map.
  return {
      {"schema", n.schema},
      {"device", device_identity_to_value(n.device)},
      {"system",
       {{"ui_lang", n.system.ui_lang},
        {"brightness_pct", n.system.brightness_pct},
        {"time_24h", n.system.time_24h},
        {"tz_offset_min", n.system.tz_offset_min}}},
      {"controls", device_controls_to_value(n.controls)},
      {"persona",
       {{"avatar_id", n.persona.avatar_id},
        {"custom_name", n.persona.custom_name},
        {"custom_names", n.persona.custom_names}}},
      {"audio", audio},
  };
}

Status write_device_config_file(const DeviceConfigV1& config) {
  auto path = device_config_file_path();
  auto folder = path.parent_path();
  // The folder must exist before write_file_atomic can place its temporary beside the target.
  if (auto made = create_dir_all(folder); !made) return fail("Failed creating " + folder.string() + ": " + made.error());
  DeviceConfigV1 n = normalize_device_config(config);
  std::string wire;
  try {
    // Only the compact form is measured and then dropped; the file receives the pretty form below,
    // so the limit bounds the wire value rather than the file.
    wire = json_record::dump_compact(device_config_wire_value(n));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize wire device_config: ") + e.what());
  }
  // Example: a 16385-byte wire string fails here before anything is written, so the previous file
  // stays intact.
  if (wire.size() > kDeviceConfigWireLimit)
    return fail("DeviceConfigV1 exceeds " + std::to_string(kDeviceConfigWireLimit) + " bytes limit (" +
                std::to_string(wire.size()) + " B)");
  std::string text;
  try {
    text = device_config_to_pretty_json(n) + "\n";
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize device_config.json: ") + e.what());
  }
  // Atomic replacement leaves either the old file or the new one after a crash; load_device_config
  // clears any leftover temporaries.
  if (auto written = write_file_atomic(path, text); !written)
    return fail("Failed to write device_config.json: " + written.error());
  return {};
}

Status store_device_config(AppState& state, const DeviceConfigV1& config, bool store_when_unsaved) {
  Status saved;
  // write returns false when the cell cannot be entered; the lambda then never ran and saved is
  // still a default-constructed Status.
  bool sound = state.device_config.write([&](DeviceConfigV1& current) {
    saved = write_device_config_file(config);
    // Memory follows the file: after a failed save the new document is kept only when the caller
    // asked for it.
    if (saved || store_when_unsaved) current = config;
  });
  // Without a usable cell the file is still saved, so the next start-up sees the change.
  if (!sound) saved = write_device_config_file(config);
  return saved;
}

Status emit_device_config_event(AppState& state, const DeviceConfigV1& config) {
  return state.emit("glint://device-config", device_config_json(config));
}

namespace {

// Blank text and any casing of "auto" count as no choice, which leaves the default in place.
bool chosen(const std::string& value) {
  std::string t = trim(value);
  return !t.empty() && ascii_lower(t) != "auto";
}

// A first document for a hub that has none yet, following the voice choices of the settings.
DeviceConfigV1 first_device_config(const DesktopSettings& settings, const std::string& active_avatar_id) {
  DeviceConfigV1 c = default_device_config();
  c.system.ui_lang = normalize_clock_language(settings.language);
  // Only the exact mode text "kalvory_cloud" switches the engine; any other mode keeps the default
  // engine.
  if (settings.tts_mode == "kalvory_cloud") c.audio.voice_engine = "cloud";
  if (chosen(settings.tts_voice)) c.audio.system_voice_name = trim_to_chars(settings.tts_voice, 64);
  if (chosen(settings.cloud_tts_voice)) {
    c.audio.tts_voice_id = trim_to_chars(settings.cloud_tts_voice, 128);
    // A voice id beginning with "vc_" forces cloned sound and the cloud engine, whatever the mode
    // check above decided.
    if (c.audio.tts_voice_id.size() >= 3 && starts_with(c.audio.tts_voice_id, "vc_")) {
      c.audio.sound_mode = "cloned";
      c.audio.voice_engine = "cloud";
    }
  }
  if (chosen(settings.cloud_tts_provider)) c.audio.tts_provider_id = trim_to_chars(settings.cloud_tts_provider, 64);
  c.audio.chime_before_voice = settings.auto_chime_on_stop;
  if (settings.auto_tts_on_stop) c.audio.on_done_mode = "content";
  c.persona.avatar_id = normalize_character_id(active_avatar_id);
  return c;
}

}  // namespace

DeviceConfigV1 load_device_config(const DesktopSettings& settings, const std::string& active_avatar_id) {
  DeviceConfigV1 config;
  // Runs before the read, so leftovers of an interrupted atomic write are cleared first.
  remove_stale_temporaries(device_config_file_path());
  auto text = read_file(device_config_file_path());
  // Text that is not valid UTF-8 is treated like a missing file: the document is seeded from the
  // settings instead of parsed.
  if (!text || to_valid_utf8(*text) != *text) {
    config = first_device_config(settings, active_avatar_id);
  } else {
    auto parsed = parse_device_config_text(*text);
    // A file that reads but does not parse gets the plain defaults, not the settings-seeded
    // document.
    config = parsed ? std::move(*parsed) : default_device_config();
  }
  // A size from disk replaces the stored one only when the clip file exists; otherwise the parsed
  // value stays.
  if (auto size = cached_clip_size(signature_sound_adpcm_path())) config.signature_adpcm_bytes = size;
  if (auto size = cached_clip_size(poetic_voice_adpcm_path())) config.custom_voice_bytes = size;
  return normalize_device_config(std::move(config));
}

DeviceConfigV1 load_device_config_at_startup(const DesktopSettings& settings, const std::string& active_avatar_id) {
  std::error_code ec;
  // The existence test must run before the load. An error from exists reads as false, so the file
  // is written in that case too.
  bool existed = std::filesystem::exists(device_config_file_path(), ec);
  DeviceConfigV1 config = load_device_config(settings, active_avatar_id);
  // The write is best effort; its Status is dropped.
  if (!existed) (void)write_device_config_file(config);
  return config;
}

}  // namespace kh
