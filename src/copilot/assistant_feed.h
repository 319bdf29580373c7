#pragma once
// The copilot feed: the user's messages, the copilot's replies and the agent digests of this run
// (at most 60, never saved), the snapshot the front end shows, and the result of one turn.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/cell.h"
#include "core/character_store.h"
#include "core/settings.h"

namespace kh {

struct AppState;
class TtsPlaybackQueue;

struct AssistantFeedItem {
  std::string id;
  std::string role;
  std::string kind;
  std::string avatar_id;
  std::string persona_name;
  std::string agent;
  std::string repo;
  std::string session_id;
  std::string what_happened;
  std::optional<std::string> needs_confirmation;
  std::string text;
  std::string source;
  bool resolved = true;
  std::optional<std::string> resolution;
  std::string created_at;
  std::uint64_t timestamp_ms = 0;

  // Waits for the user.
  bool open() const { return needs_confirmation.has_value() && !resolved; }
  bool operator==(const AssistantFeedItem&) const = default;
};

struct AssistantSnapshot {
  std::string active_avatar_id;
  std::string persona_name;
  std::vector<std::string> skills;
  std::string duplex_mode;
  std::string active_device_sku;
  std::uint64_t pending_confirm_count = 0;
  std::vector<AssistantFeedItem> items;
};

enum class AssistantDecision { approve, reject, none };

struct AssistantIntent {
  AssistantDecision decision = AssistantDecision::none;
  std::optional<std::string> follow_up_instruction;
  bool operator==(const AssistantIntent&) const = default;
};

struct AssistantTurnResult {
  bool ok = true;
  std::string transcript;
  std::string reply;
  std::string source;
  AssistantIntent intent;
  bool confirmed_on_device = false;
  std::optional<std::string> dispatched_target;
  std::optional<std::string> tts_audio_b64;
  AssistantSnapshot snapshot;
  std::optional<std::string> error;
};

inline constexpr std::size_t kAssistantFeedLimit = 60;

// The digest keys already digested: a first-in first-out ring and the same keys as a set.
struct DigestMemory {
  std::deque<std::string> recent_digest_keys;
  std::set<std::string> digest_key_set;
  // The sessions the clock reported waiting for permission, oldest first, at most 96.
  std::deque<std::string> sessions_seen_waiting;
};
inline constexpr std::size_t kDigestMemoryLimit = 96;

// The copilot's part of the shared state, one per application state. The feed's mutex does not
// poison: a failed holder unlocks on its way out and the feed stays usable.
struct AssistantState {
  std::mutex feed_mutex;
  std::deque<AssistantFeedItem> feed;
  Cell<DigestMemory> digests;
  // The last task list each clock accepted: its MAC and the payload.
  Cell<std::optional<std::pair<std::string, nlohmann::json>>> clock_task_list_sent;
  // The automatic announcement queue, made by the first announcement that has to wait its turn.
  Cell<std::shared_ptr<TtsPlaybackQueue>> tts_queue;
};

// The copilot state that belongs to this application state, made on first use.
AssistantState& assistant_state(AppState& state);

// Milliseconds since 1970 from the system clock; 0 before 1970.
std::uint64_t unix_time_ms();
// The next value of the one process-wide counter (feed ids, inbox sequence numbers, recording
// names), starting at 1.
std::uint64_t next_process_counter();
// "<prefix>_<ms>_<counter>".
std::string next_feed_id(const std::string& prefix);

// Appends, dropping the oldest items beyond 60.
void push_feed_item(AppState& state, AssistantFeedItem item);
bool feed_has_pending_confirmation(AppState& state);
// A copy of the feed, oldest first.
std::vector<AssistantFeedItem> feed_items(AppState& state);
// Changes the feed under its lock.
void with_feed(AppState& state, const std::function<void(std::deque<AssistantFeedItem>&)>& change);

// The newest items of this character spoken by "user" or "assistant", newest first, at most `limit`.
std::vector<AssistantFeedItem> recent_persona_turns(const std::deque<AssistantFeedItem>& feed,
                                                    const std::string& avatar_id, std::size_t limit);

AssistantSnapshot build_assistant_snapshot(AppState& state, const DesktopSettings& settings,
                                           const CharacterStore& store);
// Sends "glint://assistant-digest" {item, snapshot}; a failure is not reported.
void emit_assistant_digest(AppState& state, const AssistantFeedItem& item, const AssistantSnapshot& snapshot);

std::string decision_text(AssistantDecision decision);
nlohmann::ordered_json feed_item_json(const AssistantFeedItem& item);
nlohmann::ordered_json assistant_snapshot_json(const AssistantSnapshot& snapshot);
nlohmann::ordered_json assistant_turn_result_json(const AssistantTurnResult& result);

}  // namespace kh
