/*
 * Provides helpers shared by the speech services' HTTP calls. They build an OpenAI-compatible URL
 * from a configurable base, read a JSON number as a saturated signed 64-bit count, and turn the
 * cloud's short error codes into a message in the app language. Each is a pure function with no
 * shared state.
 */
#include "speech/speech_http.h"

#include <cmath>
#include <limits>

#include "core/language.h"
#include "core/text.h"

namespace kh {

std::string openai_api_url(std::string_view base, std::string_view path) {
  std::string b = trim(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) b = "https://api.openai.com/v1";
  else if (!b.ends_with("/v1")) b += "/v1";
  return b + std::string(path);
}

// Null and non-number values give nothing. The unsigned branch comes first because nlohmann also
// reports unsigned values as integers.
std::optional<std::int64_t> json_value_as_i64(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    // Credits are never negative: a count above the signed maximum saturates instead of wrapping.
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                    : static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // std::round rounds fractions half away from zero (2.5 → 3, -2.5 → -3). The bounds are ±2^63, so
  // infinities and out-of-range values saturate at the int64 limits.
  const double d = value->get<double>();
  if (std::isnan(d)) return 0;
  const double r = std::round(d);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string cloud_speech_error_text(std::string_view language, std::string_view code) {
  struct Row {
    const char* code;
    const char* en;
    const char* cn;
    const char* tw;
  };
  static const Row rows[] = {
      {"not_logged_in_tts", "Kalvory Cloud account is not signed in. Please sign in under Cloud & Credits before using Cloud TTS.",
       "Kalvory 云端账号未登录，请先前往「☁️ 云端与积分」登录后再使用云端播报",
       "Kalvory 雲端帳號未登入，請先前往「☁️ 雲端與積分」登入後再使用雲端播報"},
      {"credits_402_tts",
       "Insufficient Kalvory Cloud credits (402) for TTS synthesis. Please redeem credits in Cloud & Credits.",
       "Kalvory 云端积分不足 (402)，无法合成语音，请前往「☁️ 云端与积分」兑换或获取积分",
       "Kalvory 雲端積分不足 (402)，無法合成語音，請前往「☁️ 雲端與積分」兌換或取得積分"},
      {"auth_401", "Kalvory Cloud session expired (401). Please sign in again.", "Kalvory 云端登录凭证已失效 (401)，请重新登录",
       "Kalvory 雲端登入憑證已失效 (401)，請重新登入"},
      {"not_logged_in_asr", "Kalvory Cloud account is not signed in. Please sign in under Cloud & Credits before using Cloud ASR.",
       "Kalvory 云端账号未登录，请先前往「☁️ 云端与积分」登录后再使用云端识别",
       "Kalvory 雲端帳號未登入，請先前往「☁️ 雲端與積分」登入後再使用雲端識別"},
      {"credits_402_asr",
       "Insufficient Kalvory Cloud credits (402) for ASR transcription. Please redeem credits in Cloud & Credits.",
       "Kalvory 云端积分不足 (402)，无法识别语音，请前往「☁️ 云端与积分」兑换或获取积分",
       "Kalvory 雲端積分不足 (402)，無法識別語音，請前往「☁️ 雲端與積分」兌換或取得積分"},
      {"empty_asr", "Kalvory Cloud ASR returned an empty transcript.", "Kalvory Cloud ASR 未识别到语音内容",
       "Kalvory Cloud ASR 未識別到語音內容"},
  };
  // Only "zh-TW" and "zh-CN" select the Chinese columns; any other language reads English. An
  // unknown code gives the generic English text whatever the language.
  const std::string app = normalize_app_language(language);
  for (const auto& row : rows)
    if (code == row.code) return app == "zh-TW" ? row.tw : app == "zh-CN" ? row.cn : row.en;
  return "Kalvory Cloud request failed";
}

}  // namespace kh
