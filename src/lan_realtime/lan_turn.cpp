/*
 * Runs one LAN voice turn, from the client's audio or text to spoken sentences. run_lan_audio_turn
 * converts the audio to a 16 kHz WAV, writes it to a temporary file and recognises it, all in one
 * lane job. It reports the text as an "stt" message and passes the context on to
 * run_lan_reply_turn. That function checks whether the chosen brain may be asked and sends the
 * answer as an "llm" message. It then synthesises each sentence in its own lane job and streams
 * the WAV in binary pieces between "tts" state messages. A set cancel flag or a newer turn number
 * ends the turn between steps.
 */
#include "lan_realtime/lan_turn.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "audio/toolkit.h"
#include "copilot/local_brain.h"
#include "core/language.h"
#include "core/text.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_temp_file.h"
#include "net/async_http.h"
#include "speech/recognition.h"
#include "speech/speakable_text.h"
#include "speech/synthesis.h"
#include "core/json_record.h"

namespace kh {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Binary messages carry at most this many bytes of synthesised WAV: 10000 bytes go out as 4096,
// 4096 and 1808.
constexpr std::size_t kAudioPiece = 4096;

std::string compact_json(const json& j) { return json_record::dump_compact(j); }

awaitable<bool> send_text(const LanTurnContext& turn, const json& message) {
  WsOutgoing out{WsOutgoing::Kind::text, compact_json(message)};
  co_return co_await turn.send(std::move(out));
}

awaitable<bool> send_plain(const LanTurnContext& turn, std::string text) {
  WsOutgoing out{WsOutgoing::Kind::text, std::move(text)};
  co_return co_await turn.send(std::move(out));
}

// URLs that the async client supports go through it with the session's stop signal. Any other URL
// runs the blocking client as a lane job. If the lane gives that job no place, the preset error is
// what comes back.
awaitable<std::variant<HttpResponse, HttpError>> send_brain_request(BlockingWork blocking,
                                                                    std::shared_ptr<StopSignal> stop,
                                                                    HttpClientConfig client, HttpRequest request) {
  if (async_http_supports(request.url))
    co_return co_await http_send_async(std::move(client), std::move(request), std::move(stop));
  std::variant<HttpResponse, HttpError> sent = HttpError{HttpFailure::other, "no place for the request"};
  // Capturing by reference holds because the coroutine waits for the job before it reads sent.
  std::function<void()> job = [&] { sent = http_send(client, request); };
  co_await blocking(std::move(job));
  co_return sent;
}

// The chain's HTTP requests: plain HTTP as a task of the runtime, anything else through the lane.
LocalBrainIo brain_io(const LanTurnContext& turn) {
  BlockingWork blocking = turn.blocking;
  std::shared_ptr<StopSignal> stop = turn.session_end;
  auto send = [blocking, stop](HttpClientConfig client,
                               HttpRequest request) -> awaitable<std::variant<HttpResponse, HttpError>> {
    return send_brain_request(blocking, stop, std::move(client), std::move(request));
  };
  return LocalBrainIo{send, blocking};
}

// Frees the client's audio and its count in the budget.
void drop_audio(LanTurnContext& turn) {
  // Swapping with an empty string gives back the buffer's memory, which clear would keep.
  std::string().swap(turn.audio);
  if (turn.charge) (void)turn.charge->set(0);
}

// True once the session cancels, or once a newer turn has changed the counter away from this
// turn's number.
bool stopped_or_superseded(const LanTurnContext& turn) {
  return turn.cancel->load() || turn.turn_counter->load() != turn.number;
}

json tts_state(const char* state) { return {{"sample_rate", 16000}, {"state", state}, {"type", "tts"}}; }

// The client's audio as a 16 kHz mono WAV: a WAV file as it is, anything else raw 16-bit PCM.
Result<std::string> to_wav16k(const std::string& audio, std::uint32_t sample_rate) {
  // 44 bytes is the smallest canonical WAV header. Shorter data, or data without the RIFF and WAVE
  // tags, is taken as raw samples.
  if (audio.size() >= 44 && audio.compare(0, 4, "RIFF") == 0 && audio.compare(8, 4, "WAVE") == 0) {
    auto clip = parse_wav(audio);
    if (!clip) return fail(clip.error());
    return build_wav(16000, resample_to_16k(clip->sample_rate, clip->samples));
  }
  // Raw data is little-endian 16-bit: the bytes 0x34 0x12 give the sample 0x1234, and an odd last
  // byte is dropped.
  std::vector<std::int16_t> samples(audio.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(audio[2 * i]) |
                                           static_cast<unsigned char>(audio[2 * i + 1]) << 8);
  // Rates under 8000 are taken as 16000, so a zero rate from the client still converts.
  return build_wav(16000, resample_to_16k(sample_rate < 8000 ? 16000 : sample_rate, samples));
}

bool is_sentence_mark(char32_t c) {
  // The period is handled separately in split_reply_sentences; every other code point listed here
  // always ends a sentence.
  return c == U'!' || c == U'?' || c == U';' || c == 0xFF01 || c == 0xFF1F || c == 0xFF1B || c == 0x3002;
}

// A clause mark ends a segment only once the segment reaches 48 characters.
bool is_clause_mark(char32_t c) { return c == U',' || c == U':' || c == 0x3001 || c == 0xFF0C || c == 0xFF1A; }

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool ascii_alnum(char32_t c) { return ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  const std::string valid = to_valid_utf8(s);
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp;
    i += decode_utf8_char(valid, i, cp);
    out.push_back(cp);
  }
  return out;
}


