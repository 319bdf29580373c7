/*
 * Turns a clock recording into Markdown meeting minutes. recorder_transcribe_and_summarize
 * downloads and decodes the audio, saves it and calls summarize_recording_minutes. That function
 * transcribes the audio, in 35-second pieces when it is longer than 40 seconds, gets minutes from
 * summarize_transcript and writes them to a .md file named after the recording.
 * summarize_transcript tries the cloud chat service, then a local Ollama server, then a rule-based
 * offline summary. compose_minutes_markdown fills in any summary, discussion, action or transcript
 * section a model reply lacks. Every heading, label and prompt comes from one of three language
 * tables picked by texts_for.
 */
#include "recorder/minutes.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "state/app_state.h"
#include "audio/toolkit.h"
#include "cloud/conventions.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "link/clock_http.h"
#include "net/http_client.h"
#include "recorder/device_url.h"
#include "recorder/notes_folder.h"
#include "recorder/recording_names.h"
#include "speech/recognition.h"
#include "speech/speakable_text.h"
#include "speech/temp_files.h"
#include "core/json_record.h"

namespace kh {
namespace {

// One set of headings, labels, fallback lines and the system prompt per language; every field is
// used as a C string, so none may be null.
struct MinutesTexts {
  const char *title, *time_label, *source_label, *engine_label, *summary, *discussion, *transcript, *fallback_action,
      *short_summary, *offline_action_1, *offline_action_2, *prompt, *file_label, *transcript_label;
};

const MinutesTexts kEnglish{
    "Meeting Minutes", "Generated", "Source", "Engine", "Summary", "Key Discussion", "Full Transcript",
    "Follow up on key action items and owners discussed in the meeting",
    "This recording is concise; please review the full transcript below.",
    "Review and confirm key conclusions and milestones from this recording",
    "Share this Markdown meeting summary with collaborators",
    "You are a concise technical and product meeting-minutes assistant. Summarize the provided transcript into "
    "structured English Markdown meeting minutes with these exact H2 headings:\n## Summary\n## Key Discussion\n## "
    "Action Items\nUse `- ` bullets under Key Discussion and `- [ ] task (owner/due date if mentioned)` checkboxes under "
    "Action Items. Never invent facts not present in the transcript.",
    "Recording file: ", "Transcript:"};

const MinutesTexts kSimplified{
    "会议纪要", "生成时间", "源文件", "处理引擎", "会议摘要", "关键讨论", "原始转写正文",
    "跟进确认会议中讨论的重点任务与负责人", "本次录音转写内容较短，请核对下方原始转写正文。",
    "梳理并确认本次录音中的核心结论与时间节点", "向相关协作成员同步本份 Markdown 会议纪要",
    "你是专业的技术与产品会议纪要助手。请根据提供的录音转写正文，提炼出结构清晰、语言简练的中文 Markdown "
    "会议纪要（若原文为英文可保留关键英文术语）。输出必须包含以下三个二级标题：\n## 会议摘要\n## 关键讨论\n## Action "
    "Items\n其中关键讨论使用 `- ` 列表，Action Items 必须使用 `- [ ] 任务描述（负责人/截止时间如有提及）` "
    "复选框格式。严禁编造原文未提及的事实。",
    "录音文件名: ", "转写正文:"};

const MinutesTexts kTraditional{
    "會議紀要", "產生時間", "來源檔案", "處理引擎", "會議摘要", "關鍵討論", "原始轉寫正文",
    "跟進確認會議中討論的重點任務與負責人", "本次錄音轉寫內容較短，請核對下方原始轉寫正文。",
    "梳理並確認本次錄音中的核心結論與時間節點", "向相關協作成員同步本份 Markdown 會議紀要",
    "你是專業的技術與產品會議紀要助手。請根據提供的錄音轉寫正文，提煉出結構清晰、語言簡練的繁體中文 Markdown "
    "會議紀要（若原文為英文可保留關鍵英文術語）。輸出必須包含以下三個二級標題：\n## 會議摘要\n## 關鍵討論\n## Action "
    "Items\n其中關鍵討論使用 `- ` 列表，Action Items 必須使用 `- [ ] 任務描述（負責人/截止時間如有提及）` "
    "核取方塊格式。嚴禁編造原文未提及的事實。",
    "錄音檔名: ", "轉寫正文:"};

// Any language that normalizes to neither Chinese variant, including an empty one, gets English.
const MinutesTexts& texts_for(std::string_view language) {
  std::string lang = normalize_app_language(language);
  if (lang == "zh-TW") return kTraditional;
  if (lang == "zh-CN") return kSimplified;
  return kEnglish;
}

// Decodes one UTF-8 code point at `i`, advancing it; invalid bytes count as themselves.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone: a stray continuation byte (0x80–0xBF) counts as
  // one, and following bytes are not checked. Example: C3 A9 gives len 2 and cp (0x03<<6)|0x29 =
  // 0xE9.
  std::size_t len = b < 0x80 ? 1 : (b >= 0xC0 && b < 0xE0) ? 2 : (b >= 0xE0 && b < 0xF0) ? 3 : b >= 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the string is taken as one byte, so i never passes s.size().
  if (i + len > s.size()) len = 1;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += len;
  return cp;
}

// Counts code points rather than bytes, so the 180- and 3-character limits below treat Chinese and
// ASCII text alike.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

// Used only to decide whether an ASCII . ! or ? ends a sentence, so one followed by a wide space
// also counts.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Strict parse: only tab and printable ASCII are allowed, the value is trimmed and may have one
// sign, then only digits. Anything else, or a value outside int64, gives nullopt.
std::optional<std::int64_t> header_credits(const HttpResponse& response) {
  auto value = response.header("x-credits-remaining");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  std::string text = trim(*value);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t acc = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int d = text[i] - '0';
    // Checked before the step so that acc*10 - d cannot go below the minimum. Example:
    // "-9223372036854775808" ends exactly at the minimum and is returned; the same digits without
    // '-' are rejected below, since negating the minimum overflows.
    if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -acc;
  }
  return acc;
}

