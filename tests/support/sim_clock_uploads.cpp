/*
 * Records what a simulated clock receives on its device side and scripts how it answers. The
 * constructor registers USB command, serial and HTTP handlers on the `SimClock` for the four
 * upload kinds, the power actions, the audio test and the recorded voice clip. Each handler holds
 * only a weak pointer to the shared state, so once the owner is gone it answers with a refusal, an
 * empty reply or 503. Every handler and accessor takes the one mutex, so tests read copies while
 * transfers continue. USB transfers go begin, then chunks at contiguous offsets, then commit; only
 * a committed transfer appears in `uploads()`.
 */
#include "support/sim_clock_uploads.h"

#include <algorithm>
#include <mutex>

#include "link/base64.h"
#include "support/served_json.h"

namespace kh::test {

namespace {

using J = nlohmann::json;

// These names become the MCP actions "<kind>_begin", "<kind>_chunk" and "<kind>_commit" that the
// constructor registers.
constexpr const char* kKinds[] = {"card", "avatar", "sig_sound", "custom_voice"};

}  // namespace

// Owned by `SimClockDevices` and reached from handlers through weak pointers; `sim` is only
// dereferenced in `restart`.
struct SimClockDevices::Shared {
  SimClock* sim = nullptr;
  mutable std::mutex mutex;
  SimDeviceOptions options;
  std::vector<SimUpload> uploads;
  // Only one USB transfer is open at a time, whatever its kind: a new begin replaces the open one,
  // and its bytes are lost.
  std::optional<SimUpload> open;  // the USB transfer between its begin and commit
  std::vector<std::string> power;
  std::vector<J> audio_tests;
  std::size_t clears = 0;

  // Records the action under the lock, then releases it before `power_cycle`, so that call never
  // runs with this object's mutex held.
  void restart(const std::string& what) {
    int down = 0;
    {
      std::lock_guard lock(mutex);
      power.push_back(what);
      down = options.restart_down_ms;
    }
    // Later frames and requests go unanswered; this one is still answered.
    sim->power_cycle(0, down);
  }

  // The scripted refusal of a transfer step, which drops the transfer. Call with `mutex` held.
  std::optional<J> refusal(const std::string& action) {
    auto it = options.refused_steps.find(action);
    if (it == options.refused_steps.end()) return std::nullopt;
    open.reset();
    return it->second;
  }