std::string effective_brain(const LanTurnContext& turn, const DesktopSettings& settings) {
  // A brain named by the turn overrides the settings and is used as given; the settings' target is
  // trimmed and lowercased.
  if (turn.brain_target) return *turn.brain_target;
  return ascii_lower(trim(settings.local_brain_target));
}

}  // namespace

std::string lan_stt_message(std::string_view text) {
  return compact_json(json{{"credits_charged", 0}, {"text", std::string(text)}, {"type", "stt"}});
}

std::string lan_error_message(std::string_view text) {
  return compact_json(json{{"message", std::string(text)}, {"type", "error"}});
}

DesktopSettings lan_speech_settings(DesktopSettings settings, const std::optional<std::string>& locale,
                                    const std::optional<std::string>& ui_locale) {
  // A cloud speech mode becomes the system recogniser and voice for LAN peers.
  if (ascii_lower(settings.asr_mode) == "kalvory_cloud") settings.asr_mode = "macos";
  if (ascii_lower(settings.tts_mode) == "kalvory_cloud") settings.tts_mode = "macos";
  if (locale && !trim(*locale).empty()) settings.asr_locale = normalize_asr_locale(*locale);
  if (ui_locale && !trim(*ui_locale).empty()) settings.language = normalize_app_language(*ui_locale);
  return settings;
}

std::vector<std::string> split_reply_sentences(std::string_view text) {
  std::vector<std::string> out;
  const std::vector<char32_t> chars = decode_all(text);
  std::string segment;
  std::size_t segment_chars = 0;
  auto close = [&] {
    std::string t = trim(segment);
    if (!t.empty()) out.push_back(std::move(t));
    segment.clear();
    segment_chars = 0;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // A line break always ends a segment and is not kept; carriage returns are dropped.
    if (c == U'\n') {
      close();
      continue;
    }
    if (c == U'\r') continue;
    append_utf8_char(c, segment);
    ++segment_chars;
    bool end = is_sentence_mark(c);
    // A period ends a sentence only when it neither follows a digit nor comes before a letter or
    // digit: "See v2.0 now. Bye" gives "See v2.0 now." and "Bye".
    if (c == U'.') {
      const bool after_digit = i > 0 && ascii_digit(chars[i - 1]);
      const bool before_alnum = i + 1 < chars.size() && ascii_alnum(chars[i + 1]);
      end = !after_digit && !before_alnum;
    }
    if (!end && segment_chars >= 48 && is_clause_mark(c)) end = true;
    if (end) close();
  }
  close();
  return out;
}

// GCC 12 pairs the aligned_alloc inlined from Asio's coroutine frame allocator with the frame's
// own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> run_lan_audio_turn(LanTurnContext turn) {
  // A turn superseded or aborted while it waited is dropped before its recognition.
  if (stopped_or_superseded(turn)) {
    drop_audio(turn);
    co_await send_plain(turn, lan_stt_message(""));
    co_return;
  }
  const DesktopSettings speech = lan_speech_settings(turn.bridge.settings(), turn.locale, turn.ui_locale);
  // Conversion, the temporary file and recognition block: one job of the lane.
  std::optional<std::string> failure;
  // This is read only when the job got as far as recognition; every earlier exit of the job sets
  // dropped or failure, and those are checked first.
  Result<TranscriptionResult> recognised = fail("");
  bool dropped = false;
  std::function<void()> job = [&] {
    // Superseded or aborted while it waited for its place: dropped before its recognition.
    if (stopped_or_superseded(turn)) {
      dropped = true;
      drop_audio(turn);
      return;
    }
    auto wav = to_wav16k(turn.audio, turn.sample_rate);
    // The audio is freed as soon as it is converted, whatever the outcome.
    drop_audio(turn);
    if (!wav) {
      failure = wav.error();
      return;
    }
    auto file = write_exclusive_temp_file("klvy_lan_asr_", ".wav", *wav);
    if (!file) {
      failure = "ASR temp write failed: " + file.error();
      return;
    }
    recognised = transcribe_audio_file(*file, speech);
    std::error_code ignored;
    // The file is removed whether or not recognition succeeded; a failed removal is ignored.
    std::filesystem::remove(*file, ignored);
  };
  // A false from blocking means the lane took no job; dropped means the job found the turn
  // cancelled or superseded.
  if (!co_await turn.blocking(std::move(job)) || dropped) {
    // No place in the lane: answered like a listen with too little audio.
    drop_audio(turn);
    co_await send_plain(turn, lan_stt_message(""));
    co_return;
  }
  if (failure) {
    co_await send_plain(turn, lan_error_message(*failure));
    co_return;
  }
  if (!recognised) {
    // The client first gets an empty transcript, then the recogniser's error; a failed send ends
    // the turn.
    if (!co_await send_plain(turn, lan_stt_message(""))) co_return;
    co_await send_plain(turn, lan_error_message(recognised.error()));
    co_return;
  }
  std::string text = normalize_multiline_text(recognised->text);
  // An empty transcript is still sent to the client, and the turn then ends without a reply.
  if (!co_await send_plain(turn, lan_stt_message(text)) || text.empty()) co_return;
  // The heard text counts from here as a typed one does.
  if (turn.charge) (void)turn.charge->set(lan_turn_text_cost(text.size()));
  // The context moves on whole, so the reply turn keeps this turn's number and cancel flag.
  turn.text = std::move(text);
  co_await run_lan_reply_turn(std::move(turn));
}

