#pragma once
// The desktop's offline speech recogniser: Debian's PocketSphinx with its US English model. It
// answers with one JSON line of the recogniser reply form: {"ok":true,"text":...,"on_device":true},
// or {"ok":false,"error":...,"hint"|"detail":...}.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace kh::platform {

// The recogniser program when both it and its English model are installed.
std::optional<std::string> offline_recognizer_path();

// Recognises a 16 kHz mono 16-bit WAV file in the locale ("en-US", ...). Other locales and a
// missing recogniser answer "no_windows_recognizer" with the Linux remedy as hint. An error only
// when the program cannot be run ("Failed invoking Windows System.Speech ASR: {}").
Result<std::string> recognize_wav_offline(const std::filesystem::path& wav, const std::string& locale,
                                          std::chrono::milliseconds deadline = std::chrono::minutes(2));

}  // namespace kh::platform
