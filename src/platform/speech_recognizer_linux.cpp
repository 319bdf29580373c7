/*
 * Recognises a WAV clip by running pocketsphinx_continuous as a child process and wraps the result
 * in a one-line JSON reply. A missing recogniser, an unsupported locale, a nonzero exit or an
 * empty transcript all become "ok":false replies. Only a child process that cannot be run at all
 * is returned as an error.
 */
#include "platform/speech_recognizer.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/child_process.h"
#include "core/json_record.h"

namespace kh::platform {

namespace {
// Where the pocketsphinx-en-us package puts its model.
constexpr const char* kModelDir = "/usr/share/pocketsphinx/model/en-us";

// `key` is "hint" or "detail"; either way the result is {"ok":false,"error":error,key:text}.
std::string failure_line(const std::string& error, const char* key, const std::string& text) {
  nlohmann::json reply = {{"ok", false}, {"error", error}, {key, text}};
  return json_record::dump_compact(reply);
}
}  // namespace

// GCC 12 follows the inlined std::string move into its short-string branch, which a long string
// never takes, and reports copies past the small buffer: false alarms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::optional<std::string> offline_recognizer_path() {
  std::error_code ec;
  // The model's en-us subfolder must exist before any program counts as usable, so a recogniser
  // without its model reports as missing.
  if (!std::filesystem::is_directory(std::string(kModelDir) + "/en-us", ec)) return std::nullopt;
  if (auto found = find_program("pocketsphinx_continuous")) return found;
  // Debian's place for it, when PATH is narrowed (services, tests).
  if (std::filesystem::is_regular_file("/usr/bin/pocketsphinx_continuous", ec)) return "/usr/bin/pocketsphinx_continuous";
  return std::nullopt;
}
#pragma GCC diagnostic pop

Result<std::string> recognize_wav_offline(const std::filesystem::path& wav, const std::string& locale,
                                          std::chrono::milliseconds deadline) {
  const auto program = offline_recognizer_path();
  // The program is checked before the locale, so a machine without PocketSphinx gets the install
  // hint even for a non-English locale.
  if (!program)
    return failure_line("no_windows_recognizer", "hint",
                        "No offline speech recogniser installed (apt-get install pocketsphinx pocketsphinx-en-us); "
                        "enable Kalvory Cloud or Whisper");
  // Only the language part, up to the first '-' or '_', is compared. "EN_gb" gives "en" and is
  // accepted, "de-DE" is refused, and "en" alone (no separator) is kept whole.
  if (ascii_lower(locale.substr(0, locale.find_first_of("-_"))) != "en")
    return failure_line("no_windows_recognizer", "hint",
                        "The offline recogniser (PocketSphinx) has only US English; enable Kalvory Cloud or Whisper for " +
                            locale);
  ChildRun run;
  const std::string model = kModelDir;
  run.argv = {*program,  "-infile", wav.string(),   "-hmm",    model + "/en-us", "-lm", model + "/en-us.lm.bin",
              "-dict",   model + "/cmudict-en-us.dict", "-logfn", "/dev/null"};
  run.deadline = deadline;
  auto done = run_child(run);
  if (!done) return fail("Failed invoking Windows System.Speech ASR: " + done.error());
  // A nonzero exit carries the exit code and the trimmed standard error in "detail".
  if (done->exit_code != 0)
    return failure_line("windows_speech_error", "detail",
                        "pocketsphinx exited " + std::to_string(done->exit_code) + ": " + trim(to_valid_utf8(done->err)));
  // One line per utterance; the clip's text is all of them.
  std::string text;
  const std::string out = to_valid_utf8(done->out);
  // Joins the non-empty trimmed lines with single spaces. For "hello\n\n world \n", the lines
  // "hello", "" and " world " give "hello world".
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string t = trim(std::string_view(out).substr(start, end - start));
    if (!t.empty()) text += (text.empty() ? "" : " ") + t;
    start = end + 1;
  }
  // Output that is empty or only whitespace counts as no speech.
  if (text.empty()) return failure_line("empty_transcript", "detail", "No speech recognized");
  return json_record::dump_compact(nlohmann::json{{"ok", true}, {"text", text}, {"on_device", true}});
}

}  // namespace kh::platform
