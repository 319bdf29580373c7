#pragma once
// Digests of coding-agent steps: the tick decides when one is due, the digest task asks the AI
// service for a short summary in the speaking character's voice (or fills a fixed wording), adds
// it to the copilot feed and speaks a waiting step's question.
#include <cstdint>
#include <optional>
#include <string>

#include "state/glint_state.h"
#include "core/character_store.h"
#include "core/settings.h"
#include "state/device_config.h"

namespace kh {

struct AppState;

struct DigestJob {
  std::string key;
  std::string agent;
  std::string session_id;
  std::string event;
  std::string repo;
  std::string summary;
  std::string detail;
  std::string tool;
  std::string command;
  std::string risk_level;
  std::uint64_t content_seq = 0;
  std::uint64_t updated_at_s = 0;
  bool needs_confirmation = false;
  bool is_stop = false;
  bool quiet = false;
};

struct DigestResult {
  std::string what_happened;
  std::string source;
  std::optional<std::string> question;
  std::optional<std::int64_t> credits;
};

// The job due for this snapshot, or nothing (no digest this tick). Does not look at the memory.
std::optional<DigestJob> digest_job_for(const GlintState& snapshot, const DesktopSettings& settings,
                                        const DeviceConfigV1& config, const CharacterStore& store);
// Remembers the key (ring of 96); false when it was already known.
bool remember_digest_key(AppState& state, const std::string& key);
// Whether a confirmation question may be spoken under these settings and configuration.
bool confirm_summary_speakable(const DesktopSettings& settings, const DeviceConfigV1& config, bool quiet);

// The tick's step: starts a digest task when one is due; true when it will speak the question.
// `cloud_session` is cloud_session_count() read before `settings`.
bool trigger_copilot_digest(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                            const CharacterStore& store, const GlintState& snapshot);

DigestResult offline_digest_template(const std::string& language, const std::string& nickname, const DigestJob& job);
// Reads the model's answer (JSON, possibly in a json code fence, or prose).
DigestResult digest_from_reply(const std::string& reply, const std::string& source, const std::string& language,
                               const std::string& nickname, const DigestJob& job);

// The digest task body; blocks.
void run_copilot_digest(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                        const CharacterStore& store, const GlintState& snapshot, const DigestJob& job);

}  // namespace kh
