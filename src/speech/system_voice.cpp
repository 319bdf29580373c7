/*
 * Chooses and runs the espeak-ng voice for a text. windows_sapi_synthesize lists the installed
 * voices and picks one by name or locale. It swaps in the English voice when the text lacks the
 * voice's own script, runs espeak-ng into a temporary WAV and returns the clip resampled to 16
 * kHz. detect_speech_locale reads the text's script, voting between traditional and simplified
 * Chinese with the two marker strings. Built-in voice references map through the language table to
 * a system voice name and an espeak variant, and synthesize_with_system_voice feeds the settings
 * into all of this.
 */
#include "speech/system_voice.h"

#include <algorithm>
#include <filesystem>

#include "audio/toolkit.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "device_config/normalizer.h"
#include "platform/child_process.h"
#include "platform/system_speech.h"
#include "speech/clock_language_voices.h"
#include "speech/synthesis.h"
#include "speech/system_voices.h"
#include "speech/temp_files.h"

namespace kh {

namespace {

// Each character of the text adds one vote for every time it occurs in this list. The simplified
// list below votes the same way.
constexpr std::string_view kTraditionalMarkers =
    "繁體簡語說時這為個們來會學開關門問請謝點機線網備訊認設資檔錄寫讀畫聽還進過裡裏麼誰對錯無電腦軟發測專鬧鐘雲識報級連結號積"
    "兌確執務敗響應預試經驗處選項顯鍵盤標歡樂飛長東車馬風書見觀買賣實際與並從給讓幫愛熱氣陰陽滿總構圖單雙兩幾萬億區間邊頭聲話詞頁"
    "欄鈕態狀況調灣";
constexpr std::string_view kSimplifiedMarkers =
    "简体语说时这为个们来会学开关门问请谢点机线网备讯认设资档录写读画听还进过么谁对错无电脑软发测专闹钟云识报级连结账号积兑确执务"
    "败响应预试经验处选项显键盘标欢乐飞长东车马风书见观买卖实际与并从给让帮爱热气阴阳满总构图单双两几万亿区间边头声话词页栏钮态状况"
    "调湾";

// Unicode scalar values of UTF-8 text (invalid bytes are skipped).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the length: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3 and 11110xxx
    // 4. A stray continuation byte, or a sequence cut off by the end of the text, is skipped one
    // byte at a time.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) {
      ++i;
      continue;
    }
    // The lead byte keeps 7 - len data bits. For example, "é" = C3 A9 gives (0xC3 & 0x1F) << 6 |
    // 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

const ClockLanguageVoice& language_row(std::string_view language) {
  const std::string folded = normalize_clock_language(language);
  for (const auto& row : kClockLanguageVoices)
    if (folded == row.language) return row;
  // An unknown language falls back to the first row of kClockLanguageVoices.
  return kClockLanguageVoices.front();
}

std::string voice_family(std::string_view voice_id) {
  const std::string id = canonical_builtin_voice_id(voice_id);
  if (id == "builtin:clear_male") return "Reed";
  if (id == "builtin:deep_male") return "Eddy";
  if (id == "builtin:bright_female") return "Sandy";
  // Every id other than these three, including unknown ones, maps to "Flo".
  return "Flo";
}

bool contains_ci(const std::string& haystack, const std::string& needle) {
  return ascii_lower(haystack).find(ascii_lower(needle)) != std::string::npos;
}

std::optional<platform::InstalledVoice> voice_of_file(const std::vector<platform::InstalledVoice>& voices,
                                                      std::string_view file) {
  for (const auto& v : voices)
    if (ascii_lower(v.file) == ascii_lower(file)) return v;
  return std::nullopt;
}

// The installed voice the choice order picks, if any: a voice by its exact name; a default voice
// name (Samantha, Kyoko, ...) as the voice of its own language; a voice whose name contains the
// wanted one; a Chinese locale as the pinyin voice; else the locale's culture, then its prefix.
std::optional<platform::InstalledVoice> choose_voice(const std::vector<platform::InstalledVoice>& voices,
                                                     const std::string& wanted, const std::string& locale) {
  // "auto" in any case, like a blank name, skips all the name rules and goes straight to the
  // locale.
  if (!wanted.empty() && ascii_lower(wanted) != "auto") {
    for (const auto& v : voices)
      if (ascii_lower(v.name) == ascii_lower(wanted)) return v;
    // Before containment: "Anna" is inside "Kannada".
    for (const auto& row : kClockLanguageVoices)
      if (ascii_lower(wanted) == ascii_lower(row.voice_name))
        if (auto v = voice_of_file(voices, row.espeak_file)) return v;
    for (const auto& v : voices)
      if (contains_ci(v.name, wanted)) return v;
  }
  if (!locale.empty()) {
    // Example: "zh_TW" becomes culture "zh-tw" with prefix "zh". Every Chinese locale then returns
    // the zh-CN row's voice file, found or not, without trying the culture rules. "en_GB" looks
    // first for culture "en-gb", then for any culture starting with "en".
    const std::string culture = replace_all(ascii_lower(locale), "_", "-");
    const std::string prefix = culture.substr(0, culture.find('-'));
    if (prefix == "zh") return voice_of_file(voices, language_row("zh-CN").espeak_file);
    for (const auto& v : voices)
      if (ascii_lower(v.culture) == culture) return v;
    for (const auto& v : voices)
      if (ascii_lower(v.culture).starts_with(prefix)) return v;
  }
  return std::nullopt;
}

bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}
bool is_kana(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F);
}
bool is_hangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xAC00 && c <= 0xD7FF);
}

