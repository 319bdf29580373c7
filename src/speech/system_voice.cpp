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
#include "speech/synthesis.h"
#include "speech/system_voices.h"
#include "speech/temp_files.h"

namespace kh {

namespace {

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
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) {
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

struct LanguageRow {
  const char* language;
  const char* voice;
  const char* phrase;
  std::vector<std::string> cultures;
};

const std::vector<LanguageRow>& language_rows() {
  static const std::vector<LanguageRow> rows = {
      {"en", "Samantha", "The build settles cleanly; your craft is ready for the next spark.", {"en-us", "en-gb", "en"}},
      {"de", "Anna", "Alles ist sauber vollendet und bereit für deinen nächsten Funken.", {"de-de", "de"}},
      {"fr", "Thomas", "L'ouvrage s'achève avec élégance ; votre prochaine étincelle peut naître.", {"fr-fr", "fr-ca", "fr"}},
      {"es", "Paulina", "El trabajo ha quedado listo en calma; tu siguiente idea te espera.", {"es-mx", "es-es", "es"}},
      {"ko", "Yuna", "빌드가 고요히 마무리되었습니다. 다음 영감을 기다릴게요.", {"ko-kr", "ko"}},
      {"ja", "Kyoko", "ビルドが静かに整いました。次のひらめきをどうぞ。", {"ja-jp", "ja"}},
      {"zh-TW", "Meijia", "程式塵埃落定，靜候你的下一束靈感。", {"zh-tw", "zh-hk", "zh-mo"}},
      {"zh-CN", "Tingting", "代码尘埃落定，静候你的下一束灵感。", {"zh-cn", "zh-sg"}},
  };
  return rows;
}

const LanguageRow& language_row(std::string_view language) {
  const std::string folded = normalize_clock_language(language);
  for (const auto& row : language_rows())
    if (folded == row.language) return row;
  return language_rows().front();
}

std::string voice_family(std::string_view voice_id) {
  const std::string id = canonical_builtin_voice_id(voice_id);
  if (id == "builtin:clear_male") return "Reed";
  if (id == "builtin:deep_male") return "Eddy";
  if (id == "builtin:bright_female") return "Sandy";
  return "Flo";
}

bool contains_ci(const std::string& haystack, const std::string& needle) {
  return ascii_lower(haystack).find(ascii_lower(needle)) != std::string::npos;
}

// The installed voice the choice order picks, if any.
std::optional<platform::InstalledVoice> choose_voice(const std::vector<platform::InstalledVoice>& voices,
                                                     const std::string& wanted, const std::string& locale) {
  if (!wanted.empty() && ascii_lower(wanted) != "auto") {
    for (const auto& v : voices)
      if (ascii_lower(v.name) == ascii_lower(wanted) || contains_ci(v.name, wanted)) return v;
  }
  if (!locale.empty()) {
    const std::string prefix = ascii_lower(locale.substr(0, locale.find_first_of("-_")));
    for (const auto& v : voices)
      if (ascii_lower(v.culture) == ascii_lower(locale)) return v;
    for (const auto& v : voices)
      if (ascii_lower(v.culture).starts_with(prefix)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string detect_speech_locale(std::string_view text, const std::optional<std::string>& ui_language) {
  static const std::vector<char32_t> traditional = code_points(kTraditionalMarkers);
  static const std::vector<char32_t> simplified = code_points(kSimplifiedMarkers);
  bool han = false, kana_or_hangul = false;
  int trad_votes = 0, simp_votes = 0;
  for (char32_t c : code_points(text)) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) han = true;
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF)) kana_or_hangul = true;
    trad_votes += static_cast<int>(std::count(traditional.begin(), traditional.end(), c));
    simp_votes += static_cast<int>(std::count(simplified.begin(), simplified.end(), c));
  }
  if (!han || kana_or_hangul) return "en-US";
  if (trad_votes > simp_votes) return "zh-TW";
  if (trad_votes < simp_votes) return "zh-CN";
  if (ui_language) {
    const std::string app = normalize_app_language(*ui_language);
    if (app == "zh-TW" || app == "zh-CN") return app;
  }
  static const std::string system = detect_system_language();
  return system == "zh-TW" ? "zh-TW" : "zh-CN";
}

std::string map_builtin_voice_to_system(std::string_view voice_id, std::string_view language) {
  const std::vector<SystemVoice> voices = list_system_voices();
  const LanguageRow& row = language_row(language);
  const std::string family = ascii_lower(voice_family(voice_id));
  for (const auto& culture : row.cultures) {
    for (const auto& v : voices) {
      const std::string name = ascii_lower(v.name);
      const std::string voice_culture = replace_all(ascii_lower(v.locale), "_", "-");
      if ((name == family || name.starts_with(family + " (")) && voice_culture.starts_with(culture)) return v.name;
    }
  }
  if (std::string_view(row.language) == "zh-CN" && family == "flo") {
    for (const auto& v : voices)
      if (ascii_lower(v.name) == ascii_lower("Flo (Chinese (China mainland))")) return v.name;
  }
  return row.voice;
}

std::string builtin_voice_variant(std::string_view voice_id) {
  const std::string id = canonical_builtin_voice_id(voice_id);
  if (id == "builtin:clear_male") return "m3";
  if (id == "builtin:deep_male") return "m6";
  if (id == "builtin:bright_female") return "f4";
  return "f2";  // warm_female and every other id
}

BuiltinPhrase builtin_completion_phrase(std::string_view language) {
  const LanguageRow& row = language_row(language);
  return {row.voice, row.phrase};
}

bool is_builtin_completion_text(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return true;  // a blank text means the language's own phrase
  return std::any_of(language_rows().begin(), language_rows().end(),
                     [&](const LanguageRow& row) { return trimmed == row.phrase; });
}

Result<SystemSpeech> windows_sapi_synthesize(const std::string& text, const std::string& voice, std::int32_t rate_wpm,
                                             const std::string& locale, const std::string& variant) {
  auto out = temp_file_path("klvy_sapi_out", "wav");
  if (!out) return fail("Failed invoking Windows System.Speech TTS: " + out.error());
  const auto program = platform::speech_synthesizer_path();
  if (!program) return fail("Failed invoking Windows System.Speech TTS: espeak-ng is not installed");

  const auto chosen = choose_voice(platform::list_installed_voices(), trim(voice), locale);
  platform::ChildRun run;
  run.argv = {*program};
  // A voice goes to espeak-ng only when it is installed; its language code is what -v takes.
  std::string v = chosen ? ascii_lower(chosen->culture) : "";
  if (!variant.empty()) v = (v.empty() ? "en" : v) + "+" + variant;
  if (!v.empty()) run.argv.insert(run.argv.end(), {"-v", v});
  run.argv.insert(run.argv.end(), {"-s", std::to_string(std::max(rate_wpm, 1)), "-w", out->string(), "--stdin"});
  run.stdin_text = text;
  run.deadline = std::chrono::seconds(60);
  auto done = platform::run_child(run);
  std::error_code ec;
  if (!done) {
    std::filesystem::remove(*out, ec);
    return fail("Failed invoking Windows System.Speech TTS: " + done.error());
  }
  if (done->exit_code != 0 || !std::filesystem::exists(*out, ec)) {
    std::filesystem::remove(*out, ec);
    return fail("Windows SAPI TTS failed: " + trim(to_valid_utf8(done->err)));
  }
  auto bytes = read_file(*out);
  std::filesystem::remove(*out, ec);
  if (!bytes) return fail("Failed reading SAPI WAV: " + bytes.error());
  auto clip = parse_wav(*bytes);
  if (!clip) return Error{clip.error()};
  return SystemSpeech{resample_to_16k(clip->sample_rate, clip->samples), chosen ? chosen->name : "windows-sapi"};
}

Result<TtsAudio> synthesize_with_system_voice(const std::string& text, const DesktopSettings& request,
                                              const std::string& label, bool fallback,
                                              const std::optional<std::string>& locale_hint) {
  const auto rate = static_cast<std::int32_t>(std::clamp<std::uint32_t>(request.tts_rate, 90, 320));
  std::optional<std::string> tie = request.language;
  if (locale_hint) tie = locale_hint;
  else if (fallback) tie = cloud_tts_language(request.cloud_tts_voice, request.language);
  const std::string locale = detect_speech_locale(text, tie);
  std::string voice = "auto", variant;
  if (!fallback) {
    const std::string wanted = trim(request.tts_voice);
    if (wanted.empty()) voice = "auto";
    else if (is_builtin_voice_ref(wanted)) {
      voice = map_builtin_voice_to_system(wanted, request.language);
      variant = builtin_voice_variant(wanted);
    } else voice = wanted;
  }
  auto spoken = windows_sapi_synthesize(text, voice, rate, locale, variant);
  if (!spoken) return Error{spoken.error()};
  return TtsAudio{build_wav(kClockSampleRate, spoken->samples), label + ":" + spoken->voice_used, std::nullopt};
}

}  // namespace kh