// System prompt first, then the user message; both chat endpoints get this same array.
nlohmann::json chat_messages(const MinutesMessages& m) {
  return nlohmann::json::array({nlohmann::json{{"role", "system"}, {"content", m.system}},
                                nlohmann::json{{"role", "user"}, {"content", m.user}}});
}

// Any failure gives nullopt, so the caller falls through to the next engine: a transport error, a
// non-success status, an unparsable body, an explicit "ok": false or no usable reply text.
std::optional<MinutesSummary> ask_cloud(const MinutesMessages& messages, const DesktopSettings& settings) {
  HttpClientConfig client;
  client.connect_timeout = std::chrono::seconds(5);
  client.total_timeout = std::chrono::seconds(40);
  HttpRequest request;
  request.method = "POST";
  request.url = normalize_cloud_base_url(settings.cloud_base_url) + "/api/v1/cloud/chat";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + trim(settings.cloud_api_token)}};
  request.body =
      json_record::dump_compact(nlohmann::json{
          {"messages", chat_messages(messages)}, {"temperature", 0.3}, {"max_tokens", 1800}, {"stream", false}});
  auto sent = http_send(client, request);
  auto* response = std::get_if<HttpResponse>(&sent);
  if (response == nullptr || !response->success()) return std::nullopt;
  nlohmann::json reply;
  try {
    reply = parse_outside_json(response->body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) return std::nullopt;
  }
  auto text = extract_chat_reply_text(reply);
  if (!text) return std::nullopt;
  MinutesSummary out;
  out.markdown = *text;
  // The body's credits_remaining wins when it converts to a non-negative number, capped at the
  // int64 maximum. Otherwise the response header is tried; if neither has one, credits stays
  // empty.
  const nlohmann::json* credits = reply.is_object() && reply.contains("credits_remaining") ? &reply["credits_remaining"] : nullptr;
  if (auto body_credits = json_value_as_u64(credits)) {
    out.credits = static_cast<std::int64_t>(std::min<std::uint64_t>(*body_credits, std::numeric_limits<std::int64_t>::max()));
  } else {
    out.credits = header_credits(*response);
  }
  return out;
}

