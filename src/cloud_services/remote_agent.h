#pragma once
// The cloud's remote agent: its catalogue of modes, one run for the signed-in account, the reply
// read into one fixed record with its audio decoded, and the delivery to the desktop speaker, the
// clock's speaker, the clock's notification line and the rich card.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/settings.h"

namespace kh {

struct AppState;

struct RemoteAgentToolCall {
  std::string name;
  std::string status;
  std::string detail;
};

struct RemoteAgentSegment {
  std::uint64_t index = 0;
  std::string speaker;
  std::string voice;
  std::string channel;
  std::string text;
  bool has_audio = false;
  std::string audio_format;
};

struct RemoteAgentEvaluation {
  std::optional<double> fluency_score;
  std::optional<double> clarity_score;
  std::optional<double> depth_score;
  std::optional<double> overall_score;
  std::string actionable_tip;
  std::string follow_up_question;
};

struct RemoteAgentAudioClip {
  std::string bytes;
  std::string format;  // "wav", "flac", "ogg", "m4a", "mp3"
};

struct RemoteAgentRunResult {
  bool ok = true;
  std::string mode;
  std::string run_id;
  std::string title;
  std::string summary;
  std::string report_text;
  std::vector<RemoteAgentToolCall> tools_invoked;
  std::vector<RemoteAgentSegment> segments;
  std::optional<RemoteAgentEvaluation> evaluation;
  bool has_audio = false;
  std::uint64_t audio_segments_queued = 0;
  std::string audio_output_mode;
  bool pushed_to_clock = false;
  std::string clock_push_detail;
  std::optional<std::int64_t> credits_charged;
  std::optional<std::int64_t> credits_remaining;
  bool delivered = true;
  std::string target_device_id;
  std::vector<RemoteAgentAudioClip> audio_clips;  // never written out
};

struct RemoteAgentRequest {
  std::string mode;
  std::string prompt;
  std::optional<std::string> target_device_id;
  std::optional<std::string> target_lang;
  std::optional<std::string> voice_a;
  std::optional<std::string> voice_b;
  std::optional<std::string> audio_output_mode;
};

struct RemoteAgentMode {
  std::string id;
  std::string title;
  std::string description;
  std::string badge;
  std::int64_t credits_cost = 5;
  std::vector<std::string> examples;
  bool supports_agora = true;
  bool dual_voice = false;
  bool available = true;
};

struct RemoteAgentModesReply {
  bool ok = true;
  bool from_cloud = false;
  bool agora_configured = false;
  std::string agora_provider = "edge-do-fallback";
  std::vector<RemoteAgentMode> modes;
  std::optional<std::string> error;
};

inline constexpr std::chrono::seconds kRemoteAgentTimeout{75};
// 20 s of 16 kHz 16-bit mono plus the header room: the longest clip the clock is sent.
inline constexpr std::size_t kRemoteAgentClockWavLimit = 640128;

std::optional<RemoteAgentAudioClip> decode_segment_audio(const std::string& encoded, const std::string& format_hint);
RemoteAgentRunResult normalize_remote_agent_reply(const std::string& requested_mode, const std::string& target_device_id,
                                                  const std::string& audio_output_mode, const nlohmann::json& reply,
                                                  std::optional<std::int64_t> header_balance);
nlohmann::ordered_json remote_agent_result_json(const RemoteAgentRunResult& result);

// The request body of a run, with its defaults.
nlohmann::json remote_agent_request_body(const RemoteAgentRequest& request);

// How a run reaches the clock's speaker: one finished IMA-ADPCM clip over the link the run's
// settings copy names; awaited, its result ignored.
using ClockClipPush = std::function<void(const DesktopSettings& settings, const std::string& adpcm)>;

Result<RemoteAgentRunResult> run_cloud_remote_agent(AppState& state, const RemoteAgentRequest& request,
                                                    const ClockClipPush& push_clip);

RemoteAgentModesReply builtin_remote_agent_modes(bool from_cloud, std::optional<std::string> error);
RemoteAgentModesReply read_remote_agent_modes(const nlohmann::json& root);
nlohmann::ordered_json remote_agent_modes_json(const RemoteAgentModesReply& reply);
RemoteAgentModesReply fetch_remote_agent_modes(AppState& state);

}  // namespace kh
