// The remote agent's reply read into one fixed record: the payload may sit under "data", lists
// and scores come under several names, numbers may arrive as text, audio per segment or once.
#include <charconv>
#include <cmath>

#include "cloud_services/base64_payload.h"
#include "cloud/conventions.h"
#include "cloud_services/remote_agent.h"
#include "core/text.h"
#include "link/base64.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// A member of one of several values, tried in order: (value, key).
using Place = std::pair<const Json*, const char*>;

// Returns the first place whose json_string_field yields a value. Later places are not consulted,
// which is why some callers pass the result through non_blank_or.
std::optional<std::string> first_text_at(std::initializer_list<Place> places) {
  for (auto [value, key] : places)
    if (auto text = json_string_field(*value, key)) return text;
  return std::nullopt;
}

// The first text when it is not blank; the default otherwise.
std::string non_blank_or(std::optional<std::string> text, std::string fallback) {
  // For example, a reply mode of "  " falls back to the requested mode.
  return text && !is_blank(*text) ? *text : fallback;
}

// A decimal number: one optional sign, digits with at most one point, an optional exponent. The
// parser alone would also take "nan", "inf" and a second sign after a stripped "+".
bool is_decimal_number(std::string_view text) {
  // Traced cases: "+1.5e-3", "1." and ".5" pass; "." fails because it has no digits on either
  // side; "1e" fails because the exponent has no digits; "--1" fails because only one leading sign
  // is taken.
  std::size_t at = 0;
  auto digits = [&] {
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// JSON numbers are used directly. Strings are trimmed and checked with is_decimal_number, and
// anything else, such as a bool, gives nullopt.
std::optional<double> number_field(const Json& value, const char* key) {
  const Json* field = json_member(value, key);
  if (field == nullptr) return std::nullopt;
  if (field->is_number()) return field->get<double>();
  if (!field->is_string()) return std::nullopt;
  std::string text = trim(field->get<std::string>());
  if (!is_decimal_number(text)) return std::nullopt;
  // The text is not empty here because is_decimal_number requires a digit. The '+' is removed
  // because std::from_chars does not accept a leading plus, so " +7.5 " becomes 7.5.
  if (text.front() == '+') text.erase(0, 1);
  double parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // A value out of double's range, such as "1e999", makes from_chars report an error and yields
  // nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

std::optional<double> first_number(std::initializer_list<Place> places) {
  for (auto [value, key] : places)
    if (auto number = number_field(*value, key)) return number;
  return std::nullopt;
}

std::optional<std::int64_t> first_integer(std::initializer_list<Place> places) {
  for (auto [value, key] : places)
    if (auto number = json_i64_field(*value, key)) return number;
  return std::nullopt;
}

// The first of the places that exists at all, whatever its type.
const Json* first_present(std::initializer_list<Place> places) {
  // The search stops at the first existing member, so a wrongly typed value under an earlier name
  // hides a good one under a later name.
  for (auto [value, key] : places)
    if (const Json* found = json_member(*value, key)) return found;
  return nullptr;
}

OJson optional_json(const std::optional<double>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson optional_json(const std::optional<std::int64_t>& v) { return v ? OJson(*v) : OJson(nullptr); }

}  // namespace

// Blank input, text left empty by base64_payload_text, a failed checked decode and an empty decode
// all give nullopt.
std::optional<RemoteAgentAudioClip> decode_segment_audio(const std::string& encoded, const std::string& format_hint) {
  if (trim(encoded).empty()) return std::nullopt;
  std::string payload = base64_payload_text(encoded);
  if (payload.empty()) return std::nullopt;
  auto bytes = base64_decode_checked(payload);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string format;
  const std::string& b = *bytes;
  // The leading bytes decide the format first. A RIFF/WAVE header needs 12 bytes and fLaC or OggS
  // needs 4, and a payload labelled mp3 that starts with OggS becomes "ogg".
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0) format = "wav";
  else if (b.size() >= 4 && b.compare(0, 4, "fLaC") == 0) format = "flac";
  else if (b.size() >= 4 && b.compare(0, 4, "OggS") == 0) format = "ogg";
  else {
    // Only without a recognised header is the hint searched for substrings. "audio/x-wav" gives
    // wav, "audio/aac" gives m4a, and anything unmatched, such as "audio/mpeg", gives mp3.
    std::string hint = ascii_lower(trim(format_hint));
    if (hint.find("wav") != std::string::npos) format = "wav";
    else if (hint.find("ogg") != std::string::npos) format = "ogg";
    else if (hint.find("m4a") != std::string::npos || hint.find("aac") != std::string::npos) format = "m4a";
    else format = "mp3";
  }
  return RemoteAgentAudioClip{std::move(*bytes), format};
}

RemoteAgentRunResult normalize_remote_agent_reply(const std::string& requested_mode, const std::string& target_device_id,
                                                  const std::string& audio_output_mode, const Json& reply,
                                                  std::optional<std::int64_t> header_balance) {
  // r is the "data" object when "data" is an object and the whole reply otherwise; p is always the
  // outer reply. Most lookups try r before p.
  const Json* data = json_member(reply, "data");
  const Json& root = data != nullptr && data->is_object() ? *data : reply;
  const Json* r = &root;
  const Json* p = &reply;
  RemoteAgentRunResult out;

  out.mode = non_blank_or(first_text_at({{r, "mode"}, {p, "mode"}}), requested_mode);

  // String items become tools with status "ok" and no detail. Object items need a non-blank name,
  // tool or id, and any other item is skipped.
  const Json* tools = first_present({{r, "tools_invoked"}, {p, "tools_invoked"}, {r, "tools"}, {r, "tool_calls"}});
  if (tools != nullptr && tools->is_array()) {
    for (const Json& item : *tools) {
      if (item.is_string()) {
        std::string name = trim(item.get<std::string>());
        if (!name.empty()) out.tools_invoked.push_back({name, "ok", ""});
        continue;
      }
      std::string name = trim(first_string_field(item, {"name", "tool", "id"}).value_or(""));
      if (name.empty()) continue;
      out.tools_invoked.push_back({name, first_string_field(item, {"status", "state"}).value_or("ok"),
                                   first_string_field(item, {"detail", "summary", "result"}).value_or("")});
    }
  }

  const Json* turns = first_present({{r, "segments"}, {p, "segments"}, {r, "dialogue"}, {r, "turns"}});
  // The podcast layout depends on the mode resolved from the reply, not on the requested one.
  bool podcast = out.mode == "dual_host_podcast";
  if (turns != nullptr && turns->is_array()) {
    std::uint64_t index = 0;
    for (const Json& item : *turns) {
      RemoteAgentSegment seg;
      seg.index = index;
      // Each list item becomes a segment, so index counts all items. Without a speaker name, even
      // indexes are "Deva" and odd ones "Dr.Quack" in podcast mode, and every segment is "Agent"
      // otherwise.
      bool odd = index % 2 == 1;
      seg.speaker = non_blank_or(first_string_field(item, {"speaker", "host", "name", "role"}),
                                 podcast ? (odd ? "Dr.Quack" : "Deva") : "Agent");
      std::string channel_default = "mono";
      // A podcast segment goes right when its index is odd or its speaker contains "quack", and
      // left otherwise. Index 0 "Dr.Quack" is right, index 2 "Deva" is left; other modes default
      // to mono.
      if (podcast) channel_default = odd || ascii_lower(seg.speaker).find("quack") != std::string::npos ? "right" : "left";
      seg.channel = non_blank_or(first_string_field(item, {"channel", "channel_hint", "pan", "audio_channel"}), channel_default);
      seg.text = first_string_field(item, {"text", "content", "line", "transcript", "utterance"}).value_or("");
      std::string format = first_string_field(item, {"audio_format", "format", "mime_type"}).value_or("mp3");
      std::string encoded = first_string_field(item, {"audio_base64", "audio_b64", "audioBase64", "audio"}).value_or("");
      // Only decoded clips are appended, so audio_clips positions line up with segment indexes
      // only when every segment carried audio.
      if (auto clip = decode_segment_audio(encoded, format)) {
        seg.has_audio = true;
        seg.audio_format = clip->format;
        out.audio_clips.push_back(std::move(*clip));
      } else {
        // A segment without decodable audio reports the hint, which is "mp3" by default, as its
        // format.
        seg.audio_format = format;
      }
      seg.voice = first_string_field(item, {"voice", "voice_id", "tts_voice"}).value_or("");
      out.segments.push_back(std::move(seg));
      ++index;
    }
  }

  // A top-level audio field is read only when no segment gave a clip, so it adds at most one clip.
  if (out.audio_clips.empty()) {
    std::string format = first_text_at({{r, "audio_format"}, {r, "format"}, {p, "audio_format"}}).value_or("mp3");
    std::string encoded = first_text_at({{r, "audio_base64"}, {p, "audio_base64"}, {r, "audio_b64"}, {p, "audio_b64"},
                                         {r, "audioBase64"}, {r, "audio"}})
                              .value_or("");
    if (auto clip = decode_segment_audio(encoded, format)) out.audio_clips.push_back(std::move(*clip));
  }
  out.has_audio = !out.audio_clips.empty();

  const Json* e = first_present({{r, "evaluation"}, {p, "evaluation"}, {r, "scores"}, {r, "rubric"}, {r, "assessment"}});
  // Without an evaluation object, flat score keys on the payload itself are read.
  if (e == nullptr) e = r;
  RemoteAgentEvaluation eval;
  eval.fluency_score = first_number({{e, "fluency_score"}, {e, "fluency"}, {r, "fluency_score"}});
  eval.clarity_score = first_number({{e, "clarity_score"}, {e, "clarity"}, {r, "clarity_score"}});
  eval.depth_score = first_number({{e, "depth_score"}, {e, "depth"}, {r, "depth_score"}});
  eval.overall_score = first_number({{e, "overall_score"}, {e, "overall"}, {e, "score"}, {r, "overall_score"}});
  eval.actionable_tip =
      first_text_at({{e, "actionable_tip"}, {r, "actionable_tip"}, {e, "tip"}, {e, "coaching_tip"}, {e, "suggestion"}})
          .value_or("");
  eval.follow_up_question =
      first_text_at({{e, "follow_up_question"}, {r, "follow_up_question"}, {e, "next_question"}}).value_or("");
  bool any_score = eval.fluency_score || eval.clarity_score || eval.depth_score || eval.overall_score;
  // The evaluation is kept only with at least one score or a non-blank tip; a follow-up question
  // alone does not create it.
  if (any_score || !is_blank(eval.actionable_tip)) out.evaluation = std::move(eval);

  if (auto report = first_text_at({{r, "report_text"}, {r, "report"}, {r, "reply"}, {r, "response"}, {r, "text"},
                                   {r, "message"}, {r, "summary"}, {p, "report_text"}, {p, "reply"}, {p, "summary"}})) {
    out.report_text = *report;
  } else {
    // With no report text anywhere, the segments are joined as lines, such as "Deva: hi\nDr.Quack:
    // hello".
    for (std::size_t i = 0; i < out.segments.size(); ++i)
      out.report_text += (i ? "\n" : "") + out.segments[i].speaker + ": " + out.segments[i].text;
  }
  auto summary = first_text_at({{r, "summary"}, {p, "summary"}});
  // A missing or blank summary becomes the report text with its whitespace collapsed, truncated to
  // 160.
  out.summary = summary && !is_blank(*summary) ? *summary : collapse_whitespace_truncate(out.report_text, 160);

  out.credits_remaining = first_integer({{r, "credits_remaining"}, {p, "credits_remaining"}, {r, "credits_balance"},
                                         {p, "credits_balance"}, {r, "balance"}});
  // The balance from the header is used only when the body names none.
  if (!out.credits_remaining) out.credits_remaining = header_balance;
  out.credits_charged = first_integer({{r, "credits_charged"}, {p, "credits_charged"}, {r, "cost_credits"}});
  // ok is read only from the outer reply, never from "data".
  out.ok = json_bool_field(reply, "ok").value_or(true);
  out.run_id = first_text_at({{r, "run_id"}, {p, "run_id"}, {r, "id"}}).value_or("");
  out.title = first_text_at({{r, "title"}, {p, "title"}}).value_or("");
  out.audio_output_mode = audio_output_mode;
  out.pushed_to_clock = json_bool_field(root, "pushed_to_clock").value_or(false);
  out.clock_push_detail = json_string_field(root, "clock_push_detail").value_or("");
  // delivered is taken from the payload first, then the outer reply, and is true when neither has
  // it.
  out.delivered = json_bool_field(root, "delivered").value_or(json_bool_field(reply, "delivered").value_or(true));
  out.target_device_id = non_blank_or(first_text_at({{r, "target_device_id"}, {r, "device_id"}}), target_device_id);
  // The count starts at zero; this function queues no audio.
  out.audio_segments_queued = 0;
  return out;
}

// Writes every field except audio_clips. Absent scores and credits appear as null, and a missing
// evaluation is null as a whole.
OJson remote_agent_result_json(const RemoteAgentRunResult& x) {
  OJson tools = OJson::array();
  for (const auto& t : x.tools_invoked) tools.push_back(OJson{{"name", t.name}, {"status", t.status}, {"detail", t.detail}});
  OJson segments = OJson::array();
  for (const auto& s : x.segments)
    segments.push_back(OJson{{"index", s.index}, {"speaker", s.speaker}, {"voice", s.voice}, {"channel", s.channel},
                             {"text", s.text}, {"has_audio", s.has_audio}, {"audio_format", s.audio_format}});
  OJson evaluation = nullptr;
  if (x.evaluation) {
    const auto& e = *x.evaluation;
    evaluation = OJson{{"fluency_score", optional_json(e.fluency_score)},
                       {"clarity_score", optional_json(e.clarity_score)},
                       {"depth_score", optional_json(e.depth_score)},
                       {"overall_score", optional_json(e.overall_score)},
                       {"actionable_tip", e.actionable_tip},
                       {"follow_up_question", e.follow_up_question}};
  }
  return OJson{{"ok", x.ok},
               {"mode", x.mode},
               {"run_id", x.run_id},
               {"title", x.title},
               {"summary", x.summary},
               {"report_text", x.report_text},
               {"tools_invoked", std::move(tools)},
               {"segments", std::move(segments)},
               {"evaluation", std::move(evaluation)},
               {"has_audio", x.has_audio},
               {"audio_segments_queued", x.audio_segments_queued},
               {"audio_output_mode", x.audio_output_mode},
               {"pushed_to_clock", x.pushed_to_clock},
               {"clock_push_detail", x.clock_push_detail},
               {"credits_charged", optional_json(x.credits_charged)},
               {"credits_remaining", optional_json(x.credits_remaining)},
               {"delivered", x.delivered},
               {"target_device_id", x.target_device_id}};
}

}  // namespace kh
