#include "conversation/local_talk_host.h"

#include <chrono>

#include "state/app_state.h"
#include "chat/intercom_key.h"
#include "core/settings.h"
#include "core/text.h"

namespace kh {
namespace {

// Windows are counted in whole seconds: 2.9 s is still "2".
bool within_whole_seconds(SteadyTime then, SteadyTime now, long seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count() <= seconds;
}

}  // namespace

std::optional<LocalModelTarget> cached_local_model(AppState& state, const DesktopSettings& settings,
                                                   const SteadyNow& now) {
  const std::string key = settings.ollama_base_url + "|" + settings.ollama_model + "|" + settings.asr_locale;
  auto cached = state.local_talk.probe_cache.read();  // a broken cell counts as a miss
  if (cached && *cached && (*cached)->probe_key == key &&
      within_whole_seconds((*cached)->probed_at, steady_now(now), 9)) {
    const auto& hit = (*cached)->base_url_and_model;
    if (!hit) return std::nullopt;
    return LocalModelTarget{hit->first, hit->second};
  }
  auto resolved = resolve_local_model(settings);
  // Dated when the probe finished: a server that took seconds to answer has not changed since.
  LocalModelProbeEntry entry{key, steady_now(now), std::nullopt};
  if (resolved) entry.base_url_and_model = std::make_pair(resolved->base_url, resolved->model);
  state.local_talk.probe_cache.set(std::move(entry));
  return resolved;
}

std::string decide_local_talk_host_state(AppState& state, const DesktopSettings& settings, const SteadyNow& now) {
  const std::string& service = settings.ai_service;
  bool ready = false;
  if (service == "kalvory") {
    ready = !trim(settings.cloud_api_token).empty();
  } else if (service == "openai") {
    auto present = intercom_openai_key_present();
    ready = present && *present;
  } else if (service == "local") {
    ready = cached_local_model(state, settings, now).has_value();
  }
  return ready ? "ready" : "model_unavailable";
}

LocalTalkHostOutcome report_local_talk_host_state(Cell<std::optional<LocalTalkHostReport>>& cell, AppState& state,
                                                  const ClockIntercomLink& link, const std::string& link_key,
                                                  const DesktopSettings& settings, const SteadyNow& now) {
  auto last = cell.read();
  if (last && *last && (*last)->link_key == link_key && within_whole_seconds((*last)->sent_at, steady_now(now), 2)) {
    return {LocalTalkHostOutcome::skipped, {}, {}};
  }
  std::string host_state = decide_local_talk_host_state(state, settings, now);
  nlohmann::json command = {{"action", "local_talk_host"}, {"state", host_state}};
  auto sent = send_clock_intercom_command(command, link, state);
  // Recorded whatever the outcome, and when the exchange ended, so an unreachable or slow clock is
  // not asked again for 3 s.
  cell.set(LocalTalkHostReport{link_key, steady_now(now)});
  if (!sent) return {LocalTalkHostOutcome::failed, {}, sent.error()};
  return {LocalTalkHostOutcome::reported, host_state, {}};
}

}  // namespace kh