  // Serves one slice of the clip. Example: a 1000-byte clip, `stall_after` 300, requests of 480:
  // offset 0 gets bytes 0–299; offset 300 gets end = min(780, max(300, 300)) = 300, so empty data
  // and "eof" false, forever.
  J voice_chunk(const J& command) {
    std::lock_guard lock(mutex);
    // A pull starts at offset 0; every later request of it asks further on.
    const bool later = command.value("offset", std::size_t(0)) > 0;
    // A request at offset 0 never gets the `later_pull_*` variants, even when it repeats.
    if (later && options.later_pull_reply) return *options.later_pull_reply;
    const std::string& clip = options.voice_clip;
    const std::size_t offset = options.ignore_pull_offset ? 0 : command.value("offset", std::size_t(0));
    const std::size_t max = command.value("max_bytes", std::size_t(480));
    // An offset past the clip's end leaves `end` below `offset`, so the data is empty and "eof" is
    // true.
    std::size_t end = std::min(clip.size(), offset + max);
    if (options.stall_after) end = std::min(end, std::max(offset, *options.stall_after));
    const std::string data = offset < end ? clip.substr(offset, end - offset) : std::string();
    std::size_t total = options.declared_total.value_or(clip.size());
    if (later && options.later_pull_total) total = *options.later_pull_total;
    J reply = {{"ok", true}, {"total_bytes", total}, {"data", base64_encode(data)}, {"eof", end >= clip.size()}};
    if (later && options.later_pull_drops_total) reply.erase("total_bytes");
    return reply;
  }
};

// Handlers capture `weak`, not `shared_`, so registering them does not keep the state alive.
SimClockDevices::SimClockDevices(SimClock& sim, SimDeviceOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->sim = &sim;
  shared_->options = std::move(options);
  std::weak_ptr<Shared> weak = shared_;

  for (const std::string kind : kKinds) {
    sim.on_mcp(kind + "_begin", [weak, kind](const J& command) -> J {
      auto s = weak.lock();
      if (!s) return {{"ok", false}};
      std::lock_guard lock(s->mutex);
      if (auto refused = s->refusal(kind + "_begin")) return *refused;
      // The begin command is kept as `begin`; chunks must then start at offset 0.
      s->open = SimUpload{kind, "usb", command, J(), {}, {}, {}};
      return {{"ok", true}};
    });
    sim.on_mcp(kind + "_chunk", [weak, kind](const J& command) -> J {
      auto s = weak.lock();
      if (!s) return {{"ok", false}};
      std::lock_guard lock(s->mutex);
      if (auto refused = s->refusal(kind + "_chunk")) return *refused;
      if (!s->open) return {{"ok", false}, {"error", "no_transfer"}};
      const std::size_t offset = command.value("offset", std::size_t(0));
      auto bytes = base64_decode(command.value("data", ""));
      // Chunks must arrive in order with no gap or overlap: the offset has to equal the byte count
      // received so far. A refused chunk leaves the transfer open.
      if (!bytes || offset != s->open->bytes.size()) return {{"ok", false}, {"error", "bad_chunk"}};
      s->open->chunk_offsets.push_back(offset);
      s->open->bytes += *bytes;
      return {{"ok", true}, {"received", s->open->bytes.size()}};
    });
    sim.on_mcp(kind + "_commit", [weak, kind](const J& command) -> J {
      auto s = weak.lock();
      if (!s) return {{"ok", false}};
      std::lock_guard lock(s->mutex);
      if (auto refused = s->refusal(kind + "_commit")) return *refused;
      if (!s->open) return {{"ok", false}, {"error", "no_transfer"}};
      s->open->commit = command;
      // The transfer becomes visible in `uploads()` only here; a transfer refused or replaced
      // earlier is never recorded.
      s->uploads.push_back(std::move(*s->open));
      s->open.reset();
      return {{"ok", true}, {"bytes", s->uploads.back().bytes.size()}};
    });
  }
  // The one-shot serial form exists only for the two sound kinds. With `one_shot_uploads` off, the
  // reply is an error line in the style of an older clock.
  for (const std::string kind : {std::string("sig_sound"), std::string("custom_voice")}) {
    sim.on_serial("MCP:" + kind + "_upload", [weak, kind](const SimSerialRequest& request) -> SimReply {
      auto s = weak.lock();
      if (!s || !request.command) return {sim_hil_err("invalid_b64_mcp")};
      std::lock_guard lock(s->mutex);
      if (!s->options.one_shot_uploads) return {sim_hil_err("Unknown action: " + kind + "_upload")};
      auto bytes = base64_decode(request.command->value("data", ""));
      // The whole clip counts as one chunk at offset 0; data that fails to decode is recorded as
      // empty bytes, not refused.
      s->uploads.push_back(SimUpload{kind, "usb-one-shot", *request.command, J(), {0}, bytes.value_or(""), {}});
      return {sim_ack(request.action, J{{"ok", true}}.dump())};
    });
  }
  const std::pair<const char*, const char*> lan_uploads[] = {{"/api/v1/agent/rich-card", "card"},
                                                             {"/api/v1/agent/custom-avatar", "avatar"},
                                                             {"/api/v1/device/signature-sound", "sig_sound"},
                                                             {"/api/v1/device/custom-voice", "custom_voice"}};
  for (const auto& [path, kind] : lan_uploads) {
    // The upload is built before the lock is taken; only the push into `uploads` needs it.
    sim.on_http("POST", path, [weak, kind = std::string(kind)](const ServedRequest& request) {
      auto s = weak.lock();
      if (!s) return ServedResponse{503, "text/plain", "gone"};
      SimUpload upload{kind, "http", J(), J(), {}, request.body, {}};
      // Header names that start with "x-", taken in `header_names` order. The lowercase test means
      // a header arriving with another case is skipped.
      for (const auto& name : request.header_names)
        if (name.rfind("x-", 0) == 0) upload.headers.emplace_back(name, request.headers.at(name));
      std::lock_guard lock(s->mutex);
      s->uploads.push_back(std::move(upload));
      return json_reply(200, {{"ok", true}, {"bytes", request.body.size()}});
    });
  }

  // Power: the raw restart frames, the power-off command and the three LAN paths.
  for (const std::string frame : {std::string("REBOOT"), std::string("REBOOT_DL")}) {
    // Both restart frames are acknowledged with "ok"; when the state is gone, the empty reply
    // leaves the frame unanswered.
    sim.on_serial(frame, [weak, frame](const SimSerialRequest&) -> SimReply {
      auto s = weak.lock();
      if (!s) return {};
      s->restart(frame);
      return {sim_ack(frame, "ok")};
    });
  }
  sim.on_mcp("poweroff", [weak](const J&) -> J {
    // Power-off is answered `ok` even after the state is gone; only the recording and the restart
    // need it.
    if (auto s = weak.lock()) s->restart("poweroff");
    return {{"ok", true}};
  });
  for (const char* path : {"/api/reboot", "/api/system/usb-download", "/api/system/poweroff"}) {
    sim.on_http("POST", path, [weak, path = std::string(path)](const ServedRequest&) {
      if (auto s = weak.lock()) s->restart(path);
      return json_reply(200, {{"ok", true}});
    });
  }

  // The audio test; chimes need nothing beyond the default MCP answer.
  sim.on_mcp("audio_test", [weak](const J& command) -> J {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->audio_tests.push_back(command);
    }
    return {{"ok", true}, {"mode", command.value("mode", "")}};
  });
  sim.on_http("POST", "/api/v1/device/audio-test", [weak](const ServedRequest& request) {
    // Parsing without exceptions means a malformed body becomes a discarded value, which is still
    // recorded and answered with an empty mode.
    J body = J::parse(request.body, nullptr, false);
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->audio_tests.push_back(body);
    }
    return json_reply(200, {{"ok", true}, {"mode", body.is_object() ? body.value("mode", "") : ""}});
  });

  // The recorded voice clip.
  sim.on_mcp("voice_pull", [weak](const J& command) -> J {
    auto s = weak.lock();
    return s ? s->voice_chunk(command) : J{{"ok", false}};
  });
  // One lambda for both the MCP and the LAN clear, so both empty the clip and bump the same
  // counter. A later `set_options` or `set_voice_clip` brings a clip back.
  auto clear = [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->options.voice_clip.clear();
      ++s->clears;
    }
  };
  sim.on_mcp("voice_clear", [clear](const J&) -> J {
    clear();
    return {{"ok", true}};
  });
  sim.on_http("POST", "/api/v1/agent/voice/clear", [clear](const ServedRequest&) {
    clear();
    return json_reply(200, {{"ok", true}});
  });
  for (const char* path : {"/api/v1/agent/voice/clip.wav", "/api/v1/voice/clip.wav"}) {
    // The same handler serves both paths; `first` marks the path that `first_clip_path` can hide
    // with a 404.
    sim.on_http("GET", path, [weak, first = std::string(path) == "/api/v1/agent/voice/clip.wav"](const ServedRequest&) {
      auto s = weak.lock();
      if (!s) return ServedResponse{503, "text/plain", "gone"};
      std::lock_guard lock(s->mutex);
      if (first && !s->options.first_clip_path) return ServedResponse{404, "text/plain", "not found"};
      if (s->options.voice_clip.empty()) return ServedResponse{404, "text/plain", "no clip"};
      return ServedResponse{200, "audio/wav", s->options.voice_clip};
    });
  }
}

// Replaces every option, including the voice clip, but keeps the recorded uploads, power actions,
// audio tests and clear count.
void SimClockDevices::set_options(SimDeviceOptions options) {
  std::lock_guard lock(shared_->mutex);
  shared_->options = std::move(options);
}

void SimClockDevices::set_voice_clip(std::string clip) {
  std::lock_guard lock(shared_->mutex);
  shared_->options.voice_clip = std::move(clip);
}

// Returns a copy taken under the lock, so callers can read it while handlers keep appending.
std::vector<SimUpload> SimClockDevices::uploads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->uploads;
}

std::vector<std::string> SimClockDevices::power_actions() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->power;
}

std::vector<nlohmann::json> SimClockDevices::audio_tests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->audio_tests;
}

std::size_t SimClockDevices::voice_clears() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->clears;
}

}  // namespace kh::test
