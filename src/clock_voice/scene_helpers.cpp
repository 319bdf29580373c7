/*
 * Holds the tables and small routines behind audio scenes. Chime names map to note lists, a timbre
 * and a step length for the tone synthesiser, and scene lines are looked up by clock language with
 * the English row as fallback. split_speech_segments decodes UTF-8 into code points with byte
 * offsets and picks cut points nearest a target length. Its limits are tighter for the first part
 * and for text dense with CJK characters, and it stops at four parts. The remaining functions
 * stand alone: character voice selection for an agent, the synthesis route, the streaming check,
 * the play-time wait and a system-voice copy of the configuration.
 */
#include "clock_voice/scene_helpers.h"

#include <algorithm>
#include <cstdlib>

#include "state/app_state.h"
#include "state/glint_state.h"
#include "audio/tones.h"
#include "chat/text_rules.h"
#include "core/language.h"
#include "core/text.h"
#include "speech/synthesis.h"

namespace kh {
namespace {

// Passed as they stand to synthesize_tones together with the timbre and step length.
struct ChimePreset {
  std::vector<std::uint16_t> notes;
  const char* timbre;
  std::uint16_t step_ms;
};

// Matched exactly; render_chime_preset lowercases and trims first. Any other name gets the last
// preset.
ChimePreset chime_preset(const std::string& name) {
  if (name == "done") return {{523, 659, 784, 988}, "bell", 95};
  if (name == "critical") return {{880, 440, 880, 440}, "sine", 110};
  if (name == "cyber_ack") return {{740, 1109, 1480}, "synth", 68};
  if (name == "radar_ping") return {{1319, 0, 1760}, "sine", 110};
  if (name == "amber_bell") return {{587, 880}, "bell", 130};
  return {{880, 0, 1175}, "sine", 78};
}

struct SceneLines {
  const char* language;
  const char* confirm;
  const char* notify;
};

constexpr SceneLines kSceneLines[] = {
    {"en", "Your decision is needed; please confirm on your desk.", "You have a new update from your desk companion."},
    {"de", "Deine Bestätigung wird benötigt; schau kurz auf das Display.",
     "Du hast eine neue Benachrichtigung von deinem Begleiter."},
    {"fr", "Votre confirmation est requise ; consultez l'écran.",
     "Vous avez une nouvelle notification de votre compagnon."},
    {"es", "Se necesita tu confirmación; revisa el aviso en tu escritorio.",
     "Tienes una nueva notificación de tu compañero."},
    {"ko", "확인이 필요합니다. 데스크 화면을 확인해 주세요.", "데스크 파트너에게 새 알림이 도착했습니다."},
    {"ja", "確認が必要です。デスクの案内をご覧ください。", "デスクパートナーから新しいお知らせがあります。"},
    {"zh-CN", "需要你拍板确认，请查看桌面提示。", "桌面伙伴有一条新消息通知。"},
    {"zh-TW", "需要你確認這一步，請查看桌面提示。", "桌面夥伴有一則新訊息通知。"},
};

// The language is normalised first; an unlisted language gets the first row, which is English.
const SceneLines& scene_lines(std::string_view language) {
  const std::string clock_language = normalize_clock_language(language);
  for (const auto& row : kSceneLines)
    if (clock_language == row.language) return row;
  return kSceneLines[0];
}

// One character of UTF-8 text and where it starts.
struct Char {
  char32_t code = 0;
  std::size_t offset = 0;
};

// The sequence length comes from the lead byte. A lone continuation byte, a byte of 0xF8 or above,
// or a sequence cut off at the end is taken as one character whose code is the raw byte.
// Continuation bytes are not checked; their low six bits are used. For example, C3 A9 has length
// 2, code 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
std::vector<Char> decode_utf8(std::string_view text) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back({code, i});
    i += length;
  }
  return out;
}

// Unicode white space code points, including the no-break and ideographic spaces.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Kana, CJK ideographs (the extension A and unified blocks) and Hangul syllables.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Full-width ! , : ; ? and the ideographic comma and full stop.
bool is_full_width_stop(char32_t c) {
  return c == 0xFF01 || c == 0xFF0C || c == 0xFF1A || c == 0xFF1B || c == 0xFF1F || c == 0x3001 || c == 0x3002;
}

