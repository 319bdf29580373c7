#include "speech/speech_status.h"

#include <chrono>
#include <thread>

#include "state/app_state.h"
#include "core/language.h"
#include "platform/speech_recognizer.h"
#include "platform/system_speech.h"

namespace kh {

using json_record::field;

const json_record::RecordLayout<SpeechEngineStatus>& SpeechEngineStatus::record_layout() {
  using S = SpeechEngineStatus;
  // The layout is built once, on the first call, and shared afterwards. Each JSON key is the
  // member's own name.
  static const json_record::RecordLayout<S> layout{"SpeechEngineStatus",
                                               {
                                                   field("helper_found", &S::helper_found),
                                                   field("helper_path", &S::helper_path),
                                                   field("auth_status", &S::auth_status),
                                                   field("authorized", &S::authorized),
                                                   field("on_device_available", &S::on_device_available),
                                               },
                                               [] { return S{}; }};
  return layout;
}

SpeechEngineStatus speech_engine_status(const std::string& /*locale*/) {
  SpeechEngineStatus status;
  // A missing synthesiser leaves helper_path as "" and auth_status as "unavailable".
  auto path = platform::speech_synthesizer_path();
  status.helper_found = path.has_value();
  status.helper_path = path.value_or("");
  // espeak-ng asks for no permission: installed means usable.
  status.auth_status = status.helper_found ? "authorized" : "unavailable";
  status.authorized = status.helper_found;
  // The offline recogniser (PocketSphinx) is what on-device recognition means here.
  status.on_device_available = platform::offline_recognizer_path().has_value();
  return status;
}

Status emit_speech_status(AppState& state, const SpeechEngineStatus& status) {
  return state.emit("glint://speech-status", json_record::to_json(status));
}

void startup_speech_check(AppState& state, const std::string& asr_locale) {
  if (speech_engine_status(asr_locale).auth_status != "not_determined") return;
  // The sleep blocks the calling thread for 800 ms. The second query uses the normalised locale,
  // and a failed emit is ignored.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  (void)emit_speech_status(state, speech_engine_status(normalize_asr_locale(asr_locale)));
}

}  // namespace kh
