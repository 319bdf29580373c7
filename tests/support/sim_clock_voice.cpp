/*
 * Simulates the clock's speaker and its local-talk recording for tests. Clips arrive as begin,
 * chunk and play commands over the USB serial line or the encrypted LAN channel (through
 * `lan_command`), or whole in one HTTP post. All three paths meet in `Shared`, whose `open` map
 * tracks one staged clip per transport. Checks and faults run under one mutex. The `when_staged`
 * hook and the play sink run only after the mutex is released, so they may call back into this
 * object. `fault_from_clip` counts every clip recorded, on any transport, so a fault can be aimed
 * at the Nth clip.
 */
#include "support/sim_clock_voice.h"

#include <algorithm>
#include <mutex>

#include "link/base64.h"
#include "state/app_state.h"
#include "support/served_json.h"

namespace kh::test {

namespace {

using J = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Upper bound for a clip, checked against the declared "total_bytes" of a begin and against the
// size of an HTTP body.
constexpr std::size_t kClipBufferBytes = 262144;

// Only an unsigned JSON number counts. A negative or string "seq" gives `nullopt`, which matches a
// clip begun with no "seq" at all.
std::optional<std::uint64_t> seq_of(const J& command) {
  auto it = command.find("seq");
  if (it == command.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

J refusal(const char* error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

struct SimClockVoice::Shared {
  mutable std::mutex mutex;
  SimVoiceOptions options;
  std::vector<SimVoiceClip> clips;
  // Keyed by transport, so USB and LAN clips can be staged at once. A second begin on the same
  // transport points the entry at the new clip and leaves the old one unplayed.
  std::map<std::string, std::size_t> open;  // via -> the clip being staged
  std::vector<J> pulls;
  std::function<void(const SimVoiceClip&)> play_sink;

  // Whether the configured fault hits the clip with this index.
  bool faulty(SimVoiceFault fault, std::size_t clip) const {
    // `SimVoiceFault::none` never matches, so passing `none` as the fault to check disables that
    // check.
    return fault != SimVoiceFault::none && options.fault == fault && clip >= options.fault_from_clip;
  }
  // The index the serial faults are judged against: the clip already open on `via`, or the index
  // the next begin would get.
  std::size_t next_index(const std::string& via) const {
    auto it = open.find(via);
    return it == open.end() ? clips.size() : it->second;
  }

  J begin(const std::string& via, const J& command) {
    std::lock_guard lock(mutex);
    if (faulty(SimVoiceFault::refuse_begin, clips.size())) return refusal("busy");
    auto total = command.find("total_bytes");
    // A begin must declare an unsigned total of at most 262144 bytes and a sample rate of exactly
    // 16000; anything else is refused before a clip is recorded.
    if (total == command.end() || !total->is_number_unsigned() || total->get<std::uint64_t>() > kClipBufferBytes ||
        command.value("sample_rate", 0) != 16000)
      return refusal("bad_begin");
    SimVoiceClip clip;
    clip.via = via;
    clip.begin = command;
    clip.seq = seq_of(command);
    clip.begun_at = Clock::now();
    open[via] = clips.size();
    clips.push_back(std::move(clip));
    return {{"ok", true}, {"total_bytes", total->get<std::uint64_t>()}};
  }

  // `chunk_locked` only hands back the `when_staged` hook. Running it here, after the lock is
  // released, lets the hook call `set_options` or other locking methods without deadlocking, and
  // still before the chunk is acknowledged.
  J chunk(const std::string& via, const J& command, std::size_t slice_limit) {
    std::function<void()> staged;
    J reply = chunk_locked(via, command, slice_limit, staged);
    if (staged) staged();
    return reply;
  }

  J chunk_locked(const std::string& via, const J& command, std::size_t slice_limit, std::function<void()>& staged) {
    std::lock_guard lock(mutex);
    auto it = open.find(via);
    if (it == open.end()) return refusal("no_transfer");
    SimVoiceClip& clip = clips[it->second];
    if (faulty(SimVoiceFault::refuse_chunk, it->second)) return refusal("buffer_full");
    const std::uint64_t total = clip.begin["total_bytes"].get<std::uint64_t>();
    const auto offset = command.find("offset");
    auto data = base64_decode(command.value("data", std::string()));
    if (offset == command.end() || !offset->is_number_unsigned() || !data) return refusal("bad_chunk");
    // Each chunk must be a full slice, or the exact remainder for the last one. Example: a total
    // of 1500 with a slice of 600 must arrive as 600, 600, then min(600, 300) = 300. A total of 0
    // expects 0 bytes, which the empty-data test refuses.
    const std::size_t expected = std::min<std::uint64_t>(slice_limit, total - clip.bytes.size());
    if (offset->get<std::uint64_t>() != clip.bytes.size() || data->size() != expected || data->empty() ||
        seq_of(command) != clip.seq)
      return refusal("bad_chunk");
    const std::size_t at = clip.bytes.size();
    clip.chunk_offsets.push_back(at);
    clip.chunk_sizes.push_back(data->size());
    clip.bytes += *data;
    // Set only on the chunk that completes the clip, so the hook runs once per clip.
    if (clip.bytes.size() == total) staged = options.when_staged;
    // The acknowledgement echoes where this chunk started, not the new byte count. Under
    // `wrong_offset` it is one byte off.
    const std::size_t acknowledged = faulty(SimVoiceFault::wrong_offset, it->second) ? at + 1 : at;
    return {{"ok", true}, {"offset", acknowledged}, {"bytes", data->size()}};
  }

  J play(const std::string& via, const J& command) {
    std::function<void(const SimVoiceClip&)> sink;
    SimVoiceClip started;
    {
      std::lock_guard lock(mutex);
      auto it = open.find(via);
      if (it == open.end()) return refusal("no_transfer");
      SimVoiceClip& clip = clips[it->second];
      if (faulty(SimVoiceFault::refuse_play, it->second)) return refusal("not_ready");
      // Play needs every declared byte and the same "seq" as the begin; a refused play leaves the
      // clip open for more attempts.
      if (clip.bytes.size() != clip.begin["total_bytes"].get<std::uint64_t>() || seq_of(command) != clip.seq)
        return refusal("incomplete");
      if (auto partner = command.find("partner_clip_seq"); partner != command.end())
        clip.partner_clip_seq = partner->dump();
      clip.play = command;
      clip.played = true;
      clip.played_at = Clock::now();
      // Closing the transfer means later chunks or plays on this transport answer "no_transfer"
      // until a new begin.
      open.erase(it);
      // A copy is made under the lock so the sink gets a stable clip while other handlers keep
      // changing `clips`.
      started = clip;
      sink = play_sink;
    }
    if (sink) sink(started);
    return {{"ok", true}, {"playing", true}, {"bytes", started.bytes.size()}};
  }

  // Whether the USB clip about to play keeps its acknowledgement to itself.
  bool silent_play_now() {
    std::lock_guard lock(mutex);
    auto it = open.find("usb");
    return it != open.end() && faulty(SimVoiceFault::silent_play, it->second);
  }

  // Serial answers: the fault's raw forms first, then the command's JSON in an acknowledgement.
  SimReply serial(const SimSerialRequest& request, SimVoiceFault error_line, SimVoiceFault silence,
                  const std::function<J(const J&)>& handle) {
    if (!request.command) return {sim_hil_err("invalid_b64_mcp")};
    {
      std::lock_guard lock(mutex);
      const std::size_t clip = next_index("usb");
      // The faults are judged here, but `handle` runs only after this block: `begin`, `chunk` and
      // `play` take the same non-recursive mutex themselves.
      if (faulty(error_line, clip)) return {sim_hil_err(options.error_line)};
      // An empty reply list means the clock sends nothing back.
      if (faulty(silence, clip)) return {};
    }
    return {sim_ack(request.action, handle(*request.command).dump())};
  }

  // Records every pull, even those refused or left silent. Example: a 2000-byte recording with the
  // default 960-byte max gives offset 960 → end 1920, "eof" false; offset 1920 → end 2000, "eof"
  // true.
  std::optional<J> pull(const J& command, int& delay_ms) {
    std::lock_guard lock(mutex);
    pulls.push_back(command);
    delay_ms = options.pull_delay_ms;
    switch (options.pull_fault) {
      // `nullopt` means no answer. The serial handler sends nothing; the LAN path turns it into a
      // timeout error.
      case SimPullFault::silent: return std::nullopt;
      case SimPullFault::refuse: return refusal("busy");
      case SimPullFault::refuse_without_reason: return J{{"ok", false}};
      default: break;
    }
    const std::string& recording = options.recording;
    const std::size_t offset = command.value("offset", std::size_t(0));
    const std::size_t max = command.value("max_bytes", std::size_t(960));
    const std::size_t end = std::min(recording.size(), offset + max);
    std::uint64_t seq = options.recording_seq;
    std::uint64_t total = recording.size();
    // `wrong_seq` and `odd_total` change only the announced numbers; the data stays correct.
    if (options.pull_fault == SimPullFault::wrong_seq) seq += 1;
    if (options.pull_fault == SimPullFault::odd_total) total += 1;
    return J{{"ok", true},
             {"seq", seq},
             {"total_bytes", total},
             {"offset", offset},
             {"data", base64_encode(offset < end ? recording.substr(offset, end - offset) : std::string())},
             {"eof", end >= recording.size()}};
  }
};

// Each serial handler locks the weak pointer and, when the state is gone, returns an empty reply,
// so the command goes unanswered.
SimClockVoice::SimClockVoice(SimClock& sim, SimVoiceOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  std::weak_ptr<Shared> weak = shared_;

  sim.on_serial("MCP:tts_begin", [weak](const SimSerialRequest& request) -> SimReply {
    auto s = weak.lock();
    if (!s) return {};
    return s->serial(request, SimVoiceFault::error_line_begin, SimVoiceFault::silent_begin,
                     [&](const J& c) { return s->begin("usb", c); });
  });
  sim.on_serial("MCP:tts_chunk", [weak](const SimSerialRequest& request) -> SimReply {
    auto s = weak.lock();
    if (!s) return {};
    // USB chunks carry slices of 600 bytes; the LAN channel uses 1200.
    return s->serial(request, SimVoiceFault::error_line_chunk, SimVoiceFault::silent_chunk,
                     [&](const J& c) { return s->chunk("usb", c, 600); });
  });
  sim.on_serial("MCP:tts_play", [weak](const SimSerialRequest& request) -> SimReply {
    auto s = weak.lock();
    if (!s) return {};
    if (request.command && s->silent_play_now()) {
      (void)s->play("usb", *request.command);
      // No reply, whether or not the play succeeded.
      return {};
    }
    return s->serial(request, SimVoiceFault::none, SimVoiceFault::none, [&](const J& c) { return s->play("usb", c); });
  });
  sim.on_serial("MCP:local_talk_pull", [weak](const SimSerialRequest& request) -> SimReply {
    auto s = weak.lock();
    if (!s || !request.command) return {};
    int delay = 0;
    auto reply = s->pull(*request.command, delay);
    if (!reply) return {};
    // The reply waits `pull_delay_ms` before it is sent; the LAN path ignores that delay.
    return {sim_after(delay, sim_ack(request.action, reply->dump()))};
  });

  sim.on_http("POST", "/api/v1/agent/tts-adpcm", [weak](const ServedRequest& request) {
    auto s = weak.lock();
    if (!s) return ServedResponse{503, "text/plain", "gone"};
    auto codec = request.headers.find("x-audio-codec");
    // The codec header must be exactly "ima-adpcm"; the body must be 4 to 262144 bytes. Either
    // check fails before anything is recorded.
    if (codec == request.headers.end() || codec->second != "ima-adpcm")
      return ServedResponse{415, "text/plain", "unsupported codec"};
    if (request.body.size() < 4 || request.body.size() > kClipBufferBytes)
      return ServedResponse{413, "text/plain", "clip does not fit"};
    SimVoiceClip clip;
    clip.via = "http";
    clip.bytes = request.body;
    for (const auto& name : request.header_names)
      if (name.rfind("x-", 0) == 0) clip.headers.emplace_back(name, request.headers.at(name));
    if (auto partner = request.headers.find("x-partner-clip-seq"); partner != request.headers.end())
      clip.partner_clip_seq = partner->second;
    clip.begun_at = clip.played_at = Clock::now();
    std::function<void(const SimVoiceClip&)> sink;
    {
      std::lock_guard lock(s->mutex);
      // Under `http_error` the clip is still recorded, unplayed, and the post gets `http_status`
      // instead of 200.
      clip.played = !s->faulty(SimVoiceFault::http_error, s->clips.size());
      s->clips.push_back(clip);
      if (!clip.played) return ServedResponse{s->options.http_status, "text/plain", "speaker busy"};
      sink = s->play_sink;
    }
    if (sink) sink(clip);
    return json_reply(200, {{"ok", true}, {"bytes", request.body.size()}, {"playing", true}});
  });
}

std::optional<J> SimClockVoice::lan_command(const J& command) {
  // A non-object command or an unknown action gives `nullopt`, so the channel's other responders
  // can answer it.
  const std::string action = command.is_object() ? command.value("action", std::string()) : std::string();
  if (action == "tts_begin") return shared_->begin("lan-channel", command);
  if (action == "tts_chunk") return shared_->chunk("lan-channel", command, 1200);
  if (action == "tts_play") return shared_->play("lan-channel", command);
  if (action == "local_talk_pull") {
    int delay = 0;
    auto reply = shared_->pull(command, delay);
    return reply ? *reply : J{{"ok", false}, {"error", "timeout"}};
  }
  return std::nullopt;
}

// Replaces every option, but keeps the clips, open transfers, pulls and play sink, so
// `fault_from_clip` keeps counting from the clips already recorded.
void SimClockVoice::set_options(SimVoiceOptions options) {
  std::lock_guard lock(shared_->mutex);
  shared_->options = std::move(options);
}

std::vector<SimVoiceClip> SimClockVoice::clips() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->clips;
}

std::vector<SimVoiceClip> SimClockVoice::played() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<SimVoiceClip> out;
  for (const auto& clip : shared_->clips)
    if (clip.played) out.push_back(clip);
  return out;
}

std::vector<J> SimClockVoice::pulls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pulls;
}

// Stored under the lock. `play` and the HTTP handler read it at play time, so a sink set later
// applies to later plays.
void SimClockVoice::on_play(std::function<void(const SimVoiceClip&)> sink) {
  std::lock_guard lock(shared_->mutex);
  shared_->play_sink = std::move(sink);
}

void parley_waits_for_answer(SimClockVoice& voice, const SimClock& sim, AppState& state, const std::string& mac,
                             std::uint64_t seq, const std::string& recording) {
  // Built from defaults, so any fault or delay set earlier on `voice` is cleared.
  SimVoiceOptions options;
  options.recording = recording;
  options.recording_seq = seq;
  voice.set_options(options);
  GlintState s;
  s.connected = true;
  s.via = "usb+http";
  s.usb_port = sim.pty_path();
  s.fw_variant = "parley-clock";
  s.fw_version = "1.0.7";
  s.device_mac = mac;
  s.local_talk_seq = seq;
  state.glint_state.set(s);
}

}  // namespace kh::test
