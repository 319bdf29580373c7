#pragma once
// One message to the desk copilot: typed, spoken, a confirmation button or a partner-dialogue
// clip. It is read as an approval, a rejection or neither; a waiting agent step is settled on the
// clock, an instruction goes to a coding terminal, anything else gets a short spoken chat answer.
#include <cstdint>
#include <optional>
#include <string>

#include "copilot/assistant_feed.h"
#include "core/character_store.h"
#include "core/result.h"
#include "core/settings.h"

namespace kh {

struct AppState;
struct GlintState;

struct CopilotTurnInput {
  std::optional<std::uint64_t> partner_clip;
  std::string text;
  std::optional<std::string> item_id;
  bool speak_reply = false;
  bool dispatch_terminal = false;
};

// A decision for a given item settles only a step the clock still waits on: the item must be open
// and belong to the session the clock waits on. A blank `item_id` settles the session the clock
// shows asking for permission (and the newest open item of that session), else what is pending.
// A decision that finds nothing waiting fails with "This confirmation is no longer waiting",
// before anything is recorded or sent.
Result<AssistantTurnResult> run_copilot_turn(AppState& state, const CopilotTurnInput& input);

// Closes, without a resolution word, the open items of every session that the clock once reported
// waiting for permission and no longer does: its own button settled the step, so a later "ok" must
// not approve the step after it. Called by the tick with each connected snapshot.
void close_settled_confirmations(AppState& state, const GlintState& clock);

struct CopilotChatAnswer {
  std::string text;
  std::string source;  // "cloud", "ollama" or the service's own name
  std::optional<std::int64_t> credits_remaining;
};
// The chosen AI service's answer; nothing on any failure.
std::optional<CopilotChatAnswer> copilot_chat_reply(const DesktopSettings& settings, const CharacterProfile& profile,
                                                    const std::string& language, const std::string& system_prompt,
                                                    const std::string& user_text);

// Hands an instruction to an OpenClaw agent or a terminal window; the receiver's label.
Result<std::string> dispatch_copilot_instruction(AppState& state, const DesktopSettings& settings,
                                                 const std::string& text);

// Sends {"action", "clip_seq", "duration_ms"} to the clock.
Status send_partner_dialogue_update(AppState& state, const DesktopSettings& settings, const std::string& action,
                                    std::uint64_t clip_seq, std::uint64_t duration_ms);

// The reply texts, by language ("en", "zh-CN", "zh-TW").
std::string offline_chat_message(const std::string& language);

}  // namespace kh
