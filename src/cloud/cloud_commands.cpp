/*
 * Wires the cloud operations into the shell's command table and the device-configuration hook.
 * Each registration maps the front end's camelCase argument names, in order, onto the parameters
 * of the cloud function it calls. MAC detection is registered sync; every other cloud command is
 * async. The hook hands each configuration copy to spawn_task, so the cloud sync runs apart from
 * the code that changed the configuration.
 */
#include "cloud/cloud_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "cloud/browser_login.h"
#include "cloud/clock_mac.h"
#include "cloud/devices.h"
#include "cloud/session.h"
#include "device_config/hooks.h"

namespace kh {

namespace {

using OJson = nlohmann::ordered_json;

// The front end gets "mac" as text or null beside the source label, so a clock that is not found
// is an ordinary answer rather than an error.
Result<OJson> detect_mac_command(AppState& state) {
  auto found = detect_connected_clock_mac(state.glint_state.read_or(GlintState{}), state.link.usb.discovery);
  return OJson{{"mac", found.mac ? OJson(*found.mac) : OJson(nullptr)}, {"source", found.source}};
}

Result<OJson> update_profile_command(AppState& state, std::string device_id, std::optional<std::string> nickname,
                                     std::optional<std::string> avatar_id, std::optional<std::string> system_prompt,
                                     std::optional<std::string> tts_voice, std::optional<std::string> language,
                                     std::optional<std::string> prompt_key, std::optional<std::string> voice_key,
                                     std::optional<std::string> lang_key) {
  // Only packs the arguments into one edit; the prompt, voice and language key arguments name the
  // body fields that cloud_profile_body writes those values under.
  return cloud_update_device_profile(state, CloudProfileEdit{std::move(device_id), std::move(nickname),
                                                             std::move(avatar_id), std::move(system_prompt),
                                                             std::move(tts_voice), std::move(language),
                                                             std::move(prompt_key), std::move(voice_key),
                                                             std::move(lang_key)});
}

}  // namespace

void register_cloud_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "cloud_refresh_account", K::async, with_args(cloud_refresh_account));
  add_command(table, "cloud_logout", K::async, with_args(cloud_logout));
  add_command(table, "cloud_redeem_code", K::async, with_args(cloud_redeem_code, Required<std::string>{"code"}));
  add_command(table, "cloud_login_email", K::async,
              with_args(cloud_login_email, Required<std::string>{"email"}, Required<std::string>{"password"}));
  add_command(table, "cloud_register_email", K::async,
              with_args(cloud_register_email, Required<std::string>{"email"}, Required<std::string>{"password"},
                        Optional<std::string>{"displayName"}));
  add_command(table, "cloud_send_email_code", K::async,
              with_args(cloud_send_email_code, Required<std::string>{"email"}));
  add_command(table, "cloud_verify_email_code", K::async,
              with_args(cloud_verify_email_code, Required<std::string>{"email"}, Required<std::string>{"code"}));
  add_command(table, "cloud_login_demo", K::async, with_args(cloud_login_demo));
  add_command(table, "cloud_start_browser_login", K::async, with_args(cloud_start_browser_login));
  add_command(table, "cloud_update_device_profile", K::async,
              with_args(update_profile_command, Required<std::string>{"deviceId"}, Optional<std::string>{"nickname"},
                        Optional<std::string>{"avatarId"}, Optional<std::string>{"systemPrompt"},
                        Optional<std::string>{"ttsVoice"}, Optional<std::string>{"language"},
                        Optional<std::string>{"promptKey"}, Optional<std::string>{"voiceKey"},
                        Optional<std::string>{"langKey"}));
  add_command(table, "cloud_bind_connected_clock", K::async,
              with_args(bind_connected_clock, Optional<std::string>{"nickname"}, Optional<std::string>{"avatarId"},
                        Optional<std::string>{"expectedDeviceMac"}));
  // The one sync command: it sends no cloud request and only reads the clock state and the USB
  // interfaces.
  add_command(table, "cloud_detect_connected_mac", K::sync, with_args(detect_mac_command));
}

void install_cloud_hooks(SubsystemHooks& hooks) {
  hooks.sync_device_config_to_cloud = [](AppState& state, const CloudConfigCopy& copy) {
    // The copy is captured by value, so the task keeps its own token, base URL and configuration
    // however long it runs; whatever the sync achieves is not reported back to the caller.
    spawn_task(state, [copy] { sync_device_config_to_cloud(copy); });
  };
}

}  // namespace kh
