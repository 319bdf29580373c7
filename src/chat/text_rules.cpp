/*
 * Small helpers that shape text and pick settings for the chat features. They cover trimming to a
 * character limit, filling "{}" placeholders, choosing the character profile for an agent or the
 * local role, tone lines for each persona role, and the settings each AI service needs for speech
 * in and out. They also check whether a partner clip is still waiting and choose the reply
 * language.
 */
#include "chat/text_rules.h"

#include "state/app_state.h"
#include "core/builtin_characters.h"
#include "core/language.h"
#include "core/text.h"
#include "chat/intercom_key.h"

namespace kh {

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  std::string trimmed = trim(text);
  // Characters are counted as UTF-8 code points after trimming; text within the limit comes back
  // trimmed and without the suffix.
  if (count_utf8_chars(trimmed) <= max_chars) return trimmed;
  // Example: "hello world" with a limit of 5 keeps "hell" and then appends the suffix; a limit of
  // 0 leaves only the suffix.
  std::size_t keep = max_chars == 0 ? 0 : max_chars - 1;
  std::size_t i = 0;
  for (std::size_t n = 0; n < keep && i < trimmed.size(); ++n) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(trimmed, i, cp);
    // A byte that does not start a valid character advances by one and counts as one character, so
    // the loop always moves forward.
    i += len == 0 ? 1 : len;
  }
  return trimmed.substr(0, i) + "\xE2\x80\xA6";
}

std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Each "{}" takes the next argument in order; once the arguments run out, later "{}" stay as
    // literal text and extra arguments are ignored. Example: "{} of {}" with "3" gives "3 of {}".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

CharacterProfile character_for_agent(const CharacterStore& store, const std::optional<std::string>& agent) {
  // For "deva", the stored profile (or the default one) is used, and an active local role then
  // overrides its id, nickname and system prompt.
  if (store.active_avatar_id == "deva") {
    const CharacterProfile* stored = find_character_profile(store.profiles, "deva");
    CharacterProfile profile = stored ? *stored : default_character_profile();
    if (auto role = active_local_role(store)) {
      profile.id = role->id;
      profile.nickname = role->name;
      profile.system_prompt = "Your name is " + role->name + ".\nPersonality: " + role->personality +
                              "\nSpeaking style: " + role->speaking_style;
    }
    return profile;
  }
  std::string id = store.active_avatar_id;
  if (agent) {
    // Case-insensitive substring checks in a fixed order, so "Claude via OpenAI" maps to the
    // Claude role because "claude" is tested first.
    const std::string lower = ascii_lower(*agent);
    auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    if (has("claude"))
      id = store.role_claude;
    else if (has("codex") || has("openai"))
      id = store.role_codex;
    else if (has("antigravity") || has("gemini"))
      id = store.role_antigravity;
  }
  // If the mapped id has no profile, the active avatar's profile is used, and then the default
  // one.
  if (const CharacterProfile* found = find_character_profile(store.profiles, id)) return *found;
  if (const CharacterProfile* active = find_character_profile(store.profiles, store.active_avatar_id)) return *active;
  return default_character_profile();
}

std::string persona_tone_instruction(std::string_view character_id) {
  const std::string role = persona_role_for_character(character_id);
  if (role == "geek") return "Act as a concise technical specialist. Lead with the technical decision or tradeoff.";
  if (role == "prankster") return "Use light, respectful humor while keeping the important answer clear.";
  if (role == "secretary")
    return "Act as a concise secretary. Distinguish what is complete from the user's next action.";
  if (role == "mentor")
    return "Act as a direct, constructive mentor. Identify the specific problem and the next correction.";
  if (role == "healer")
    return "Act as a supportive companion. Acknowledge frustration and suggest one manageable next step.";
  // Characters whose role has no instruction get an empty string.
  return "";
}

Result<DesktopSettings> settings_for_ai_service(const DesktopSettings& settings) {
  DesktopSettings copy = settings;
  // Cloud fallback is always turned off in the copy, so the chosen service is the only one used.
  copy.cloud_fallback_to_local = false;
  if (copy.ai_service == "local") {
    copy.asr_mode = "macos";
    copy.tts_mode = "macos";
  } else if (copy.ai_service == "kalvory") {
    copy.asr_mode = "kalvory_cloud";
    copy.tts_mode = "kalvory_cloud";
  } else if (copy.ai_service == "openai") {
    // The OpenAI service needs a stored key; without one the whole settings copy fails, so no
    // speech path is set up half-way.
    auto key = load_intercom_openai_key();
    if (!key) return fail(key.error());
    copy.whisper_base_url = kOpenAiBaseUrl;
    copy.openai_tts_base_url = kOpenAiBaseUrl;
    copy.whisper_api_key = *key;
    copy.openai_tts_api_key = *key;
    copy.whisper_model = "whisper-1";
    copy.openai_tts_model = "tts-1";
    copy.openai_tts_voice = "alloy";
    copy.asr_mode = "whisper";
    copy.tts_mode = "openai";
  } else {
    return fail("Unknown AI service");
  }
  return copy;
}

bool string_list_contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list)
    if (item == text) return true;
  return false;
}

bool partner_clip_still_waiting(const AppState& state, std::uint64_t clip_seq) {
  auto snapshot = state.glint_state.read();
  // With no snapshot there is nothing to match, so the clip counts as no longer waiting.
  if (!snapshot) return false;
  // All four conditions must hold: connected, partner dialogue on, the same clip sequence number
  // and the exact state "WAITING".
  return snapshot->connected && snapshot->partner_dialogue && snapshot->voice_clip_seq == clip_seq &&
         snapshot->partner_dialogue_state == "WAITING";
}

std::string reply_language(const DesktopSettings& settings) {
  const std::string language = normalize_app_language(settings.language);
  // Only the two Chinese variants are passed through; every other normalized language gets English
  // replies.
  if (language == "zh-TW" || language == "zh-CN") return language;
  return "en";
}

}  // namespace kh
