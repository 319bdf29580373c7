/*
 * Serves one local-talk turn from a clock recording. It pulls the recording over USB or the LAN,
 * raises its level, then answers it either through an OpenAI realtime session or through
 * recognition, a chat call and synthesis. Before the reply clip is pushed, it checks that the
 * clock is still on that turn, and it keeps the last four exchanges per clock, character and
 * service as history. start_local_talk_turn runs this on a task; when a turn fails while the clock
 * still waits for it, the clock is sent a local_talk_finish with ok false.
 */
#include "conversation/local_talk_turn.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "state/app_state.h"
#include "audio/toolkit.h"
#include "clock_voice/local_talk_audio.h"
#include "core/json_limits.h"
#include "link/clock_lan_channel.h"
#include "chat/chat_router.h"
#include "chat/intercom_key.h"
#include "conversation/realtime_intercom.h"
#include "chat/text_rules.h"
#include "core/builtin_characters.h"
#include "core/language.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/speech_recognizer.h"
#include "speech/completion_clips.h"
#include "speech/recognition.h"
#include "speech/speakable_text.h"
#include "speech/synthesis.h"
#include "speech/voice_timing.h"
#include "core/json_record.h"

namespace kh {
namespace {

using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Shared by all turns; each logged turn takes the next number.
std::atomic<std::uint64_t> g_turn_timing_seq{0};

long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::vector<std::int16_t> samples_of(const std::string& bytes) {
  // Little-endian 16-bit PCM: the bytes 0x34, 0x12 give the sample 0x1234.
  std::vector<std::int16_t> samples(bytes.size() / 2);  // a trailing odd byte is dropped
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

Pairs history_for(AppState& state, const std::string& memory_key) {
  auto memory = state.local_talk.memory.read();  // a broken cell counts as no history
  // The key joins clock, character and AI service, so a change to any of them starts with no
  // history.
  if (!memory || memory->key != memory_key) return {};
  return memory->pairs;
}

// Writes the WAV to an exclusively created ".tmpXXXXXX.wav" in the temporary folder.
Result<std::filesystem::path> write_temp_wav(const std::string& wav) {
  std::string pattern = (std::filesystem::temp_directory_path() / ".tmpXXXXXX.wav").string();
  // A suffix length of 4 keeps ".wav" after the six replaced characters. mkstemps rewrites
  // `pattern` in place, so `pattern` then holds the real file name.
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t written = 0;
  // Loops over partial writes and retries on EINTR; any other error closes and removes the file
  // before failing.
  while (written < wav.size()) {
    ssize_t n = ::write(fd, wav.data() + written, wav.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::strerror(errno);
      ::close(fd);
      std::filesystem::remove(pattern);
      return fail(error);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::filesystem::path(pattern);
}

Result<std::string> recognize(const DesktopSettings& settings, const DesktopSettings& service, const std::string& wav,
                              const std::string& locale) {
  auto file = write_temp_wav(wav);
  if (!file) return fail(file.error());
  // On the "local" service this text stays the result unless the offline recogniser exists and
  // returns a JSON object with ok true and a string text.
  Result<std::string> text = fail("On-device clock recognition requires macOS");
  if (settings.ai_service == "local") {
    // The desktop's offline recogniser where one is installed; else the turn cannot listen.
    if (platform::offline_recognizer_path()) {
      auto line = platform::recognize_wav_offline(*file, locale);
      if (line) {
        auto json = parse_outside_json(*line, nullptr, false);
        if (json.is_object() && json.value("ok", false) && json.contains("text") && json["text"].is_string()) {
          text = json["text"].get<std::string>();
        }
      }
    }
  } else {
    auto result = transcribe_audio_file(*file, service);
    text = result ? Result<std::string>(result->text) : Result<std::string>(fail(result.error()));
  }
  std::error_code ignored;
  // The temporary WAV is removed on every path after it was written; the error_code overload does
  // not throw.
  std::filesystem::remove(*file, ignored);
  return text;
}

Result<std::string> synthesize(const DesktopSettings& settings, const DesktopSettings& service, const std::string& locale,
                               const std::string& text) {
  if (settings.ai_service == "local") {
    // The local service uses a built-in voice whose clip is already ADPCM. Other services return
    // WAV, which is encoded to ADPCM below.
    auto clip = synthesize_poetic_clip(locale, text, "builtin:warm_female", 262144);
    if (!clip) return fail(clip.error());
    return clip->adpcm;
  }
  auto audio = synthesize_with_provider(text, service);
  if (!audio) return fail(audio.error());
  return encode_wav_to_adpcm(audio->wav);
}

// The recording's transfer from the clock and the reply's push to it.
Result<std::string> pull_recording(AppState& state, const ClockIntercomLink& link, std::uint64_t seq);
Status push_reply(AppState& state, const ClockIntercomLink& link, const std::string& clip, std::uint64_t seq);

}  // namespace

void apply_local_talk_gain(std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  // Silence (peak 0) and audio already near full scale are left alone.
  if (peak < 1 || peak > 15999) return;
  // The gain is capped at 12. For a peak of 2000 it is 8, giving 16000; for a peak of 1000 it is
  // 12, not 16, giving 12000.
  const int gain = std::min(16000 / peak, 12);
  for (std::int16_t& s : samples) s = static_cast<std::int16_t>(s * gain);  // peak * gain stays below 32768
}

bool local_talk_turn_still_current(AppState& state, const std::string& clock_key, const ClockIntercomLink& link,
                                   std::uint64_t seq) {
  auto snapshot = state.glint_state.read();
  if (!snapshot) return false;
  // A disconnected clock or a new sequence ends the turn's claim.
  if (!snapshot->connected || snapshot->local_talk_seq != seq) return false;
  if (link.usb_port) {
    if (snapshot->usb_port != *link.usb_port) return false;
    // Accepts the MAC as key, or the USB-port key used by serve_local_talk_turn when the MAC is
    // empty.
    return snapshot->device_mac == clock_key || (snapshot->device_mac.empty() && clock_key == *link.usb_port);
  }
  if (!link.lan) return false;
  // A LAN turn also needs the clock still on the "lan" transport at the same Wi-Fi address as the
  // link.
  return snapshot->device_mac == clock_key && snapshot->local_talk_turn_transport == "lan" &&
         link.lan->base_url == "http://" + snapshot->wifi_ip;
}

void remember_local_talk_exchange(AppState& state, const std::string& memory_key, const std::string& user_text,
                                  const std::string& assistant_text) {
  state.local_talk.memory.write([&](LocalTalkMemory& memory) {
    // A new key drops the old history. Otherwise the oldest pair goes once four are kept, so a
    // fifth exchange leaves pairs two to five.
    if (memory.key != memory_key) {
      memory.pairs.clear();
      memory.key = memory_key;
    } else if (memory.pairs.size() >= 4) {
      memory.pairs.erase(memory.pairs.begin());
    }
    memory.pairs.emplace_back(user_text, assistant_text);
  });
}

Status run_local_talk_turn(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                           const ClockIntercomLink& link, std::uint64_t seq) {
  // Uses the default endpoints.
  return run_local_talk_turn_at(state, settings, clock_key, link, seq, LocalTalkEndpoints{});
}

namespace {

Status run_turn_unguarded(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                          const ClockIntercomLink& link, std::uint64_t seq, const LocalTalkEndpoints& endpoints) {
  const auto start = Clock::now();
  // The character is read once, so prompt, memory key and chat all use the same one even if it
  // changes during the turn.
  const CharacterProfile character = character_for_agent(character_store_snapshot(state), std::nullopt);

  auto recording = pull_recording(state, link, seq);
  if (!recording) return fail(recording.error());
  const auto pull_end = Clock::now();

  std::vector<std::int16_t> samples = samples_of(*recording);
  apply_local_talk_gain(samples);

  const std::string system_prompt = fmt::format("You are {}. Reply briefly in the user's language. {} {}",
                                                character.nickname, character.system_prompt,
                                                persona_tone_instruction(character.id));
  const std::string memory_key = clock_key + "/" + character.id + "/" + settings.ai_service;
  const std::string via = link.usb_port ? "usb" : "lan";

  if (settings.ai_service == "openai") {
    const Pairs history = history_for(state, memory_key);
    // One deadline covers both the connection and the whole realtime session.
    const auto deadline = Clock::now() + endpoints.realtime_budget;
    auto key = load_intercom_openai_key();
    if (!key) return fail(key.error());
    auto connection = connect_realtime_intercom(*key, endpoints.realtime_url, deadline);
    if (!connection) return fail(connection.error());
    auto reply = run_realtime_intercom_session(std::move(*connection), samples, system_prompt, history, deadline);
    if (!reply) return fail(reply.error());
    const auto exchange_end = Clock::now();
    // Checked after the slow exchange, so a clock that moved on gets no stale clip.
    if (!local_talk_turn_still_current(state, clock_key, link, seq)) return fail("The clock ended this turn");
    if (auto pushed = push_reply(state, link, reply->clip, seq); !pushed) return fail(pushed.error());
    // The realtime path stores the transcripts the session returned.
    remember_local_talk_exchange(state, memory_key, reply->user_transcript, reply->assistant_transcript);
    log_voice_timing(VoiceTimingContext{start, ++g_turn_timing_seq, 0}, "intercom_realtime",
                     fmt::format("pull_ms={} cloud_ms={} push_ms={}", ms_between(start, pull_end),
                                 ms_between(pull_end, exchange_end), ms_between(exchange_end, Clock::now())));
    return {};
  }

  auto service = settings_for_ai_service(settings);
  if (!service) return fail(service.error());
  // The samples are wrapped as a 16000 Hz WAV for recognition.
  const std::string wav = build_wav(16000, samples);
  const std::string locale = normalize_asr_locale(settings.asr_locale);

  auto transcript = recognize(settings, *service, wav, locale);
  if (!transcript) return fail(transcript.error());
  const auto asr_end = Clock::now();

  const Pairs history = history_for(state, memory_key);
  std::string user_text = *transcript;
  // With history, the chat receives a compact JSON array of alternating user and assistant
  // messages ending with this transcript; without history, it receives the plain transcript.
  if (!history.empty()) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& [user, assistant] : history) {
      messages.push_back({{"content", user}, {"role", "user"}});
      messages.push_back({{"content", assistant}, {"role", "assistant"}});
    }
    messages.push_back({{"content", *transcript}, {"role", "user"}});
    user_text = json_record::dump_compact(messages);
  }
  auto chat = chat_with_ai_service_at(endpoints.chat, settings, character, locale, system_prompt, user_text);
  if (!chat) return fail(chat.error());
  // The reply is cut to speakable text of at most 180 characters, and that shortened text is what
  // gets synthesised and remembered.
  const std::string spoken = make_speakable_text(chat->text, 180);
  const auto chat_end = Clock::now();

  auto clip = synthesize(settings, *service, locale, spoken);
  if (!clip) return fail(clip.error());
  const auto tts_end = Clock::now();

  // As on the realtime path, the clock must still be on this turn before the clip is pushed.
  if (!local_talk_turn_still_current(state, clock_key, link, seq)) return fail("The clock ended this turn");
  if (auto pushed = push_reply(state, link, *clip, seq); !pushed) return fail(pushed.error());
  log_voice_timing(VoiceTimingContext{start, ++g_turn_timing_seq, 0}, "intercom",
                   fmt::format("service={} link={} pull_ms={} asr_ms={} chat_ms={} tts_ms={} push_ms={}",
                               settings.ai_service, via, ms_between(start, pull_end), ms_between(pull_end, asr_end),
                               ms_between(asr_end, chat_end), ms_between(chat_end, tts_end),
                               ms_between(tts_end, Clock::now())));
  remember_local_talk_exchange(state, memory_key, *transcript, spoken);
  return {};
}

}  // namespace

// Whatever throws inside the turn (a temporary folder that is gone, a full disk) fails the turn, so
// that the waiting clock is still told it ended.
Status run_local_talk_turn_at(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                              const ClockIntercomLink& link, std::uint64_t seq, const LocalTalkEndpoints& endpoints) {
  try {
    return run_turn_unguarded(state, settings, clock_key, link, seq, endpoints);
  } catch (const std::exception& e) {
    return fail(std::string("Local talk turn failed: ") + e.what());
  } catch (...) {
    return fail("Local talk turn failed");
  }
}

void run_local_talk_task(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                         const ClockIntercomLink& link, std::uint64_t seq) {
  auto turn = run_local_talk_turn(state, settings, clock_key, link, seq);
  // A successful turn has already pushed its reply; only failures tell the clock the turn ended.
  if (turn) return;
  // A clock that has moved to another turn or link is not sent a finish for this one.
  if (!local_talk_turn_still_current(state, clock_key, link, seq)) return;
  nlohmann::json finish = {{"action", "local_talk_finish"}, {"ok", false}, {"seq", seq}};
  (void)send_clock_intercom_command(finish, link, state);
}

void start_local_talk_turn(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                           const ClockIntercomLink& link, std::uint64_t seq) {
  // The shared pointer keeps the state alive while the task runs. Settings, key and link are
  // captured by value, so the tick's copies may go away.
  auto shared = state.shared_from_this();
  spawn_task(state, [shared, settings, clock_key, link, seq] { run_local_talk_task(*shared, settings, clock_key, link, seq); });
}

namespace {

Result<std::string> pull_recording(AppState& state, const ClockIntercomLink& link, std::uint64_t seq) {
  if (link.usb_port) {
    // USB needs a non-blank port and a non-zero sequence.
    if (trim(*link.usb_port).empty() || seq == 0) return fail("Local talk requires a USB port and recording sequence");
    return usb_pull_local_talk_recording(state.link, *link.usb_port, seq);
  }
  if (seq == 0) return fail("Local talk requires a recording sequence");
  if (!link.lan) return fail("Local talk requires a recording sequence");
  auto session = open_clock_lan_target_session(state.link, *link.lan);
  if (!session) return fail(session.error());
  auto client = clock_lan_client(state.link);
  if (!client) return fail(client.error());
  // The whole LAN transfer gets 30 s, however many chunks it takes.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string recording;
  std::optional<std::uint64_t> total;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("LAN local talk recording transfer timed out");
    // Each exchange gets only what is left of the loop's time; one that ends past it fails too.
    HttpClientConfig bounded = *client;
    bounded.total_timeout = std::min(bounded.total_timeout, left);
    bounded.connect_timeout = std::min(bounded.connect_timeout, left);
    // Asks for up to 960 bytes starting at the bytes received so far, so each reply continues
    // where the last one ended.
    nlohmann::json pull = {{"action", "local_talk_pull"}, {"max_bytes", 960}, {"offset", recording.size()}, {"seq", seq}};
    auto reply = clock_lan_exchange(*session, bounded, pull);
    if (Clock::now() >= deadline) return fail("LAN local talk recording transfer timed out");
    if (!reply) return fail(reply.error());
    // Appends the chunk to `recording`, keeps the announced `total`, and yields true on the last
    // chunk.
    auto last = parse_local_talk_chunk(*reply, seq, total, recording);
    if (!last) return fail(last.error());
    if (*last) return recording;
  }
}

Status push_reply(AppState& state, const ClockIntercomLink& link, const std::string& clip, std::uint64_t seq) {
  kh::LocalTalkLink target;
  // When a link has both a USB port and a LAN target, the reply goes over USB.
  if (link.usb_port) target = LocalTalkUsb{*link.usb_port};
  else if (link.lan) target = *link.lan;
  else return fail("Local talk requires a USB port and recording sequence");
  return push_local_talk_reply(state.link, target, seq, clip);
}

}  // namespace

}  // namespace kh
