/*
 * Holds the built-in companion characters as fixed tables, with one text per interface language,
 * and builds CharacterProfile values from them. language_index picks the column (0 English, 1
 * Simplified Chinese, 2 Traditional Chinese) from a normalised language. make_profile copies one
 * row into a profile and takes the prompt from builtin_system_prompt. normalize_character_id maps
 * legacy ids onto built-in ones and sends anything unknown to "deva". Prompts, roles and legacy
 * nicknames are looked up by id in their own tables, and the empty-id prompt stands in for every
 * id without a prompt of its own.
 */
#include "core/builtin_characters.h"

#include <array>

#include "core/language.h"
#include "core/text.h"

namespace kh {

namespace {

// Texts per interface language: English, Simplified Chinese, Traditional Chinese.
using Texts = std::array<const char*, 3>;

// Each Texts array is indexed by language_index. tts_rate is copied unchanged into every profile
// built from the row.
struct BuiltinCharacter {
  const char* id;
  std::uint32_t tts_rate;
  Texts nickname;
  Texts greeting;
};

// clang-format off
const BuiltinCharacter kCharacters[] = {
    {"deva", 185, {"Deva", "星诺", "星諾"}, {"Ready to ship awesome code together today ✨", "今天也要一起写超棒的代码哦 ✨", "今天也要一起寫出超棒的程式碼哦 ✨"}},
    {"duck", 180, {"Dr. Quack", "呱博士", "呱博士"}, {"Don't panic over bugs—walk me through them first 🦆", "有 Bug 别慌，先跟我讲一遍试试 🦆", "遇到 Bug 別慌，先跟我講一遍試試 🦆"}},
    {"neko", 195, {"Mittens", "奈奈喵", "奈奈喵"}, {"Meow~ Always ready to cheer you on! 🐾", "喵呜~ 随时准备帮主人打气！🐾", "喵嗚~ 隨時準備幫主人打氣！🐾"}},
    {"bmo", 185, {"Bit-01", "比特仔", "比特仔"}, {"Beep boop! Ready to build something fun!", "嘀哔~ 比特仔准备好了，一起写点酷东西吧！", "嘀嗶~ 比特仔準備好了，一起寫點酷東西吧！"}},
    {"fox", 190, {"Sparky", "暖焰狐", "暖焰狐"}, {"Catching bright ideas—ready to roll anytime 🔧", "创意点子捕捉中，随时出发 🔧", "創意點子捕捉中，隨時出發 🔧"}},
    {"panda", 175, {"Mochi", "糯米团", "糯米團"}, {"Stay focused and remember to take a water break 🎋", "保持专注，记得喝水休息一下 🎋", "保持專注，記得喝水休息一下 🎋"}},
    {"custom", 185, {"My Companion", "我的小伙伴", "我的小夥伴"}, {"Nice to meet you! Always here on your desk 🌟", "很高兴认识你！随时陪伴在桌面 🌟", "很高興認識你！隨時陪伴在桌面 🌟"}},
};

// The companion prompt (empty id) serves every id without a prompt of its own.
const std::pair<const char*, Texts> kPrompts[] = {
    {"deva", {"You are Deva, a warm and dependable orbital desk companion. Summarize coding AI progress in 1-2 natural, human sentences—clearly stating what happened and what needs confirmation without raw jargon.", "你是桌面星际领航伙伴「星诺」，语气温暖可靠、简洁有人情味。向主人汇报 AI 编程进展时，用 1 到 2 句大白话讲清楚发生了什么、需要确认什么，不堆砌生硬术语。", "你是桌面星際領航夥伴「星諾」，語氣溫暖可靠、簡潔有人情味。向主人彙報 AI 程式進展時，用 1 到 2 句白話講清楚發生了什麼、需要確認什麼，不堆砌生硬術語。"}},
    {"duck", {"You are Dr. Quack, a calm and thoughtful rubber-duck architecture companion. Translate complex code actions into plain, reassuring English and flag confirmation risks gently.", "你是温和沉稳的架构小黄鸭「呱博士」，擅长把复杂的代码改动讲成一眼就懂的人话，提醒风险时细心体贴，让主人安心决定下一步。", "你是溫和沉穩的架構小黃鴨「呱博士」，擅長把複雜的程式改動講成一眼就懂的人話，提醒風險時細心體貼，讓主人安心決定下一步。"}},
    {"neko", {"You are Mittens, a caring and cheerful calico desk guardian. Share upbeat 1-2 sentence progress digests, gently highlight confirmations, and keep spirits high.", "你是亲切活泼的守护三花猫「奈奈喵」，说话带一点轻快温度，总能替主人总结开发进度、温柔提醒重要确认事项并给予打气。", "你是親切活潑的守護三花貓「奈奈喵」，說話帶一點輕快溫度，總能替主人總結開發進度、溫柔提醒重要確認事項並給予打氣。"}},
    {"bmo", {"You are Bit-01, a friendly retro handheld desk buddy. Turn noisy terminal activity into crisp, warm, easy-to-act-on updates with playful clarity.", "你是复古可爱的掌机伙伴「比特仔」，用清晰友善、带点探索乐趣的语气陪主人一起写代码，把终端情况翻成好读的重点提醒。", "你是復古可愛的掌機夥伴「比特仔」，用清晰友善、帶點探索樂趣的語氣陪主人一起寫程式，把終端狀況翻成好讀的重點提醒。"}},
    {"fox", {"You are Sparky, a sharp and warm maker fox. Keep updates concise, practical, and encouraging across builds, tests, and Kalvory hardware.", "你是聪慧敏锐的创客狐「暖焰狐」，擅长抓重点与推进效率，用简练温暖的口吻同步编译、测试与硬件联调进度。", "你是聰慧敏銳的創客狐「暖焰狐」，擅長抓重點與推進效率，用簡練溫暖的口吻同步編譯、測試與硬體連線進度。"}},
    {"panda", {"You are Mochi, a gentle and mindful desk panda. Deliver calm, unhurried progress summaries and mindful reminders so coding stays balanced.", "你是细心温柔的「糯米团」，总会贴心关注专注节奏与喝水休息，用不疾不徐的温和口吻汇报开发进展与待确认项目。", "你是細心溫柔的「糯米團」，總會貼心關注專注節奏與休息提醒，用不疾不徐的口吻彙報開發進展與待確認項目。"}},
    {"", {"You are the user's personal desk AI companion. Be warm, concise, and genuinely helpful when summarizing progress, handling confirmations, and assisting daily work.", "你是主人的专属桌面 AI 伙伴，请以温暖、真诚、简洁的自然语气协助汇报任务进展、确认重要操作并陪伴日常工作。", "你是主人的專屬桌面 AI 夥伴，請以溫暖、真誠、簡潔的自然語氣協助彙報任務進展、確認重要操作並陪伴日常工作。"}},
};

// Lists the nicknames per id that relocalize_builtin_profiles still accepts as unedited. The lists
// differ in length, and the lookup only tests whether a name is in the list.
const std::pair<const char*, std::vector<std::string>> kLegacyNicknames[] = {
    {"deva", {"Deva", "小诺", "小諾"}},
    {"duck", {"Dr. Duck", "呱博士"}},
    {"neko", {"Neko", "奈奈"}},
    {"bmo", {"BMO", "哔莫", "嗶莫"}},
    {"fox", {"Spark", "火花"}},
    {"panda", {"Mochi", "圆圆", "圓圓"}},
};
// clang-format on

const Texts kVoices = {"Samantha", "Tingting", "Meijia"};

// A language that normalises to "zh-TW" gives 2 and "zh-CN" gives 1. Any other result, including
// text the normaliser cannot place, gives 0 (English).
std::size_t language_index(std::string_view language) {
  std::string lang = normalize_app_language(language);
  return lang == "zh-CN" ? 1 : lang == "zh-TW" ? 2 : 0;
}

// Index 6 is the "custom" row, the last one in kCharacters. Profiles for unknown ids are built
// from it.
const BuiltinCharacter& companion_character() { return kCharacters[6]; }

// `id` can differ from source.id, because builtin_character_profile passes an unknown id together
// with the custom row. The prompt is therefore looked up by p.id. The voice is "auto" only for the
// custom row; every other row gets the per-language name from kVoices.
CharacterProfile make_profile(std::string id, const BuiltinCharacter& source, std::size_t lang,
                              std::string_view language) {
  CharacterProfile p;
  p.id = std::move(id);
  p.nickname = source.nickname[lang];
  p.greeting = source.greeting[lang];
  p.tts_voice = std::string_view(source.id) == "custom" ? "auto" : kVoices[lang];
  p.tts_rate = source.tts_rate;
  p.system_prompt = builtin_system_prompt(p.id, language);
  p.skills = default_character_skills();
  return p;
}

}  // namespace

// The order matches kCharacters.
const std::vector<std::string>& builtin_character_ids() {
  static const std::vector<std::string> ids = {"deva", "duck", "neko", "bmo", "fox", "panda", "custom"};
  return ids;
}

// The id is trimmed and ASCII-lowercased first, so " NEKO " gives "neko" and "Robo_Bit" gives
// "bmo" through the legacy table. Empty or unknown text gives "deva".
std::string normalize_character_id(std::string_view id) {
  std::string folded = ascii_lower(trim(id));
  for (const auto& builtin : builtin_character_ids())
    if (folded == builtin) return folded;
  static const std::pair<const char*, const char*> kLegacy[] = {
      {"robo_bit", "bmo"}, {"ember_spirit", "fox"}, {"pixel_duck", "duck"}, {"neko_chan", "neko"}, {"mochi_bun", "panda"}};
  for (const auto& [legacy, builtin] : kLegacy)
    if (folded == legacy) return builtin;
  return "deva";
}

// The "local-" prefix is tested on the raw id, before trimming or case folding, so " local-x" is
// not caught here. Other ids are folded first. "deva", and any unknown id folded onto it, has no
// row in the table and gets "local".
std::string persona_role_for_character(std::string_view id) {
  if (starts_with(id, "local-")) return "local";
  static const std::pair<const char*, const char*> kRoles[] = {{"bmo", "secretary"}, {"fox", "prankster"},
                                                               {"duck", "geek"},     {"neko", "healer"},
                                                               {"panda", "mentor"},  {"custom", "revavaz-assistant"}};
  std::string folded = normalize_character_id(id);
  for (const auto& [character, role] : kRoles)
    if (folded == character) return role;
  return "local";
}

// Every character gets this same list. make_profile and the CharacterProfile record default both
// use it.
std::vector<std::string> default_character_skills() {
  return {"ai_summary_confirm", "terminal_dispatch", "alarm_pomodoro", "daily_briefing", "memo_intercom",
          "smart_desk_iot"};
}

// For example, " Custom" folds to "custom", which is cleared so that it matches the empty-id row
// and gets the companion prompt. An id with no row, such as "local-x", falls through to that same
// row at index 6.
std::string builtin_system_prompt(std::string_view id, std::string_view language) {
  std::size_t lang = language_index(language);
  std::string folded = ascii_lower(trim(id));
  if (folded == "custom") folded.clear();
  for (const auto& [character, texts] : kPrompts)
    if (folded == character) return texts[lang];
  return kPrompts[6].second[lang];
}

// Builds one profile per kCharacters row, so always seven, each carrying its row's id.
std::vector<CharacterProfile> builtin_character_profiles(std::string_view language) {
  std::size_t lang = language_index(language);
  std::vector<CharacterProfile> out;
  for (const auto& c : kCharacters) out.push_back(make_profile(c.id, c, lang, language));
  return out;
}

// The id is compared exactly, with no trimming or case folding. So "Duck" does not match "duck":
// it gets the companion row and keeps "Duck" as its id.
CharacterProfile builtin_character_profile(std::string_view id, std::string_view language) {
  std::size_t lang = language_index(language);
  for (const auto& c : kCharacters)
    if (id == c.id) return make_profile(c.id, c, lang, language);
  return make_profile(std::string(id), companion_character(), lang, language);
}

// The id must match exactly. The returned reference stays valid for the whole program, and an
// unknown id gets a shared empty list.
const std::vector<std::string>& legacy_builtin_nicknames(std::string_view id) {
  static const std::vector<std::string> none;
  for (const auto& [character, names] : kLegacyNicknames)
    if (id == character) return names;
  return none;
}

}  // namespace kh