// Gives up connecting after 1.5 seconds; like ask_cloud, every failure returns nullopt.
std::optional<std::string> ask_ollama(const MinutesMessages& messages, const std::string& base, const std::string& model) {
  HttpClientConfig client;
  client.connect_timeout = std::chrono::milliseconds(1500);
  client.total_timeout = std::chrono::seconds(45);
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/chat";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(nlohmann::json{{"model", model}, {"messages", chat_messages(messages)}, {"stream", false}});
  auto sent = http_send(client, request);
  auto* response = std::get_if<HttpResponse>(&sent);
  if (response == nullptr || !response->success()) return std::nullopt;
  try {
    return extract_chat_reply_text(parse_outside_json(response->body));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Three bullet lines: the current local time, the source file name and the engine, the last two in
// code spans.
std::string metadata_lines(const MinutesTexts& t, std::string_view file_name, std::string_view engine) {
  return "- **" + std::string(t.time_label) + "**: " + local_timestamp() + "\n- **" + t.source_label + "**: `" +
         std::string(file_name) + "`\n- **" + t.engine_label + "**: `" + std::string(engine) + "`\n";
}

}  // namespace

// The system message is the language's prompt. The user message is the file label and name, a
// blank line, the transcript label and the transcript.
MinutesMessages build_minutes_messages(std::string_view file_name, std::string_view transcript, std::string_view language) {
  const auto& t = texts_for(language);
  return {t.prompt, std::string(t.file_label) + std::string(file_name) + "\n\n" + t.transcript_label + "\n" +
                        std::string(transcript)};
}

// Returns trimmed, non-empty text from several reply shapes; a value that is not a string or is
// blank after trimming is never returned.
std::optional<std::string> extract_chat_reply_text(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto usable = [](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    std::string text = trim(v.get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
  };
  // Only the first of these keys present is tried. If its value is unusable, the search moves on
  // to message.content and then choices[0].message.content, not to the later keys.
  for (const char* key : {"reply", "content", "text", "markdown", "response"}) {
    auto it = reply.find(key);
    if (it == reply.end()) continue;
    if (auto text = usable(*it)) return text;
    break;  // only the first present member counts
  }
  if (auto it = reply.find("message"); it != reply.end() && it->is_object()) {
    if (auto c = it->find("content"); c != it->end())
      if (auto text = usable(*c)) return text;
  }
  if (auto it = reply.find("choices"); it != reply.end() && it->is_array() && !it->empty()) {
    const auto& first = (*it)[0];
    if (first.is_object()) {
      auto m = first.find("message");
      if (m != first.end() && m->is_object()) {
        if (auto c = m->find("content"); c != m->end())
          if (auto text = usable(*c)) return text;
      }
    }
  }
  return std::nullopt;
}

// A newline always ends a piece and is dropped. A full-width stop, exclamation or question mark
// ends it at once. An ASCII . ! or ? ends it only at the end of the text or before white space, so
// "v2.5 ok. Next" gives "v2.5 ok." and "Next". Pieces that are blank after trimming are dropped.
std::vector<std::string> split_key_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto close = [&] {
    std::string t = trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(text, i);
    if (cp == '\n') {
      close();
      continue;
    }
    piece.append(text.substr(start, i - start));
    if (cp == 0x3002 || cp == 0xFF01 || cp == 0xFF1F) {
      close();
    } else if (cp == '.' || cp == '!' || cp == '?') {
      if (i >= text.size()) {
        close();
      } else {
        std::size_t peek = i;
        if (is_white_space(next_code_point(text, peek))) close();
      }
    }
  }
  close();
  return out;
}

// Matches substrings of an ASCII-lowercased copy, so English keywords match in any case while
// Chinese ones are unchanged. A one-character keyword marks any sentence containing that
// character.
bool is_action_sentence(std::string_view sentence) {
  static const char* const kKeywords[] = {"需要", "请", "负责", "待办", "跟进", "确认", "提交", "完成", "准备", "安排",
                                          "上线", "发布", "修复", "补充", "对接", "明天", "本周", "下周", "周",
                                          "todo", "action", "follow up", "need to", "should", "must", "will ",
                                          "assign", "deadline", "next step"};
  std::string lower = ascii_lower(sentence);
  for (const char* k : kKeywords)
    if (contains(lower, k)) return true;
  return false;
}

// A null pointer or non-number gives nullopt, as does any negative value. NaN gives 0, and other
// floats round to the nearest integer, halves away from zero (12.5 becomes 13). Anything at or
// above 2^64 clamps to the maximum.
std::optional<std::uint64_t> json_value_as_u64(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  double d = value->get<double>();
  if (std::isnan(d)) return 0;
  if (d < 0) return std::nullopt;
  double r = std::round(d);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::string compose_offline_minutes(std::string_view file_name, std::string_view transcript, std::string_view engine,
                                    std::string_view language) {
  // Builds minutes from the transcript alone, with no model; the sentences of the tidied text feed
  // the summary, discussion and action sections.
  const auto& t = texts_for(language);
  std::string tidy = tidy_transcript_text(transcript);
  auto sentences = split_key_sentences(tidy);

  std::string summary;
  if (sentences.empty()) {
    summary = t.short_summary;
  } else {
    // Takes sentences until three are used or their total reaches 180 code points. Example:
    // sentences of 100 and 90 characters stop after two.
    std::size_t taken = 0, chars = 0;
    for (const auto& s : sentences) {
      summary += (taken ? " " : "") + s;
      ++taken;
      chars += char_count(s);
      if (taken >= 3 || chars >= 180) break;
    }
  }

  std::vector<std::string> points;
  for (const auto& s : sentences) {
    std::string p = trim(s);
    // Up to 8 distinct sentences longer than 3 code points. If none qualify but text exists, the
    // whole tidied transcript becomes one bullet.
    if (char_count(p) > 3 && std::find(points.begin(), points.end(), p) == points.end()) points.push_back(p);
    if (points.size() >= 8) break;
  }
  if (points.empty() && !tidy.empty()) points.push_back(tidy);

  std::vector<std::string> actions;
  for (const auto& s : sentences) {
    std::string p = trim(s);
    if (!is_action_sentence(p)) continue;
    // Only a repeat of the previous action is skipped; the same sentence can still appear twice
    // with another between. At most 6 are kept, and with none the two generic lines are used.
    if (!actions.empty() && actions.back() == p) continue;
    actions.push_back(p);
  }
  if (actions.size() > 6) actions.resize(6);
  if (actions.empty()) actions = {t.offline_action_1, t.offline_action_2};

  std::string md = "# " + std::string(t.title) + " · " + std::string(file_name) + "\n\n";
  md += metadata_lines(t, file_name, engine) + "\n";
  md += "## " + std::string(t.summary) + "\n\n" + summary;
  md += "\n\n## " + std::string(t.discussion) + "\n\n";
  for (const auto& p : points) md += "- " + p + "\n";
  // The Action Items heading stays in English in every language, matching the prompts and the
  // detection in compose_minutes_markdown.
  md += "\n## Action Items\n\n";
  for (const auto& a : actions) md += "- [ ] " + a + "\n";
  md += "\n## " + std::string(t.transcript) + "\n\n" + tidy + "\n";
  return md;
}

std::string compose_minutes_markdown(std::string_view file_name, std::string_view transcript, std::string_view reply,
                                     std::string_view engine, std::string_view language) {
  // A blank reply gives the offline minutes. Otherwise each section is detected by a substring in
  // either Chinese script or in lowercase English, anywhere in the reply, not only in headings.
  std::string r = trim(reply);
  if (r.empty()) return compose_offline_minutes(file_name, transcript, engine, language);
  const auto& t = texts_for(language);
  std::string l = ascii_lower(r);
  bool has_summary = contains(r, "会议摘要") || contains(r, "會議摘要") || contains(l, "summary");
  bool has_discussion = contains(r, "关键讨论") || contains(r, "關鍵討論") || contains(l, "discussion");
  bool has_actions = contains(r, "Action Items") || contains(r, "[ ]");
  bool has_transcript = contains(r, "原始转写正文") || contains(r, "原始轉寫正文") || contains(l, "full transcript");
  std::string title = "# " + std::string(t.title) + " · " + std::string(file_name) + "\n\n";

  std::string md;
  // When all three sections seem present, the reply is kept whole. A title is added only if it
  // does not start with '#', the tidied transcript only if none was seen, and a footer with time
  // and engine always.
  if (has_summary && has_discussion && has_actions) {
    if (r.front() != '#') md += title;
    md += r;
    if (!has_transcript) md += "\n\n## " + std::string(t.transcript) + "\n\n" + tidy_transcript_text(transcript);
    md += "\n\n---\n*" + std::string(t.time_label) + ": " + local_timestamp() + " · " + t.engine_label + ": `" +
          std::string(engine) + "`*\n";
    return md;
  }
  // Otherwise the reply is wrapped under a title and metadata. A Summary heading is added only if
  // no summary word was found. Missing sections are filled from the untidied transcript's
  // sentences: the first 6 as discussion bullets, and up to 5 action sentences or the fallback
  // task.
  md += title + metadata_lines(t, file_name, engine) + "\n";
  if (!has_summary) md += "## " + std::string(t.summary) + "\n\n";
  md += r + "\n\n";
  auto sentences = split_key_sentences(transcript);
  if (!has_discussion) {
    md += "## " + std::string(t.discussion) + "\n\n";
    for (std::size_t i = 0; i < sentences.size() && i < 6; ++i) md += "- " + sentences[i] + "\n";
    md += "\n";
  }
  if (!has_actions) {
    md += "## Action Items\n\n";
    std::vector<std::string> actions;
    for (const auto& s : sentences)
      if (actions.size() < 5 && is_action_sentence(s)) actions.push_back(s);
    if (actions.empty()) actions.push_back(t.fallback_action);
    for (const auto& a : actions) md += "- [ ] " + a + "\n";
    md += "\n";
  }
  if (!has_transcript) md += "## " + std::string(t.transcript) + "\n\n" + tidy_transcript_text(transcript) + "\n";
  return md;
}

MinutesSummary summarize_transcript(std::string_view file_name, std::string_view transcript,
                                    const DesktopSettings& settings, bool use_cloud) {
  auto messages = build_minutes_messages(file_name, transcript, settings.language);
  // The cloud is tried only when asked for and the token is not blank, and any cloud failure falls
  // through to Ollama. Trailing slashes are cut from the Ollama URL, and a blank URL or model gets
  // a built-in default. Only a cloud result can carry credits.
  if (use_cloud && !trim(settings.cloud_api_token).empty()) {
    if (auto cloud = ask_cloud(messages, settings)) {
      cloud->engine = "kalvory-cloud-chat";
      cloud->markdown = compose_minutes_markdown(file_name, transcript, cloud->markdown, cloud->engine, settings.language);
      return std::move(*cloud);
    }
  }
  std::string base = trim(settings.ollama_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = "http://127.0.0.1:11434";
  std::string model = trim(settings.ollama_model);
  if (model.empty()) model = "qwen2.5:7b";
  if (auto reply = ask_ollama(messages, base, model)) {
    std::string engine = "ollama:" + model;
    return {compose_minutes_markdown(file_name, transcript, *reply, engine, settings.language), engine, std::nullopt};
  }
  return {compose_offline_minutes(file_name, transcript, "offline-rule-summary", settings.language),
          "offline-rule-summary", std::nullopt};
}

Result<MinutesRun> summarize_recording_minutes(const std::filesystem::path& wav, const std::filesystem::path& minutes_folder,
                                               std::string_view file_name_arg, const DesktopSettings& settings,
                                               bool use_cloud) {
  // The name is validated first, before the disk is touched.
  auto file_name = validate_recording_file_name(file_name_arg);
  if (!file_name) return Error{file_name.error()};
  std::error_code ec;
  if (!std::filesystem::exists(wav, ec)) return fail("Audio file does not exist: " + path_text(wav));
  auto bytes = read_file(wav);
  if (!bytes) return fail("Failed reading " + path_text(wav) + ": " + bytes.error());

  std::string transcript, engine;
  std::optional<std::int64_t> credits;
  bool whole = true;
  if (auto clip = parse_wav(*bytes)) {
    // The 8000 floor only sizes the pieces; each piece is written with the clip's real rate.
    std::uint64_t rate = std::max<std::uint32_t>(clip->sample_rate, 8000);
    std::uint64_t n = clip->samples.size();
    // Example at 16 kHz: 100 s is 1,600,000 samples, cut into pieces of 560,000, 560,000 and
    // 480,000. A clip of 40 s or less, or one that does not parse as WAV, is transcribed whole.
    if (n > 40 * rate) {
      std::vector<std::string> texts;
      std::optional<std::string> last_error;
      std::uint64_t piece_len = 35 * rate;
      std::size_t number = 0;
      for (std::uint64_t start = 0; start < n; start += piece_len, ++number) {
        std::uint64_t len = std::min(piece_len, n - start);
        // A last piece shorter than a quarter second is skipped; at 16 kHz a 1,600-sample tail is
        // under the 4,000 limit.
        if (len < rate / 4) continue;
        std::vector<std::int16_t> piece(clip->samples.begin() + static_cast<std::ptrdiff_t>(start),
                                        clip->samples.begin() + static_cast<std::ptrdiff_t>(start + len));
        auto temp = temp_file_path("klvy_seg_" + std::to_string(number), "wav");
        if (!temp) return fail("Failed writing audio chunk: " + temp.error());
        // Created exclusively: a file already there is never overwritten or followed.
        std::string segment = build_wav(clip->sample_rate, piece);
        FILE* f = std::fopen(temp->c_str(), "wbx");
        if (f == nullptr) return fail(std::string("Failed writing audio chunk: ") + std::strerror(errno));
        bool written = std::fwrite(segment.data(), 1, segment.size(), f) == segment.size();
        written = (std::fclose(f) == 0) && written;
        if (!written) {
          std::filesystem::remove(*temp, ec);
          return fail(std::string("Failed writing audio chunk: ") + std::strerror(errno));
        }
        auto result = transcribe_audio_file(*temp, settings);
        std::filesystem::remove(*temp, ec);
        // A failed piece is skipped and its error kept; the last error is returned only if no
        // piece gave text. If none gave text and none failed, the whole file is transcribed
        // instead. Engine and credits come from the last successful piece.
        if (!result) {
          last_error = result.error();
          continue;
        }
        std::string text = normalize_multiline_text(result->text);
        if (!text.empty()) texts.push_back(text);
        engine = result->engine;
        if (result->credits_remaining) credits = result->credits_remaining;
      }
      if (!texts.empty()) {
        whole = false;
        for (std::size_t i = 0; i < texts.size(); ++i) transcript += (i ? "\n\n" : "") + texts[i];
      } else if (last_error) {
        return fail(*last_error);
      }
    }
  }
  if (whole) {
    auto result = transcribe_audio_file(wav, settings);
    if (!result) return Error{result.error()};
    transcript = tidy_transcript_text(result->text);
    engine = result->engine;
    credits = result->credits_remaining;
  }
  // Tidied once more so that both paths end the same way; only a blank result fails.
  transcript = tidy_transcript_text(transcript);
  if (trim(transcript).empty()) return fail("未识别到有效语音内容（录音可能为静音）");

  auto summary = summarize_transcript(*file_name, transcript, settings, use_cloud);
  if (auto made = create_dir_all(minutes_folder); !made)
    return fail("创建会议纪要目录 " + path_text(minutes_folder) + " 失败: " + made.error());
  // The name is checked again before it becomes a path. The stem must come through to_valid_utf8
  // unchanged, must not be blank and must not start with a dot. The .md file uses the trimmed
  // stem, and a path that escapes the folder is refused.
  auto again = validate_recording_file_name(*file_name);
  if (!again) return Error{again.error()};
  std::filesystem::path as_path(*again);
  std::string stem = as_path.has_stem() ? to_valid_utf8(as_path.stem().native()) : std::string();
  bool valid_stem = as_path.has_stem() && stem == as_path.stem().native();
  std::string trimmed_stem = trim(stem);
  if (!valid_stem || trimmed_stem.empty() || stem.front() == '.') return fail("无法解析会议纪要文件名: " + *again);
  auto md_path = minutes_folder / (trimmed_stem + ".md");
  if (path_leaves_folder(md_path, minutes_folder)) return fail("会议纪要保存路径越权检查失败");
  if (auto written = write_whole_file(md_path, summary.markdown); !written)
    return fail("写入会议纪要 " + path_text(md_path) + " 失败: " + written.error());

  MinutesRun run;
  run.file_name = *again;
  run.transcript = transcript;
  run.markdown_summary = summary.markdown;
  run.saved_md_path = path_text(md_path);
  run.saved_wav_path = path_text(wav);
  run.engine = engine + " + " + summary.engine;
  // The summary's credits are preferred; transcription credits are used only when it has none.
  run.credits = summary.credits ? summary.credits : credits;
  return run;
}

Result<nlohmann::ordered_json> recorder_transcribe_and_summarize(AppState& state,
                                                                 const std::optional<std::string>& device_url,
                                                                 const std::string& file_name_arg, bool use_cloud_llm) {
  // The device URL is resolved first, then the cloud session count is read before the settings
  // snapshot; the name is validated before anything is downloaded.
  auto base = resolve_device_url(device_url, state);
  if (!base) return Error{base.error()};
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  DesktopSettings settings = settings_snapshot(state);
  auto file_name = validate_recording_file_name(file_name_arg);
  if (!file_name) return Error{file_name.error()};
  auto body = clock_http_get_bytes(state.link, *base, "/api/v1/recorder/download?file=" + percent_encode_component(*file_name),
                                   45000, 512u * 1024 * 1024);
  if (!body) return Error{body.error()};
  // A body under 8 bytes is refused before any decoding is tried.
  if (body->size() < 8) return fail("下载的录音文件过小或为空: " + *file_name);
  std::string wav;
  // The clock decoder is tried first; a body of at least 44 bytes starting with RIFF is kept as it
  // is only when decoding fails. Anything else fails with the decoder's error.
  if (auto decoded = decode_clock_audio_16k(*body)) {
    wav = std::move(decoded->wav);
  } else if (body->size() >= 44 && body->compare(0, 4, "RIFF") == 0) {
    wav = std::move(*body);
  } else {
    return fail("解析录音 WAV 数据失败 (" + *file_name + "): " + decoded.error());
  }
  auto folder = recordings_dir();
  if (auto made = create_dir_all(folder); !made)
    return fail("创建录音缓存目录 " + path_text(folder) + " 失败: " + made.error());
  auto target = recording_save_path(folder, *file_name);
  if (!target) return Error{target.error()};
  if (auto written = write_whole_file(*target, wav); !written)
    return fail("保存录音文件 " + path_text(*target) + " 失败: " + written.error());
  // Transcription reads the saved copy, so the WAV stays on disk even when summarizing fails.
  auto run = summarize_recording_minutes(*target, minutes_dir(), *file_name, settings, use_cloud_llm);
  if (!run) return Error{run.error()};
  // The credits are stored along with the session count read at the start; the reply itself
  // carries no balance.
  store_cloud_credits_balance(state, run->credits, cloud_session);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = true;
  reply["file_name"] = run->file_name;
  reply["transcript"] = run->transcript;
  reply["markdown_summary"] = run->markdown_summary;
  reply["saved_md_path"] = run->saved_md_path;
  reply["saved_wav_path"] = run->saved_wav_path;
  reply["engine"] = run->engine;
  return reply;
}

}  // namespace kh
