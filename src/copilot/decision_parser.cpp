/*
 * Turns a free-text reply into an approve, reject or no decision, plus an optional follow-up
 * instruction. parse_assistant_decision first drops polite prefixes. It then tries three tests in
 * a fixed order: a reject phrase leading the text, a reject phrase anywhere in the first clause,
 * and an approve phrase leading the text. The first hit decides, so rejection wins over approval.
 * Whatever follows the matched phrase goes through extract_follow_up, which peels marks,
 * connectives and trailing punctuation and drops a lone filler word.
 */
#include "copilot/decision_parser.h"

#include <algorithm>

#include "chat/text_rules.h"
#include "core/text.h"

namespace kh {

namespace {

// Each prefix is tried once, in table order, on what earlier prefixes left: "请你帮我批准" loses "请你"
// but keeps "帮我", because "帮我" was tested before "请你" was removed.
constexpr std::string_view kPolitePrefixes[] = {"帮我", "麻烦", "请你", "请", "please ",
                                                             "hey ",  "yo ",  "ok ",   "okay "};

// The head used by the reject-head test is the text up to the earliest of these, ASCII or
// full-width.
constexpr std::string_view kClauseSeparators[] = {"\n", "!", ",", ".", ";", "！", "，", "；", "。"};

// match_leading_phrase returns the first entry that leads the text, so a longer phrase must stay
// above any shorter one it begins with ("hold on" before "hold", "不要批准" before "不要" before "不").
constexpr std::string_view kRejectLead[] = {
    "don't approve", "do not approve", "don't proceed", "do not proceed", "don't continue", "do not continue",
    "do not run",    "don't run",      "hold on",       "decline",        "reject",         "cancel",
    "abort",         "pause",          "stop",          "deny",           "hold",           "wait",
    "nope",          "nah",            "no",            "不要批准",       "别批准",         "不批准",
    "不同意",        "别同意",         "不通过",        "别通过",         "不确认",         "不要继续",
    "别继续",        "不要执行",       "别执行",        "先停一下",       "停一下",         "先暂缓",
    "暂缓",          "暫緩",           "先等等",        "等一下",         "先不要",         "先别",
    "拒绝",          "驳回",           "打回",          "取消",           "暂停",           "不行",
    "不可以",        "算了",           "不要",          "不",             "否"};

// Matched anywhere in the lowercased first clause, not only at its start, so "确认不通过" is a
// rejection although it begins with the approve word "确认".
constexpr std::string_view kRejectHead[] = {
    "不批准", "不同意", "不通过", "别批准",        "别继续",         "拒绝",          "驳回",
    "取消",   "停一下", "暂缓",   "don't approve", "do not approve", "don't proceed", "do not proceed",
    "reject", "cancel", "decline", "deny",         "hold on"};

// Consulted only after both reject tests fail; the same ordering rule applies ("okay" before "ok",
// "批准执行" before "批准").
constexpr std::string_view kApproveLead[] = {
    "looks good", "go ahead", "ship it",  "approved", "approve",  "confirmed", "confirm",  "proceed",
    "continue",   "accept",   "allow",    "lgtm",     "do it",    "okay",      "sure",     "yeah",
    "yep",        "yes",      "ok",       "批准执行", "批准继续", "同意执行",  "同意继续", "确认执行",
    "确认继续",   "通过执行", "按这个来", "没问题",   "批准",     "同意",      "通过",     "确认",
    "放行",       "准了",     "继续",     "执行",     "可以",     "好的",      "好",       "行"};

// ASCII entries carry their trailing space, so "android" or a bare "and," never matches "and ".
constexpr std::string_view kConnectives[] = {"并",   "然后", "并且",  "而且",  "但是", "但",
                                                           "不过", "同时", "and ", "then ", "but "};

// A follow-up equal to one of these, compared after ASCII lowercasing, counts as no instruction:
// "approve it" yields none.
constexpr std::string_view kFillers[] = {"it",  "this", "that", "please", "thanks",
                                                       "thank you", "吧", "啊", "呀", "哦",
                                                       "呢",  "了",   "它",   "这个",   "谢谢"};

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The phrase's byte length when it leads `t` by the matching rule, else nothing.
template <std::size_t N>
std::optional<std::size_t> match_leading_phrase(std::string_view t, const std::string_view (&table)[N]) {
  const std::string lower = ascii_lower(t);
  for (std::string_view phrase : table) {
    // Offsets found in this lowercased copy are used as offsets into t.
    if (!starts_with(lower, ascii_lower(phrase))) continue;
    // Non-ASCII phrases match as a plain prefix, with no check of what follows.
    if (!is_ascii(phrase)) return phrase.size();
    // An ASCII phrase must end at the text's end or before a non-alphanumeric byte: "not now" does
    // not match "no" because 't' follows, while "no, later" does.
    if (t.size() == phrase.size() || !ascii_alnum(t[phrase.size()])) return phrase.size();
  }
  return std::nullopt;
}

bool leading_mark(char32_t c) {
  if (is_unicode_space(c)) return true;
  switch (c) {
    case U'!': case U',': case U'-': case U'.': case U':': case U';': case U'\u2014': case U'\u3001':
    case U'\u3002': case U'\uFF01': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

// Only white space, '!', the full-width '!' and the ideographic full stop are peeled from the end;
// an ASCII '.', '?' or ',' stays.
bool trailing_mark(char32_t c) { return is_unicode_space(c) || c == U'!' || c == U'\uFF01' || c == U'\u3002'; }

std::string strip_leading(std::string s, bool (*mark)(char32_t)) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(s, i, cp);
    // Stops at an undecodable byte as well as at the first non-mark, so invalid bytes are never
    // stripped.
    if (len == 0 || !mark(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string strip_trailing(std::string s, bool (*mark)(char32_t)) {
  // Walk forward, remembering where the last character that is not a mark ends.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(s, i, cp);
    // An undecodable byte counts as content: it is kept and moves the end past itself.
    if (len == 0) {
      i += 1;
      end = i;
      continue;
    }
    i += len;
    if (!mark(cp)) end = i;
  }
  return s.substr(0, end);
}

bool white_space(char32_t c) { return is_unicode_space(c); }

}  // namespace

// Example: ", then run the tests!" loses ", " and then "then " on the first pass, is unchanged on
// the second, and ends as "run the tests".
std::optional<std::string> extract_follow_up(std::string_view rest) {
  std::string r = trim(rest);
  // Repeats until a pass changes nothing, since removing a connective can expose more marks: "and
  // - run" needs a second pass to drop "- ".
  for (bool changed = true; changed;) {
    const std::string before = r;
    r = strip_leading(std::move(r), leading_mark);
    for (std::string_view connective : kConnectives) {
      // ASCII connectives are compared against a lowercased copy, others byte for byte.
      const bool match = is_ascii(connective) ? starts_with(ascii_lower(r), connective) : starts_with(r, connective);
      if (match) r = strip_leading(r.substr(connective.size()), white_space);
    }
    changed = r != before;
  }
  r = trim(strip_trailing(std::move(r), trailing_mark));
  if (r.empty()) return std::nullopt;
  const std::string lower = ascii_lower(r);
  for (std::string_view filler : kFillers)
    if (lower == filler) return std::nullopt;
  return r;
}

// Example: "please approve, then run the tests" drops "please ", matches "approve" as a leading
// approve phrase (the comma ends the word) and gets the follow-up "run the tests".
AssistantIntent parse_assistant_decision(std::string_view text) {
  std::string t = trim(text);
  for (std::string_view prefix : kPolitePrefixes) {
    bool removed = false;
    if (!is_ascii(prefix)) {
      // A non-ASCII prefix is removed only when something non-blank follows; an ASCII prefix ends
      // in a space and t is trimmed, so a match there always leaves text behind.
      removed = starts_with(t, prefix) && !trim(std::string_view(t).substr(prefix.size())).empty();
    } else {
      removed = starts_with(ascii_lower(t), prefix) && t.size() > prefix.size();
    }
    if (removed) t = strip_leading(t.substr(prefix.size()), white_space);
  }

  std::size_t cut = t.size();
  // cut ends at the earliest separator found; with none, the head is the whole text.
  for (std::string_view sep : kClauseSeparators) cut = std::min(cut, t.find(sep) == std::string::npos ? t.size() : t.find(sep));
  const std::string trimmed_head = trim(std::string_view(t).substr(0, cut));
  const std::string head = ascii_lower(trimmed_head);

  AssistantIntent intent;
  if (auto n = match_leading_phrase(t, kRejectLead)) {
    intent.decision = AssistantDecision::reject;
    intent.follow_up_instruction = extract_follow_up(std::string_view(t).substr(*n));
    return intent;
  }
  for (std::string_view phrase : kRejectHead) {
    if (head.find(phrase) == std::string::npos) continue;
    intent.decision = AssistantDecision::reject;
    // trimmed_head starts at offset 0 of t, so its length marks where the first clause ends; the
    // follow-up is taken from there.
    const std::size_t n = std::min(trimmed_head.size(), t.size());
    intent.follow_up_instruction = extract_follow_up(std::string_view(t).substr(n));
    return intent;
  }
  // Reached only when neither reject test fired; with no approve match the default-constructed
  // intent is returned unchanged.
  if (auto n = match_leading_phrase(t, kApproveLead)) {
    intent.decision = AssistantDecision::approve;
    intent.follow_up_instruction = extract_follow_up(std::string_view(t).substr(*n));
  }
  return intent;
}

}  // namespace kh
