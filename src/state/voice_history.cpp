/*
 * Reads and serialises the voice clip history through the json_record layout of VoiceClipRecord.
 * Parsing checks more than the record reader does. It first checks each record's required keys,
 * then hands the parser's duplicate findings to the reader. Loading turns any missing or
 * unreadable file into an empty history.
 */
#include "state/voice_history.h"

#include "core/paths.h"

namespace kh {

using json_record::field;

namespace {

// Keys a record cannot do without: their absence fails the read instead of taking a default.
const char* const kRequiredKeys[] = {"seq",        "timestamp_iso", "wav_path", "sample_count", "duration_ms",
                                     "transcript", "asr_engine",    "decision", "delivered"};

}  // namespace

const json_record::RecordLayout<VoiceClipRecord>& VoiceClipRecord::record_layout() {
  using S = VoiceClipRecord;
  // Built once on first use. "error" is the one field not in kRequiredKeys, so a record without it
  // reads as having no error.
  static const json_record::RecordLayout<S> layout{
      "VoiceClipRecord",
      {
          field("seq", &S::seq),
          field("timestamp_iso", &S::timestamp_iso),
          field("wav_path", &S::wav_path),
          field("sample_count", &S::sample_count),
          field("duration_ms", &S::duration_ms),
          field("transcript", &S::transcript),
          field("asr_engine", &S::asr_engine),
          field("decision", &S::decision),
          field("delivered", &S::delivered),
          field("error", &S::error),
      },
      [] { return S{}; }};
  return layout;
}

std::filesystem::path voice_history_path() { return app_data_dir() / "voice_history.json"; }

Result<std::vector<VoiceClipRecord>> parse_voice_history(const std::string& text) {
  auto parsed = json_record::parse_json_text(text);
  if (!parsed) return Error{parsed.error()};
  const auto& value = parsed->value;
  if (!value.is_array()) return fail(json_record::invalid_type(value, "a sequence"));
  // The record reader fills absent keys with defaults; here a record must carry each of its
  // required keys.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& item = value[i];
    if (item.is_object()) {
      for (const char* key : kRequiredKeys)
        if (!item.contains(key)) return fail(std::string("missing field `") + key + "`");
    } else if (item.is_array() && item.size() < std::size(kRequiredKeys)) {
      return fail("invalid length " + std::to_string(item.size()) + ", expected struct VoiceClipRecord with 10 elements");
    }
  }
  json_record::ReadCtx ctx;
  // Lets the reader see the repeated keys the parser found while reading the text.
  ctx.duplicates = &parsed->duplicates;
  return json_record::Codec<std::vector<VoiceClipRecord>>::read(value, ctx);
}

std::vector<VoiceClipRecord> load_voice_history() {
  auto text = read_file(voice_history_path());
  // A missing file and an unparsable one both give an empty history, with no error passed on.
  if (!text) return {};
  auto history = parse_voice_history(*text);
  return history ? std::move(*history) : std::vector<VoiceClipRecord>{};
}

nlohmann::ordered_json voice_history_json(const std::vector<VoiceClipRecord>& history) {
  return json_record::to_json(history);
}

}  // namespace kh
