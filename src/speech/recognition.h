#pragma once
// Speech to text from a WAV file: the vendor cloud, an OpenAI-compatible service, or the offline
// recogniser (PocketSphinx), with the two fallbacks (cloud -> local, local -> OpenAI-compatible).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

struct DesktopSettings;

// The largest recording sent whole to a recognition service (as Base64 in JSON or as a form
// upload); a larger one fails with a clear error before it is read.
inline constexpr std::uintmax_t kMaxUploadAudioBytes = 64u * 1024 * 1024;

struct TranscriptionResult {
  std::string text;    // trimmed, never empty
  std::string engine;  // "kalvory-cloud (p)", "whisper-api", "macos-speech (en-US, on-device)", ...
  std::optional<std::int64_t> credits_remaining;
};

// The recogniser's one-line reply: unknown keys ignored, "ok" required, a repeated key and any
// trailing text rejected.
struct HelperResponse {
  bool ok = false;
  std::optional<std::string> text, voice, status;
  std::optional<bool> on_device;
  std::optional<std::string> error, hint, detail;
};
Result<HelperResponse> parse_helper_response(std::string_view line);

// The provider of the settings' asr_mode ("kalvory_cloud", "whisper", else the offline
// recogniser). Blocking: callers run it off the UI and runtime threads.
Result<TranscriptionResult> transcribe_audio_file(const std::filesystem::path& wav, const DesktopSettings& settings);

// The offline recogniser with its label ("macos-speech" or "macos-fallback") and the whisper
// fallback when the settings ask for it.
Result<TranscriptionResult> recognize_locally(const std::filesystem::path& wav, const std::string& label,
                                              const DesktopSettings& settings);

Result<std::string> transcribe_with_whisper_api(const std::filesystem::path& wav, const DesktopSettings& settings);

}  // namespace kh
