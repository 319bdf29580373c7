#include "copilot/partner_dialogue.h"

#include <filesystem>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "audio/toolkit.h"
#include "copilot/copilot_turn.h"
#include "chat/text_rules.h"
#include "core/paths.h"
#include "device_ops/clock_audio_ops.h"
#include "speech/recognition.h"

namespace kh {

namespace {

namespace fs = std::filesystem;

Result<std::string> recognise_clip(AppState& state, const DesktopSettings& speech, std::uint64_t cloud_session,
                                   const std::string& wav) {
  if (speech.ai_service == "local") return fail("On-device clock recognition requires macOS");
  std::error_code ec;
  if (auto made = create_dir_all(recordings_dir()); !made) return fail(made.error());
  const fs::path file = recordings_dir() / ("partner_" + next_feed_id("voice") + ".wav");
  // The crash-safe writer: a cut-short write never leaves half a clip, and the recording of the
  // user's voice is private to them while it exists.
  if (auto written = write_file_atomic(file, wav, true); !written) return fail("Failed writing " + file.string());
  auto recognised = transcribe_audio_file(file, speech);
  fs::remove(file, ec);  // the clip is answered, not kept
  if (!recognised) return fail(recognised.error());
  store_cloud_credits_balance(state, recognised->credits_remaining, cloud_session);
  return recognised->text;
}

Status answer_clip(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                   std::uint64_t clip_seq) {
  auto speech = settings_for_ai_service(settings);
  if (!speech) return fail(speech.error());
  auto clip = fetch_voice_clip(state, *speech);
  if (!clip) return fail(clip.error());
  auto wav = decode_clock_audio_16k(clip->bytes);
  if (!wav) return fail(wav.error());
  auto transcript = recognise_clip(state, *speech, cloud_session, wav->wav);
  if (!transcript) return fail(transcript.error());
  CopilotTurnInput input;
  input.partner_clip = clip_seq;
  input.text = *transcript;
  input.speak_reply = true;
  auto turn = run_copilot_turn(state, input);
  if (!turn) return fail(turn.error());
  // A decision the clock refused comes back as an answer that is not ok: nothing was spoken and
  // the clock still waits for a reply, so the dialogue ends as for any failure.
  if (!turn->ok) return fail(turn->error.value_or("The copilot turn failed"));
  return {};
}

}  // namespace

void run_partner_dialogue_turn(AppState& state, std::uint64_t clip_seq) {
  if (!partner_clip_still_waiting(state, clip_seq)) return;
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  const DesktopSettings settings = settings_snapshot(state);
  if (answer_clip(state, settings, cloud_session, clip_seq)) return;
  if (!partner_clip_still_waiting(state, clip_seq)) return;
  (void)send_partner_dialogue_update(state, settings, "partner_dialogue_end", clip_seq, 0);
  (void)state.emit("glint://partner-conversation-error", nullptr);
}

}  // namespace kh
