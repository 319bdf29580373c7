#pragma once
// The clock's own recordings and its SD-card recorder over the LAN: list, download (KLVY turned
// into WAV, saved in the recordings folder), delete, the recorder's control and recognition
// settings. Every name is checked before any request and percent-encoded into the query.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include <nlohmann/json.hpp>

namespace kh {

struct AppState;

// The clock's Wi-Fi address (unless it runs its own access point), else `clock_url` trimmed,
// else the default clock address.
std::string clock_base_url(const AppState& state);

// What the clock's recorder card can hold: a download larger than this fails. Downloads stream
// to a file, so the figure bounds the disk used, not memory.
inline constexpr std::size_t kMaxRecordingDownloadBytes = 256u * 1024 * 1024;

// The trimmed name, or nothing when it is empty or holds "..", "/", "\", NUL or a control character.
std::optional<std::string> plain_recording_name(const std::string& name);

Result<nlohmann::ordered_json> list_clock_recordings(AppState& state);
Result<nlohmann::ordered_json> download_and_transcribe_clock_recording(AppState& state, const std::string& name);
Result<nlohmann::ordered_json> delete_clock_recording(AppState& state, const std::string& name);

Result<nlohmann::ordered_json> list_recorder_sd_files(AppState& state);
Result<nlohmann::ordered_json> download_recorder_sd_file(AppState& state, const std::string& name);
Result<nlohmann::ordered_json> delete_recorder_sd_file(AppState& state, const std::string& name);
Result<nlohmann::ordered_json> control_recorder_device(AppState& state, const std::string& action);
Result<nlohmann::ordered_json> get_recorder_asr_config(AppState& state);
Result<nlohmann::ordered_json> save_recorder_asr_config(AppState& state, const nlohmann::json& config);

}  // namespace kh
