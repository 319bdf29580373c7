#pragma once
// Meeting minutes of a recorder-edition recording: the recording fetched, stored as 16 kHz WAV,
// recognised (in pieces of 35 s when longer than 40 s), summarised by the vendor cloud's chat,
// else the local Ollama server, else offline rules, and written to the minutes folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include <nlohmann/json.hpp>

namespace kh {

struct AppState;
struct DesktopSettings;

struct MinutesSummary {
  std::string markdown;
  std::string engine;
  std::optional<std::int64_t> credits;
};

struct MinutesMessages {
  std::string system, user;
};

MinutesMessages build_minutes_messages(std::string_view file_name, std::string_view transcript, std::string_view language);
std::optional<std::string> extract_chat_reply_text(const nlohmann::json& reply);
std::string compose_minutes_markdown(std::string_view file_name, std::string_view transcript, std::string_view reply,
                                     std::string_view engine, std::string_view language);
std::string compose_offline_minutes(std::string_view file_name, std::string_view transcript, std::string_view engine,
                                    std::string_view language);
std::vector<std::string> split_key_sentences(std::string_view text);
bool is_action_sentence(std::string_view sentence);
// A JSON number as u64: floats rounded, saturated at the top, NaN as 0, negatives refused.
std::optional<std::uint64_t> json_value_as_u64(const nlohmann::json* value);
MinutesSummary summarize_transcript(std::string_view file_name, std::string_view transcript,
                                    const DesktopSettings& settings, bool use_cloud);

struct MinutesRun {
  std::string file_name, transcript, markdown_summary, saved_md_path, saved_wav_path, engine;
  std::optional<std::int64_t> credits;
};

Result<MinutesRun> summarize_recording_minutes(const std::filesystem::path& wav, const std::filesystem::path& minutes_folder,
                                               std::string_view file_name, const DesktopSettings& settings,
                                               bool use_cloud);

Result<nlohmann::ordered_json> recorder_transcribe_and_summarize(AppState& state,
                                                                 const std::optional<std::string>& device_url,
                                                                 const std::string& file_name, bool use_cloud_llm);

}  // namespace kh