struct SegmentLimits {
  std::size_t minimum, target, maximum;
};

// The limits are minimum, target and maximum characters. The first part is short so speech starts
// soon, and dense text uses smaller limits.
SegmentLimits segment_limits(bool first, bool dense) {
  if (first) return dense ? SegmentLimits{8, 10, 24} : SegmentLimits{22, 38, 65};
  return dense ? SegmentLimits{45, 65, 85} : SegmentLimits{60, 82, 110};
}

// Skips leading white space by code point, so non-ASCII spaces such as U+3000 are removed too.
std::string trim_leading_space(std::string_view text) {
  const auto chars = decode_utf8(text);
  for (const Char& c : chars)
    if (!is_space(c.code)) return std::string(text.substr(c.offset));
  return {};
}

}  // namespace

std::vector<std::int16_t> render_chime_preset(std::string_view name) {
  const std::string key = ascii_lower(trim(name));
  // Lowercased and trimmed, so "  Done " selects the done preset.
  const ChimePreset preset = chime_preset(key);
  std::vector<std::int16_t> samples = synthesize_tones(preset.notes, preset.timbre, preset.step_ms);
  if (key != "critical")
    for (auto& s : samples) s = static_cast<std::int16_t>(s / 2);  // toward zero
  return samples;
}

BuiltinPhrase confirm_phrase(std::string_view language) {
  // The voice comes from the completion phrase table and the line from this file's table; both are
  // keyed by the normalised language.
  return {builtin_completion_phrase(normalize_clock_language(language)).voice, scene_lines(language).confirm};
}

BuiltinPhrase notify_phrase(std::string_view language) {
  return {builtin_completion_phrase(normalize_clock_language(language)).voice, scene_lines(language).notify};
}

// The agent name is matched case-insensitively by substring, and the first match in this order
// wins: claude, then codex or openai, then antigravity or gemini. Otherwise the profile id is used
// when it is not blank, and then the active avatar. For example, "OpenAI Codex" takes role_codex.
DesktopSettings voice_request_for_agent(DesktopSettings settings, const CharacterStore& store, std::string_view agent,
                                        std::string_view profile_id) {
  const std::string name = ascii_lower(agent);
  const auto has = [&](const char* word) { return name.find(word) != std::string::npos; };
  std::string id;
  if (has("claude")) id = store.role_claude;
  else if (has("codex") || has("openai")) id = store.role_codex;
  else if (has("antigravity") || has("gemini")) id = store.role_antigravity;
  else if (!trim(profile_id).empty()) id = std::string(profile_id);
  else id = store.active_avatar_id;
  const auto find = [&](const std::string& wanted) -> const CharacterProfile* {
    for (const auto& p : store.profiles)
      if (p.id == wanted) return &p;
    return nullptr;
  };
  const CharacterProfile* profile = find(id);
  // An id with no matching profile falls back to the active avatar; with neither, the settings
  // come back unchanged.
  if (profile == nullptr) profile = find(store.active_avatar_id);
  if (profile == nullptr) return settings;
  if (!trim(profile->tts_voice).empty()) settings.tts_voice = profile->tts_voice;
  // A rate outside 90 to 320 keeps the settings' own rate.
  if (profile->tts_rate >= 90 && profile->tts_rate <= 320) settings.tts_rate = profile->tts_rate;
  return settings;
}

