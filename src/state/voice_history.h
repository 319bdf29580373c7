#pragma once
// The history of recognised voice clips: the record, its file "voice_history.json" (a JSON array,
// newest first) and the start-up read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"

namespace kh {

struct VoiceClipRecord {
  std::uint64_t seq = 0;
  std::string timestamp_iso;
  std::string wav_path;
  std::uint64_t sample_count = 0;
  std::uint64_t duration_ms = 0;
  std::string transcript;
  std::string asr_engine;
  std::string decision;
  bool delivered = false;
  std::optional<std::string> error;

  static const json_record::RecordLayout<VoiceClipRecord>& record_layout();
  bool operator==(const VoiceClipRecord&) const = default;
};

inline constexpr std::size_t kVoiceHistoryLimit = 40;

std::filesystem::path voice_history_path();

// The history in a file's text: every record or none (a record without one of its required keys,
// a repeated key, a value that is no array or trailing text make the whole history unreadable).
Result<std::vector<VoiceClipRecord>> parse_voice_history(const std::string& text);

// The start-up read: the whole list as stored (no limit applied), empty when the file is missing
// or unreadable.
std::vector<VoiceClipRecord> load_voice_history();

nlohmann::ordered_json voice_history_json(const std::vector<VoiceClipRecord>& history);

}  // namespace kh
