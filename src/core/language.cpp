/*
 * Folds locale-like text into a small set of codes. Each normalizer first cleans the value with
 * clean_language, then matches exact codes and prefixes, and the app and clock normalizers share
 * the Chinese script and region rule. System detection takes the first entry of the locale name
 * from the installed reader, else the first of LC_ALL, LC_MESSAGES and LANG that is valid UTF-8
 * and not blank. detect_system_language caches that answer for the process, so the reader must be
 * set before its first call.
 */
#include "core/language.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/text.h"

namespace kh {

namespace {

// Example: " zh_Hant.UTF-8 " is trimmed, cut at the first '.' to "zh_Hant", gets hyphens for
// underscores and is lowercased to "zh-hant".
std::string clean_language(std::string_view value) {
  std::string c = trim(value);
  c = c.substr(0, c.find('.'));
  c = c.substr(0, c.find('@'));
  c = trim(c);
  for (char& ch : c)
    if (ch == '_') ch = '-';
  return ascii_lower(c);
}

// Matches the code itself or the code followed by a subtag, so "zh-tw" and "zh-tw-x" match "zh-tw"
// but "zh-twn" does not.
bool is_or_begins(const std::string& c, std::string_view code) {
  return c == code || starts_with(c, std::string(code) + "-");
}

// The shared Chinese rule; empty when it does not apply.
std::string chinese_rule(const std::string& c) {
  // Shorter values such as "zh" are handled by the callers before this rule runs.
  if (c.size() < 3) return "";
  if (is_or_begins(c, "zh-hant")) return "zh-TW";
  if (is_or_begins(c, "zh-hans")) return "zh-CN";
  for (auto code : {"zh-tw", "zh-hk", "zh-mo"})
    if (is_or_begins(c, code)) return "zh-TW";
  for (auto code : {"zh-cn", "zh-sg"})
    if (is_or_begins(c, code)) return "zh-CN";
  // Any other zh- value is split on hyphens; a tw, hk, mo or hant piece anywhere picks traditional
  // (e.g. "zh-latn-hk" gives "zh-TW"), otherwise simplified.
  if (starts_with(c, "zh-")) {
    std::size_t start = 0;
    while (start <= c.size()) {
      std::size_t end = c.find('-', start);
      if (end == std::string::npos) end = c.size();
      std::string piece = c.substr(start, end - start);
      if (piece == "tw" || piece == "hk" || piece == "mo" || piece == "hant") return "zh-TW";
      start = end + 1;
    }
    return "zh-CN";
  }
  return "";
}

}  // namespace

std::string normalize_app_language(std::string_view value) {
  std::string c = clean_language(value);
  if (c.empty()) return "en";
  if (c == "auto" || c == "en" || starts_with(c, "en-")) return "en";
  if (c == "zh") return "zh-CN";
  if (auto zh = chinese_rule(c); !zh.empty()) return zh;
  return "en";
}

std::string normalize_clock_language(std::string_view value) {
  std::string c = clean_language(value);
  // Two-letter values must be a listed code exactly; longer ones go by prefix below, so "de-at"
  // gives "de".
  if (c.size() <= 1) return "en";
  if (c.size() == 2) {
    for (auto code : {"en", "ja", "ko", "es", "fr", "de"})
      if (c == code) return c;
    if (c == "zh") return "zh-CN";
    return "en";
  }
  if (c == "auto" || c == "follow-ui") return "en";
  if (starts_with(c, "en-")) return "en";
  if (auto zh = chinese_rule(c); !zh.empty()) return zh;
  for (auto code : {"ja", "ko", "es", "fr", "de"})
    if (starts_with(c, std::string(code) + "-")) return code;
  return "en";
}

std::string asr_locale_for_language(std::string_view value) {
  std::string lang = normalize_app_language(value);
  if (lang == "zh-TW") return "zh-TW";
  if (lang == "zh-CN") return "zh-CN";
  return "en-US";
}

std::string normalize_asr_locale(std::string_view value) {
  std::string c = clean_language(value);
  // Empty or auto follows the cached system language, not this value.
  if (c.empty() || c == "auto") return asr_locale_for_language(detect_system_language());
  if (is_or_begins(c, "ja")) return "ja-JP";
  // A value beginning zh is normalized again by the app rules, so "zh-hk" gives "zh-TW" and an
  // unmatched one such as "zhx" gives "en-US".
  if (starts_with(c, "zh")) return asr_locale_for_language(c);
  return "en-US";
}

std::string normalize_device_sku(std::string_view value) {
  std::string c = ascii_lower(trim(value));
  for (char& ch : c)
    if (ch == '_') ch = '-';
  for (auto alias : {"rz-52", "rz52", "bk7258", "voice-base", "rz-52-bk7258-base"})
    if (c == alias) return "rz-52";
  for (auto alias : {"rz-63", "rz63", "ir-puck", "ir-rf-puck", "rz-63-ir-rf-puck"})
    if (c == alias) return "rz-63";
  for (auto alias : {"qtm-20", "qtm20", "lumen-relay", "lumen-nest", "lumen-nest-hub"})
    if (c == alias) return "qtm-20";
  for (auto alias : {"desk-sentry-bot", "sentry", "sentry-bot", "watch-bot"})
    if (c == alias) return "desk-sentry-bot";
  // Any value in no alias list, empty included, counts as rz-40.
  return "rz-40";
}

std::string detect_language_from(const std::string* system_locale_name, const char* (*getenv_fn)(const char*)) {
  if (system_locale_name != nullptr) {
    std::vector<std::string> pieces;
    std::string current;
    // The appended comma flushes the last piece; pieces lose surrounding quotes, parentheses and
    // blanks, and only the first non-empty one counts, so "('zh_TW', 'en')" gives "zh-TW".
    for (char ch : *system_locale_name + ",") {
      if (ch == ',' || ch == '\n') {
        std::string piece = trim(current);
        std::size_t a = piece.find_first_not_of("\"'() \t\r");
        std::size_t b = piece.find_last_not_of("\"'() \t\r");
        piece = a == std::string::npos ? "" : trim(piece.substr(a, b - a + 1));
        if (!piece.empty()) pieces.push_back(piece);
        current.clear();
      } else {
        current += ch;
      }
    }
    if (!pieces.empty()) return normalize_app_language(pieces.front());
  }
  for (auto name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv_fn(name);
    if (value == nullptr) continue;
    std::string v = value;
    // A value whose bytes are not valid UTF-8 is skipped and the next variable is tried.
    if (to_valid_utf8(v) != v) continue;
    v = trim(v);
    if (v.empty()) continue;
    return normalize_app_language(v);
  }
  return "en";
}

namespace {

// Atomic so that installing the reader and reading it from another thread do not race.
std::atomic<UserLocaleReader> user_locale_reader{nullptr};

}  // namespace

void set_user_locale_reader(UserLocaleReader reader) { user_locale_reader.store(reader); }

std::string read_system_language() {
  UserLocaleReader reader = user_locale_reader.load();
  std::optional<std::string> name = reader != nullptr ? reader() : std::nullopt;
  return detect_language_from(name ? &*name : nullptr, [](const char* n) -> const char* { return std::getenv(n); });
}

std::string detect_system_language() {
  static std::once_flag once;
  static std::string detected;
  // call_once runs the detection once even with concurrent callers; later changes to the reader or
  // environment are not seen.
  std::call_once(once, [] { detected = read_system_language(); });
  return detected;
}

}  // namespace kh