awaitable<void> run_lan_reply_turn(LanTurnContext turn) {
  if (stopped_or_superseded(turn)) co_return;
  const DesktopSettings settings = turn.bridge.settings();
  // The local model and cloud services stay open to the private network; a brain that can act on
  // this computer is asked only for an allowed peer (and no fallback is tried for another).
  const std::string brain = effective_brain(turn, settings);
  // Every brain except the one compared here needs an acting_allowed check that is set and returns
  // true. The refusal text depends on whether the brain was the terminal.
  if (brain != "ollama" && !(turn.acting_allowed && turn.acting_allowed())) {
    co_await send_plain(turn, lan_error_message(brain == "terminal" ? kTerminalRefused : kOpenClawRefused));
    co_return;
  }
  LocalBrainReply reply =
      co_await ask_local_brain_async(turn.brain_target, turn.text, settings, turn.bridge.allow_openclaw_cli, brain_io(turn));
  // A turn cancelled or superseded while the model was answering sends nothing.
  if (stopped_or_superseded(turn)) co_return;
  const std::string answer = trim(reply.reply);
  if (answer.empty()) co_return;
  // A failed reply is still shown, with the alert mood instead of coding.
  const char* emotion = reply.ok ? "coding" : "alert";
  const json llm{{"brain_used", reply.brain_used}, {"credits_charged", 0}, {"emotion", emotion},
                 {"mood", emotion},                {"text", answer},     {"type", "llm"}};
  if (!co_await send_text(turn, llm)) co_return;
  // The notification runs detached with its own copy of the answer, so the turn does not wait for
  // it.
  if (turn.bridge.notify && turn.detach) turn.detach([notify = turn.bridge.notify, answer] { notify(answer); });

  const std::vector<std::string> sentences = split_reply_sentences(answer);
  if (sentences.empty()) co_return;
  const DesktopSettings speech = lan_speech_settings(settings, turn.locale, turn.ui_locale);
  if (!co_await send_text(turn, tts_state("start"))) co_return;
  for (const auto& sentence : sentences) {
    if (stopped_or_superseded(turn)) break;
    Result<TtsAudio> spoken = fail("");
    std::function<void()> job = [&] { spoken = synthesize_with_provider(sentence, speech); };
    // A sentence whose synthesis finds no place in the lane is skipped like a failed one.
    if (!co_await turn.blocking(std::move(job)) || !spoken) continue;
    if (stopped_or_superseded(turn)) break;
    const json start{{"credits_charged", 0}, {"sample_rate", 16000}, {"state", "sentence_start"},
                     {"text", sentence},     {"type", "tts"},        {"voice_used", spoken->label}};
    if (!co_await send_text(turn, start)) co_return;
    bool left = false;
    const std::string& bytes = spoken->wav;
    // Each piece checks for a stop first, so a stopped turn sends no more audio and no
    // sentence_end.
    for (std::size_t at = 0; at < bytes.size(); at += kAudioPiece) {
      if (stopped_or_superseded(turn)) {
        left = true;
        break;
      }
      WsOutgoing piece{WsOutgoing::Kind::binary, bytes.substr(at, kAudioPiece)};
      if (!co_await turn.send(std::move(piece))) co_return;
    }
    if (left) break;
    if (!co_await send_text(turn, tts_state("sentence_end"))) co_return;
  }
  // stop is sent only while this turn is still the newest, even if it was cancelled.
  if (turn.turn_counter->load() == turn.number) co_await send_text(turn, tts_state("stop"));
}
#pragma GCC diagnostic pop

}  // namespace kh