// Japanese, Chinese and Korean voices read Latin letters one by one ("H I T H E R E"): a text with
// no character of the voice's own script goes to the English voice instead (the variant stays).
std::optional<platform::InstalledVoice> voice_for_text(const std::vector<platform::InstalledVoice>& voices,
                                                       std::optional<platform::InstalledVoice> chosen,
                                                       std::string_view text) {
  if (!chosen) return chosen;
  const std::string culture = ascii_lower(chosen->culture);
  const std::string language = culture.substr(0, culture.find('-'));
  bool (*own_script)(char32_t) = nullptr;
  // The first subtag of the chosen voice's culture decides which script counts as its own. Voices
  // of other languages are returned unchanged.
  if (language == "ja") own_script = [](char32_t c) { return is_kana(c) || is_han(c); };
  else if (language == "zh" || language == "cmn" || language == "yue" || language == "hak") own_script = is_han;
  else if (language == "ko") own_script = is_hangul;
  if (own_script == nullptr) return chosen;
  for (char32_t c : code_points(text))
    if (own_script(c)) return chosen;
  // Example: a Japanese voice given "Hi there" turns to the English row's voice, but keeps the
  // Japanese voice if that English voice is not installed. Any kana or Han character keeps the
  // Japanese voice.
  if (auto english = voice_of_file(voices, language_row("en").espeak_file)) return english;
  return chosen;
}

std::string espeak_voice_argument(const std::optional<platform::InstalledVoice>& chosen, const std::string& variant) {
  // The variant only colours the chosen language's voice; without one espeak-ng keeps its default.
  if (!chosen || chosen->file.empty()) return "";
  return variant.empty() ? chosen->file : chosen->file + "+" + variant;
}

}  // namespace

std::string espeak_voice_for(const std::string& voice, const std::string& locale, const std::string& variant,
                             std::string_view text) {
  // The installed voices are listed anew on every call.
  const auto voices = platform::list_installed_voices();
  return espeak_voice_argument(voice_for_text(voices, choose_voice(voices, trim(voice), locale), text), variant);
}

std::string detect_speech_locale(std::string_view text, const std::optional<std::string>& ui_language) {
  // The marker lists are decoded once and kept for the life of the process.
  static const std::vector<char32_t> traditional = code_points(kTraditionalMarkers);
  static const std::vector<char32_t> simplified = code_points(kSimplifiedMarkers);
  bool han = false, kana_or_hangul = false;
  int trad_votes = 0, simp_votes = 0;
  for (char32_t c : code_points(text)) {
    // Han here covers only the two main blocks, narrower than is_han. The kana and hangul test
    // also uses narrower ranges than is_kana and is_hangul.
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) han = true;
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF)) kana_or_hangul = true;
    trad_votes += static_cast<int>(std::count(traditional.begin(), traditional.end(), c));
    simp_votes += static_cast<int>(std::count(simplified.begin(), simplified.end(), c));
  }
  // Text with no Han, or with any kana or hangul, is treated as English. So Japanese text
  // containing kana returns "en-US" even when it also has kanji.
  if (!han || kana_or_hangul) return "en-US";
  // Example: "设置" has one simplified marker and no traditional one, giving "zh-CN".
  if (trad_votes > simp_votes) return "zh-TW";
  if (trad_votes < simp_votes) return "zh-CN";
  // On a tie a Chinese UI language decides; otherwise the system language does, read once per
  // process. Any system language other than zh-TW gives zh-CN.
  if (ui_language) {
    const std::string app = normalize_app_language(*ui_language);
    if (app == "zh-TW" || app == "zh-CN") return app;
  }
  static const std::string system = detect_system_language();
  return system == "zh-TW" ? "zh-TW" : "zh-CN";
}

std::string map_builtin_voice_to_system(std::string_view voice_id, std::string_view language) {
  const std::vector<SystemVoice> voices = list_system_voices();
  const ClockLanguageVoice& row = language_row(language);
  const std::string family = ascii_lower(voice_family(voice_id));
  // Cultures are tried in the row's order, each against all voices, so an earlier culture beats an
  // earlier voice. A name matches when it equals the family or starts with the family followed by
  // " (".
  for (const auto culture : row.cultures) {
    if (culture.empty()) continue;
    for (const auto& v : voices) {
      const std::string name = ascii_lower(v.name);
      const std::string voice_culture = replace_all(ascii_lower(v.locale), "_", "-");
      if ((name == family || name.starts_with(family + " (")) && voice_culture.starts_with(culture)) return v.name;
    }
  }
  // The zh-CN Flo voice is also matched by its full localised name. Otherwise the row's default
  // voice name is returned, even if it is not installed.
  if (row.language == "zh-CN" && family == "flo") {
    for (const auto& v : voices)
      if (ascii_lower(v.name) == ascii_lower("Flo (Chinese (China mainland))")) return v.name;
  }
  return std::string(row.voice_name);
}