std::vector<std::string> split_speech_segments(std::string_view text) {
  std::vector<std::string> segments;
  std::string remaining = trim(text);
  while (!remaining.empty()) {
    // After three parts, whatever remains becomes the fourth part, however long it is.
    if (segments.size() == 3) {
      segments.push_back(remaining);
      break;
    }
    const std::vector<Char> chars = decode_utf8(remaining);
    const std::size_t n = chars.size();
    std::size_t cjk = 0;
    // A line counts as dense when at least 5 of its first 24 characters are CJK.
    for (std::size_t k = 0; k < std::min<std::size_t>(n, 24); ++k) cjk += is_cjk(chars[k].code);
    const SegmentLimits limits = segment_limits(segments.empty(), cjk >= 5);
    const std::size_t half_min = limits.minimum / 2;
    // A short enough remainder stays whole. For a first, non-dense part: 38 + 22 / 2 = 49
    // characters or fewer are not cut.
    if (n <= limits.target + half_min) {
      segments.push_back(remaining);
      break;
    }
    // i is the 1-based place of c; the cut falls right after it.
    std::optional<std::size_t> strong, weak;
    const auto closer = [&](const std::optional<std::size_t>& best, std::size_t i) {
      if (!best) return true;
      const auto distance = [&](std::size_t at) { return at > limits.target ? at - limits.target : limits.target - at; };
      return distance(i) < distance(*best);
    };
    for (std::size_t i = 1; i <= n; ++i) {
      // The cut may fall after at most `maximum` characters and must leave at least half the
      // minimum after it.
      if (i - 1 >= limits.maximum || n - i < half_min) break;
      // The cut never falls before the minimum, so each round shortens the remainder and the loop
      // ends.
      if (i < limits.minimum) continue;
      const char32_t c = chars[i - 1].code;
      const bool has_next = i < n;
      const char32_t next = has_next ? chars[i].code : 0;
      const bool ascii_stop = c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
      // A strong cut follows ASCII punctuation with white space after it, or any full-width stop.
      // A weak cut follows white space, or falls between two CJK characters. Within each kind the
      // one nearest the target wins, and on a tie the earlier one stays.
      if ((ascii_stop && has_next && is_space(next)) || is_full_width_stop(c)) {
        if (closer(strong, i)) strong = i;
      } else if (is_space(c) || (is_cjk(c) && has_next && is_cjk(next))) {
        if (closer(weak, i)) weak = i;
      }
    }
    // Any strong cut beats every weak cut, however far it is from the target.
    const std::optional<std::size_t> cut = strong ? strong : weak;
    // With no place to cut, the rest is one final part.
    if (!cut) {
      segments.push_back(remaining);
      break;
    }
    // The byte offset of the first character after the cut, or the end of the text when the cut is
    // last.
    const std::size_t offset = *cut < n ? chars[*cut].offset : remaining.size();
    std::string segment = trim(std::string_view(remaining).substr(0, offset));
    if (!segment.empty()) segments.push_back(std::move(segment));
    remaining = trim_leading_space(std::string_view(remaining).substr(offset));
  }
  return segments;
}

Result<TtsAudio> synthesize_scene_line(const std::string& text, const DesktopSettings& settings,
                                       const DeviceConfigV1& config, bool prefer_ai_voice) {
  // The provider route is taken only when both the flag is set and the service is "openai".
  // Otherwise synthesize_tts is called with no language.
  if (prefer_ai_voice && settings.ai_service == "openai") {
    auto service = settings_for_ai_service(settings);
    if (!service) return fail(service.error());
    return synthesize_with_provider(text, *service);
  }
  return synthesize_tts(text, settings, config, std::nullopt);
}

bool scene_streaming_allowed(const AppState& state) {
  const auto config = state.device_config.read();
  // An unreadable configuration answers false.
  if (!config) return false;
  const auto& audio = config->audio;
  // Only the "smart" and "content" done modes allow streaming.
  if (!audio.stream_tts || audio.muted || (audio.on_done_mode != "smart" && audio.on_done_mode != "content"))
    return false;
  const auto clock = state.glint_state.read();
  if (!clock) return false;
  // The voice state is compared case-insensitively, so "Recording" also blocks.
  return clock->connected && !clock->muted && !clock->dark_quiet_mode && ascii_lower(clock->voice_state) != "recording";
}

std::chrono::microseconds clip_play_wait(std::size_t clip_bytes) {
  // Each byte after the first 4 is two samples at 16 kHz, which is 125 µs. For example, 8004 bytes
  // give 8000 * 125 µs = 1 s, plus 500 ms, making 1.5 s.
  const std::size_t codes = clip_bytes > 4 ? clip_bytes - 4 : 0;
  return std::chrono::microseconds(static_cast<std::int64_t>(codes) * 125) + std::chrono::milliseconds(500);
}

std::optional<DeviceConfigV1> force_system_voice_config(bool flag, const DeviceConfigV1& config) {
  if (!flag) return std::nullopt;
  DeviceConfigV1 copy = config;
  // Only the sound mode and voice engine change; the voice name and all other fields are kept.
  copy.audio.sound_mode = "human";
  copy.audio.voice_engine = "system";
  return copy;
}

}  // namespace kh
