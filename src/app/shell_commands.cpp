// The commands the application shell answers itself. All are synchronous: they do short work on
// the calling thread.
#include <filesystem>

#include "state/app_state.h"
#include "state/commands.h"
#include "app/settings_save.h"
#include "state/shared_stores.h"
#include "chat/intercom_key.h"
#include "copilot/terminal_bridge.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "platform/desktop_input.h"
#include "platform/open_external.h"
#include "speech/host_playback.h"
#include "speech/speech_status.h"
#include "speech/system_voices.h"
#include "app/registry.h"

namespace kh {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Folds a Status into a reply: a failure becomes an Error carrying its message, and a success
// answers JSON null, which is what every command with nothing to return sends back.
CommandReply answer(Status status) {
  if (!status) return Error{status.error()};
  return OJson(nullptr);
}

CommandReply get_settings(AppState& state) { return desktop_settings_json(settings_snapshot(state)); }

CommandReply save_desktop_settings_cmd(AppState& state, DesktopSettings settings) {
  return answer(save_desktop_settings(state, std::move(settings)));
}

CommandReply get_device_state(AppState& state) { return glint_state_json(glint_state_snapshot(state)); }

// Clips are played only from inside the data folder: the path comes from the front end, and the
// player must not become a way to read arbitrary files of the user.
Status check_inside_data_folder(const fs::path& path) {
  // Both paths go through weakly_canonical, so ".." and symlinked parts of existing prefixes are
  // resolved before the walk. The walk then requires each component of the data folder to equal
  // the target's component at the same place. Comparing whole components rather than string
  // prefixes matters: with a data folder /home/u/.kalvory, the path /home/u/.kalvory/clips/a.wav
  // passes, while /home/u/.kalvory2/a.wav and /home/u/.kalvory/../x both fail.
  std::error_code ec;
  fs::path data = fs::weakly_canonical(app_data_dir(), ec);
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return {};  // a path that cannot be resolved is reported missing by the player
  auto d = data.begin();
  auto t = target.begin();
  for (; d != data.end(); ++d, ++t)
    if (t == target.end() || *d != *t) return fail("Only files in the Kalvory data folder can be played: " + path.string());
  return {};
}

CommandReply play_voice_clip(AppState& state, std::string wav_path) {
  // Without a configured_audio hook the default ConfiguredAudio is used. Muted forces volume 0;
  // otherwise the percentage is capped at 100, so 130 plays at 100.
  ConfiguredAudio audio = state.hooks.configured_audio ? state.hooks.configured_audio(state) : ConfiguredAudio{};
  int volume = audio.muted ? 0 : std::min<int>(audio.volume_pct, 100);
  // The folder check runs before playback, so a path outside the data folder replies with an error
  // and nothing is played.
  if (auto inside = check_inside_data_folder(wav_path); !inside) return Error{inside.error()};
  return answer(play_audio_file_on_host(wav_path, volume));
}

CommandReply get_detected_system_locale(AppState&) {
  std::string ui = detect_system_language();
  OJson out = OJson::object();
  out["ui_locale"] = ui;
  // The recognition locale is derived from the detected interface language, so both fields come
  // from one detection.
  out["asr_locale"] = asr_locale_for_language(ui);
  return out;
}

CommandReply list_macos_system_voices(AppState&) { return json_record::to_json(list_system_voices()); }

CommandReply get_speech_status_cmd(AppState& state) {
  // Status is reported for the recognition locale in the current settings snapshot.
  return json_record::to_json(speech_engine_status(settings_snapshot(state).asr_locale));
}

CommandReply get_voice_history(AppState& state) {
  return voice_history_json(state.voice_history.read_or({}));
}

CommandReply has_openai_intercom_key(AppState&) {
  // A failed lookup becomes an error reply rather than false; otherwise the reply is a JSON
  // boolean.
  auto present = intercom_openai_key_present();
  if (!present) return Error{present.error()};
  return OJson(*present);
}

CommandReply save_openai_intercom_key(AppState&, std::string key) { return answer(save_intercom_openai_key(key)); }

CommandReply stop_remote_agent_audio_cmd(AppState&) {
  stop_host_playback();
  return OJson(nullptr);
}

CommandReply open_kalvory_output_dir(AppState&, std::string kind) {
  // The kind is trimmed and lowercased first, so " WAV " selects the recordings folder. Each
  // folder has two accepted names, and any other kind fails.
  std::string folded = ascii_lower(trim(kind));
  fs::path dir;
  if (folded == "md" || folded == "minutes") dir = minutes_dir();
  else if (folded == "wav" || folded == "recordings") dir = recordings_dir();
  else return fail("不支持的目录类型: " + folded);
  // The folder is created before it is opened, so the call also works before anything was ever
  // written there. The reply is the folder's path.
  if (auto made = create_dir_all(dir); !made) return fail("创建目录 " + dir.string() + " 失败: " + made.error());
  if (auto opened = platform::open_external(dir.string()); !opened) return fail("打开资源管理器失败: " + opened.error());
  return OJson(dir.string());
}

CommandReply copy_text_to_clipboard_cmd(AppState&, std::string text) { return answer(copy_text_to_clipboard(text)); }

}  // namespace

void register_shell_commands(CommandTable& table) {
  using K = CommandKind;
  // Every command here is synchronous. Each Required argument names the key the front end must
  // send; for example, play_voice_clip reads its path from "wavPath".
  add_command(table, "get_settings", K::sync, with_args(get_settings));
  add_command(table, "save_desktop_settings", K::sync,
              with_args(save_desktop_settings_cmd, Required<DesktopSettings>{"settings"}));
  add_command(table, "get_device_state", K::sync, with_args(get_device_state));
  add_command(table, "play_voice_clip", K::sync, with_args(play_voice_clip, Required<std::string>{"wavPath"}));
  add_command(table, "get_detected_system_locale", K::sync, with_args(get_detected_system_locale));
  add_command(table, "list_macos_system_voices", K::sync, with_args(list_macos_system_voices));
  add_command(table, "get_speech_status_cmd", K::sync, with_args(get_speech_status_cmd));
  add_command(table, "get_voice_history", K::sync, with_args(get_voice_history));
  add_command(table, "has_openai_intercom_key", K::sync, with_args(has_openai_intercom_key));
  add_command(table, "save_openai_intercom_key", K::sync,
              with_args(save_openai_intercom_key, Required<std::string>{"key"}));
  add_command(table, "stop_remote_agent_audio_cmd", K::sync, with_args(stop_remote_agent_audio_cmd));
  add_command(table, "open_kalvory_output_dir", K::sync, with_args(open_kalvory_output_dir, Required<std::string>{"kind"}));
  add_command(table, "copy_text_to_clipboard_cmd", K::sync,
              with_args(copy_text_to_clipboard_cmd, Required<std::string>{"text"}));
}

}  // namespace kh
