#pragma once
// Whether the desktop's own speech engine can be used, for the front end's voice view.
#include <memory>
#include <string>

#include "core/json_record.h"

namespace kh {

struct AppState;

struct SpeechEngineStatus {
  bool helper_found = false;
  std::string helper_path;
  std::string auth_status;
  bool authorized = false;
  bool on_device_available = false;

  static const json_record::RecordLayout<SpeechEngineStatus>& record_layout();
  bool operator==(const SpeechEngineStatus&) const = default;
};

// The engine is espeak-ng, which needs no permission: the status depends only on whether it is
// installed, never on the locale.
SpeechEngineStatus speech_engine_status(const std::string& locale);

Status emit_speech_status(AppState& state, const SpeechEngineStatus& status);

// The one-shot start-up check: publishes the status only when the first answer is
// "not_determined", after waiting 800 ms and asking again.
void startup_speech_check(AppState& state, const std::string& asr_locale);

}  // namespace kh