std::string builtin_voice_variant(std::string_view voice_id) {
  const std::string id = canonical_builtin_voice_id(voice_id);
  for (const auto& builtin : kBuiltinVoiceVariants)
    if (id == builtin.id) return std::string(builtin.variant);
  return std::string(kBuiltinVoiceVariants.front().variant);  // warm_female for every other id
}

BuiltinPhrase builtin_completion_phrase(std::string_view language) {
  const ClockLanguageVoice& row = language_row(language);
  return {std::string(row.voice_name), std::string(row.phrase)};
}

bool is_builtin_completion_text(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return true;  // a blank text means the language's own phrase
  return std::any_of(kClockLanguageVoices.begin(), kClockLanguageVoices.end(),
                     [&](const ClockLanguageVoice& row) { return trimmed == row.phrase; });
}

Result<SystemSpeech> windows_sapi_synthesize(const std::string& text, const std::string& voice, std::int32_t rate_wpm,
                                             const std::string& locale, const std::string& variant) {
  // espeak-ng writes to a temporary file. Every path after the child runs removes that file before
  // returning.
  auto out = temp_file_path("klvy_sapi_out", "wav");
  if (!out) return fail("Failed invoking Windows System.Speech TTS: " + out.error());
  const auto program = platform::speech_synthesizer_path();
  if (!program) return fail("Failed invoking Windows System.Speech TTS: espeak-ng is not installed");

  const auto voices = platform::list_installed_voices();
  const auto chosen = voice_for_text(voices, choose_voice(voices, trim(voice), locale), text);
  platform::ChildRun run;
  run.argv = {*program};
  // Without a chosen voice file, no -v is passed and espeak-ng uses its default voice.
  if (const std::string v = espeak_voice_argument(chosen, variant); !v.empty()) run.argv.insert(run.argv.end(), {"-v", v});
  // The text goes through standard input, so text starting with "-" is never read as an option.
  // The -s rate is at least 1 word per minute, and the run is given 60 s.
  run.argv.insert(run.argv.end(), {"-s", std::to_string(std::max(rate_wpm, 1)), "-w", out->string(), "--stdin"});
  run.stdin_text = text;
  run.deadline = std::chrono::seconds(60);
  auto done = platform::run_child(run);
  std::error_code ec;
  if (!done) {
    std::filesystem::remove(*out, ec);
    return fail("Failed invoking Windows System.Speech TTS: " + done.error());
  }
  // A zero exit code is not enough on its own; the output file must also exist.
  if (done->exit_code != 0 || !std::filesystem::exists(*out, ec)) {
    std::filesystem::remove(*out, ec);
    return fail("Windows SAPI TTS failed: " + trim(to_valid_utf8(done->err)));
  }
  auto bytes = read_file(*out);
  std::filesystem::remove(*out, ec);
  if (!bytes) return fail("Failed reading SAPI WAV: " + bytes.error());
  auto clip = parse_wav(*bytes);
  if (!clip) return Error{clip.error()};
  // voice_used is the chosen voice's name, or "windows-sapi" when espeak-ng ran its default.
  return SystemSpeech{resample_to_16k(clip->sample_rate, clip->samples), chosen ? chosen->name : "windows-sapi"};
}

Result<TtsAudio> synthesize_with_system_voice(const std::string& text, const DesktopSettings& request,
                                              const std::string& label, bool fallback,
                                              const std::optional<std::string>& locale_hint) {
  // The rate range is 90–320, so a tts_rate of 0 gives 90.
  const auto rate = static_cast<std::int32_t>(std::clamp<std::uint32_t>(request.tts_rate, 90, 320));
  // The tie-break for Han text is, in order: the explicit locale hint, then on fallback the cloud
  // voice id's locale, else the settings language.
  std::optional<std::string> tie = request.language;
  if (locale_hint) tie = locale_hint;
  else if (fallback) tie = cloud_tts_language(request.cloud_tts_voice, request.language);
  const std::string locale = detect_speech_locale(text, tie);
  std::string voice = "auto", variant;
  // On fallback the configured tts_voice is ignored, and "auto" lets the locale pick the voice.
  // Otherwise a built-in reference maps to a system name plus variant, and any other name is
  // passed on to be matched.
  if (!fallback) {
    const std::string wanted = trim(request.tts_voice);
    if (wanted.empty()) voice = "auto";
    else if (is_builtin_voice_ref(wanted)) {
      voice = map_builtin_voice_to_system(wanted, locale);
      variant = builtin_voice_variant(wanted);
    } else voice = wanted;
  }
  auto spoken = windows_sapi_synthesize(text, voice, rate, locale, variant);
  if (!spoken) return Error{spoken.error()};
  return TtsAudio{build_wav(kClockSampleRate, spoken->samples), label + ":" + spoken->voice_used, std::nullopt};
}

}  // namespace kh
