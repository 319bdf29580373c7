#pragma once
// The voice inbox "voice_inbox.json": the texts handed on to a terminal or editor, for readers
// outside the hub. The hub only appends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kh {

struct VoiceInboxEntry {
  std::uint64_t seq = 0;
  std::uint64_t clip_seq = 0;
  std::string timestamp;
  std::string text;
  std::string audio_path;
  std::string source = "rz-40-clock";
  bool read = false;
  bool operator==(const VoiceInboxEntry&) const = default;
};

struct VoiceInboxFile {
  std::optional<VoiceInboxEntry> latest;
  std::vector<VoiceInboxEntry> messages;  // newest first, at most 20
};

inline constexpr std::size_t kVoiceInboxLimit = 20;

std::filesystem::path voice_inbox_path();
// The file's text read strictly; an error for anything that is not a whole inbox.
Result<VoiceInboxFile> parse_voice_inbox(const std::string& text);

// Appends one entry (text trimmed) and rewrites the file; one append at a time in this process,
// written to a temporary file and renamed over the old one. An entry with the same sequence number
// is replaced only when both or neither carry an audio path, so an instruction never removes a
// clip's entry.
Result<VoiceInboxEntry> append_voice_inbox(std::uint64_t seq, const std::string& text, const std::string& audio_path);

}  // namespace kh
