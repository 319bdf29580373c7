#pragma once
// Text to a 16 kHz WAV: the vendor cloud, an OpenAI-compatible service or the system voice, with
// the cloud's fall-back to the system voice. Blocking: callers run it off the UI thread.
#include <optional>
#include <string>

#include "core/result.h"
#include "speech/system_voice.h"

namespace kh {

struct DesktopSettings;
struct DeviceConfigV1;

struct CloudTtsAudio {
  TtsAudio audio;
  std::string provider;  // the cloud's name of the provider that served it (may be empty)
};

// The clock's speech: the provider from the device audio configuration (sound mode, engine).
Result<TtsAudio> synthesize_tts(const std::string& text, const DesktopSettings& settings, const DeviceConfigV1& config,
                                const std::optional<std::string>& language);

// A complete request: tts_mode "kalvory_cloud" (falls back to the system voice when asked),
// "openai" with a key, else the system voice.
Result<TtsAudio> synthesize_with_provider(const std::string& text, const DesktopSettings& request);

Result<CloudTtsAudio> synthesize_cloud_tts(const std::string& text, const DesktopSettings& request,
                                           const std::optional<std::string>& language);

// A locale hint from the form of a cloud voice id ("zh-HK-..." -> "zh-TW"), else the fallback.
std::string cloud_tts_language(std::string_view voice_id, std::string_view fallback);

}  // namespace kh
