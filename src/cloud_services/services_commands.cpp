/*
 * Exposes the cloud services to the front end as named commands. Each handler calls one service
 * function, turns a failed Result into an Error, and turns a success into JSON through its
 * matching serializer. register_cloud_services_commands adds all seven handlers to the command
 * table, together with the argument names the front end must send. Two of them
 * (start_agora_rtc_agent_cmd and run_cloud_remote_agent_cmd) are registered as K::usb; the other
 * five are registered as K::async.
 */
#include "cloud_services/services_commands.h"

#include <iostream>

#include "state/app_state.h"
#include "state/commands.h"
#include "cloud_services/realtime.h"
#include "cloud_services/remote_agent.h"
#include "cloud_services/speech_catalog.h"
#include "cloud_services/studio_proxy.h"
#include "clock_voice/speech_push.h"

namespace kh {

namespace {

using OJson = nlohmann::ordered_json;

CommandReply studio_request_cmd(AppState& state, CloudStudioRequest req) { return cloud_studio_request(state, req); }

// fetch_cloud_providers returns a catalogue rather than a Result, so this command always answers
// with JSON; a failure shows up in the catalogue's "error" field.
CommandReply providers_cmd(AppState& state) { return cloud_provider_catalog_json(fetch_cloud_providers(state)); }

// This handler and the two after it share one pattern: the service's error text passes through
// unchanged, and only a success is serialized.
CommandReply start_rtc_cmd(AppState& state, std::string mode, std::optional<std::string> device_id) {
  auto session = start_agora_rtc_agent(state, mode, device_id);
  if (!session) return Error{session.error()};
  return rtc_agent_session_json(*session);
}

CommandReply stop_rtc_cmd(AppState& state, std::string session_id) {
  auto stopped = stop_agora_rtc_agent(state, session_id);
  if (!stopped) return Error{stopped.error()};
  return rtc_agent_stop_json(*stopped);
}

CommandReply realtime_session_cmd(AppState& state) {
  auto ticket = create_realtime_session(state);
  if (!ticket) return Error{ticket.error()};
  return realtime_ticket_json(*ticket);
}

// The arguments are moved into RemoteAgentRequest in its member order. An optional argument the
// front end leaves out stays std::nullopt, so the request body falls back to its defaults.
CommandReply remote_agent_cmd(AppState& state, std::string mode, std::string prompt,
                              std::optional<std::string> target_device_id, std::optional<std::string> target_lang,
                              std::optional<std::string> voice_a, std::optional<std::string> voice_b,
                              std::optional<std::string> audio_output_mode) {
  RemoteAgentRequest request{std::move(mode), std::move(prompt), std::move(target_device_id), std::move(target_lang),
                             std::move(voice_a), std::move(voice_b), std::move(audio_output_mode)};
  // The run's result never depends on the clip, but a clip the clock did not take is said on the
  // log, so that a missing clip can be told from one that was never sent.
  ClockClipPush push = [&state](const DesktopSettings& settings, const std::string& adpcm) {
    auto pushed = push_adpcm_to_clock(std::chrono::steady_clock::now(), state.link, settings.clock_url,
                                      settings.transport_mode, settings.preferred_usb_port, adpcm);
    if (!pushed) std::cerr << "[Kalvory Remote Agent] the clip did not reach the clock: " << pushed.error() << "\n";
  };
  auto run = run_cloud_remote_agent(state, request, push);
  // Only the checks and the cloud exchange can produce an Error here; the delivery steps never
  // fail the run.
  if (!run) return Error{run.error()};
  return remote_agent_result_json(*run);
}

CommandReply modes_cmd(AppState& state) { return remote_agent_modes_json(fetch_remote_agent_modes(state)); }

}  // namespace

// The front end sends camelCase argument names such as "deviceId" and "targetLang". A Required
// argument must be present, while an Optional one may be absent.
void register_cloud_services_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "cloud_studio_request_cmd", K::async,
              with_args(studio_request_cmd, Required<CloudStudioRequest>{"req"}));
  add_command(table, "fetch_cloud_providers", K::async, with_args(providers_cmd));
  add_command(table, "start_agora_rtc_agent_cmd", K::usb,
              with_args(start_rtc_cmd, Required<std::string>{"mode"}, Optional<std::string>{"deviceId"}));
  add_command(table, "stop_agora_rtc_agent_cmd", K::async, with_args(stop_rtc_cmd, Required<std::string>{"sessionId"}));
  add_command(table, "create_realtime_session_cmd", K::async, with_args(realtime_session_cmd));
  add_command(table, "run_cloud_remote_agent_cmd", K::usb,
              with_args(remote_agent_cmd, Required<std::string>{"mode"}, Required<std::string>{"prompt"},
                        Optional<std::string>{"targetDeviceId"}, Optional<std::string>{"targetLang"},
                        Optional<std::string>{"voiceA"}, Optional<std::string>{"voiceB"},
                        Optional<std::string>{"audioOutputMode"}));
  add_command(table, "fetch_remote_agent_modes_cmd", K::async, with_args(modes_cmd));
}

}  // namespace kh
