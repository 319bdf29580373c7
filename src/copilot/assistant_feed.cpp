/*
 * Keeps one AssistantState per application state in a process-wide registry keyed by the state's
 * address, and builds the feed, snapshot and turn-result JSON the front end reads. assistant_state
 * finds or makes the entry under the registry mutex. with_feed then locks that state's own
 * feed_mutex, and push_feed_item, feed_has_pending_confirmation and feed_items all reach the feed
 * through it. Ids join the wall-clock milliseconds with one atomic counter. The JSON writers use
 * ordered_json, so keys come out in the order they are set, and empty optionals become null.
 */
#include "copilot/assistant_feed.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "state/app_state.h"
#include "chat/text_rules.h"
#include "core/language.h"

namespace kh {

namespace {

// fetch_add returns the old value, so the first caller gets 1 and concurrent callers each get a
// distinct number.
std::atomic<std::uint64_t> g_process_counter{1};

// owner stays empty for a state not held by a shared_ptr; assistant is made on the first lookup of
// the address.
struct Registered {
  std::weak_ptr<AppState> owner;
  std::shared_ptr<AssistantState> assistant;
};
// Guards only the registry map; each feed has its own mutex inside AssistantState.
std::mutex g_registry_mutex;
// Keyed by address, so a new state at a reused address would find the old entry unless it is
// pruned first, as assistant_state does.
std::map<const AppState*, Registered> g_registry;

// An unset optional becomes JSON null rather than an empty string, so the front end can tell "not
// set" from "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// True for a handle that once pointed at a shared-owned state (a stack state gives none).
static bool was_owned(const std::weak_ptr<AppState>& handle) {
  // An empty weak_ptr has no owner block. A handle that was ever taken from a shared owner keeps
  // that block even after expiring, so one of the two orders before the other. This is what lets
  // assistant_state find entries whose state has died.
  const std::weak_ptr<AppState> none;
  return handle.owner_before(none) || none.owner_before(handle);
}

// weak_from_this is empty when the state is not shared-owned. Such an entry is never pruned, and
// its owner is filled in by a later call once the state has a shared owner.
AssistantState& assistant_state(AppState& state) {
  std::lock_guard lock(g_registry_mutex);
  // Drop what belonged to states that have ended, so that a new state made at the same address
  // starts with an empty feed.
  std::erase_if(g_registry, [](const auto& kv) { return was_owned(kv.second.owner) && kv.second.owner.expired(); });
  // operator[] inserts an empty entry on the first lookup of this address.
  Registered& entry = g_registry[&state];
  if (!entry.assistant) entry.assistant = std::make_shared<AssistantState>();
  if (!was_owned(entry.owner)) entry.owner = state.weak_from_this();
  return *entry.assistant;
}

// The result is unsigned, so a system clock set before the epoch clamps to 0 instead of wrapping.
std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t next_process_counter() { return g_process_counter.fetch_add(1); }

// For example, prefix "digest" at 1000 ms with counter 5 gives "digest_1000_5". The counter alone
// keeps ids distinct within the process.
std::string next_feed_id(const std::string& prefix) {
  const std::uint64_t counter = next_process_counter();
  return prefix + "_" + std::to_string(unix_time_ms()) + "_" + std::to_string(counter);
}

// change runs with feed_mutex held, so it must not call with_feed or the feed helpers for the same
// state again: relocking a std::mutex from the same thread is undefined.
void with_feed(AppState& state, const std::function<void(std::deque<AssistantFeedItem>&)>& change) {
  AssistantState& assistant = assistant_state(state);
  std::lock_guard lock(assistant.feed_mutex);
  change(assistant.feed);
}

// With 60 items held, one is dropped from the front before the push, so the feed stays at 60. A
// `while` rather than an `if` also trims a feed that holds more.
void push_feed_item(AppState& state, AssistantFeedItem item) {
  with_feed(state, [&](std::deque<AssistantFeedItem>& items) {
    while (items.size() >= kAssistantFeedLimit) items.pop_front();
    items.push_back(std::move(item));
  });
}

// Any open item, meaning one that needs confirmation and is not resolved, makes the result true,
// and it never turns back to false.
bool feed_has_pending_confirmation(AppState& state) {
  bool pending = false;
  with_feed(state, [&](std::deque<AssistantFeedItem>& items) {
    for (const auto& item : items) pending = pending || item.open();
  });
  return pending;
}

// Copies under the lock, so callers can read the items without holding feed_mutex.
std::vector<AssistantFeedItem> feed_items(AppState& state) {
  std::vector<AssistantFeedItem> out;
  with_feed(state, [&](std::deque<AssistantFeedItem>& items) { out.assign(items.begin(), items.end()); });
  return out;
}

// Walks from newest to oldest and stops once `limit` matches are found; other roles are skipped.
// It reads the deque directly, so a shared feed should be passed from inside with_feed.
std::vector<AssistantFeedItem> recent_persona_turns(const std::deque<AssistantFeedItem>& feed,
                                                    const std::string& avatar_id, std::size_t limit) {
  std::vector<AssistantFeedItem> out;
  for (auto it = feed.rbegin(); it != feed.rend() && out.size() < limit; ++it)
    if (it->avatar_id == avatar_id && (it->role == "user" || it->role == "assistant")) out.push_back(*it);
  return out;
}

// pending_confirm_count is counted from the copied items, so it matches snapshot.items even if the
// feed changes afterwards.
AssistantSnapshot build_assistant_snapshot(AppState& state, const DesktopSettings& settings,
                                           const CharacterStore& store) {
  const CharacterProfile profile = character_for_agent(store, std::nullopt);
  AssistantSnapshot snapshot;
  snapshot.active_avatar_id = profile.id;
  snapshot.persona_name = profile.nickname;
  snapshot.skills = profile.skills;
  snapshot.duplex_mode = settings.voice_duplex_mode;
  snapshot.active_device_sku = normalize_device_sku(settings.active_device_sku);
  snapshot.items = feed_items(state);
  for (const auto& item : snapshot.items)
    if (item.open()) ++snapshot.pending_confirm_count;
  return snapshot;
}

void emit_assistant_digest(AppState& state, const AssistantFeedItem& item, const AssistantSnapshot& snapshot) {
  nlohmann::ordered_json payload;
  payload["item"] = feed_item_json(item);
  payload["snapshot"] = assistant_snapshot_json(snapshot);
  (void)state.emit("glint://assistant-digest", payload);
}

// The switch names every enumerator and has no default. none, and any value outside the enum,
// reach the shared "none" return.
std::string decision_text(AssistantDecision decision) {
  switch (decision) {
    case AssistantDecision::approve: return "approve";
    case AssistantDecision::reject: return "reject";
    case AssistantDecision::none: break;
  }
  return "none";
}

// ordered_json keeps insertion order, so this is the key order the front end receives.
nlohmann::ordered_json feed_item_json(const AssistantFeedItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["role"] = item.role;
  j["kind"] = item.kind;
  j["avatar_id"] = item.avatar_id;
  j["persona_name"] = item.persona_name;
  j["agent"] = item.agent;
  j["repo"] = item.repo;
  j["session_id"] = item.session_id;
  j["what_happened"] = item.what_happened;
  j["needs_confirmation"] = optional_text(item.needs_confirmation);
  j["text"] = item.text;
  j["source"] = item.source;
  j["resolved"] = item.resolved;
  j["resolution"] = optional_text(item.resolution);
  j["created_at"] = item.created_at;
  j["timestamp_ms"] = item.timestamp_ms;
  return j;
}

// "ok" is always true here. Items go through feed_item_json, so they match the item inside a
// digest.
nlohmann::ordered_json assistant_snapshot_json(const AssistantSnapshot& snapshot) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["active_avatar_id"] = snapshot.active_avatar_id;
  j["persona_name"] = snapshot.persona_name;
  j["skills"] = snapshot.skills;
  j["duplex_mode"] = snapshot.duplex_mode;
  j["active_device_sku"] = snapshot.active_device_sku;
  j["pending_confirm_count"] = snapshot.pending_confirm_count;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& item : snapshot.items) j["items"].push_back(feed_item_json(item));
  return j;
}

// The decision is nested under "intent" as text, and an absent follow-up becomes null.
nlohmann::ordered_json assistant_turn_result_json(const AssistantTurnResult& result) {
  nlohmann::ordered_json j;
  j["ok"] = result.ok;
  j["transcript"] = result.transcript;
  j["reply"] = result.reply;
  j["source"] = result.source;
  nlohmann::ordered_json intent;
  intent["decision"] = decision_text(result.intent.decision);
  intent["follow_up_instruction"] = optional_text(result.intent.follow_up_instruction);
  j["intent"] = intent;
  j["confirmed_on_device"] = result.confirmed_on_device;
  j["dispatched_target"] = optional_text(result.dispatched_target);
  j["tts_audio_b64"] = optional_text(result.tts_audio_b64);
  j["snapshot"] = assistant_snapshot_json(result.snapshot);
  j["error"] = optional_text(result.error);
  return j;
}

}  // namespace kh
