/*
 * Keeps the simulated clock's local-talk state behind one mutex, in a shared block that the
 * clock's command handlers and a LAN channel's responder reach through weak pointers, so a handler
 * that outlives this object answers {"ok":false} instead of touching freed state. Each change,
 * whether a hub command or a test calling start_recording or show_role, republishes the members
 * into the clock model under the same lock, so a report never shows a half-applied command.
 */
#include "support/sim_clock_local_talk.h"

#include <cmath>
#include <mutex>

#include "audio/toolkit.h"

namespace kh::test {

using Json = nlohmann::json;

struct SimClockLocalTalk::Shared {
  SimClockModel model;  // handles on state the clock's handlers share
  SimClockVoice voice;
  mutable std::mutex mutex;
  SimLocalTalkState state;
  std::uint64_t recordings = 0;

  Shared(const SimClockModel& m, const SimClockVoice& v) : model(m), voice(v) {}

  Json members_locked() const {
    Json out = Json::object();
    // Once any recording has started the member stays, so after a finish clears the sequence the
    // report shows 0 rather than dropping it.
    if (state.seq != 0 || recordings != 0) out["local_talk_seq"] = state.seq;
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"local_talk_host_state", &state.host_state},
                                     {"local_talk_role", &state.role},
                                     {"role_display_name", &state.display_name},
                                     {"local_talk_transport", &state.transport}}) {
      // Empty strings are left out, so a clock never told a role reports no role member at all.
      if (!value->empty()) out[key] = *value;
    }
    return out;
  }
  static std::string text(const Json& command, const char* key) {
    auto it = command.find(key);
    return it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  // The clock's answer to a local-talk command, over either link; nothing for other commands.
  std::optional<Json> command(const Json& request) {
    // A non-object request, or one without a string "action", gives an empty action that reaches
    // the last branch and gets no answer.
    const std::string action = request.is_object() ? text(request, "action") : std::string();
    std::lock_guard lock(mutex);
    if (action == "local_talk_host") {
      state.host_state = text(request, "state");
      // A host command without a transport keeps the one reported before.
      if (auto transport = text(request, "transport"); !transport.empty()) state.transport = transport;
    } else if (action == "local_talk_role") {
      state.role = text(request, "role");
      // Both fields are replaced together, so a role command without "display_name" clears the
      // name.
      state.display_name = text(request, "display_name");
    } else if (action == "local_talk_finish") {
      // Every finish is kept, even one whose seq does not match the waiting recording; a missing
      // seq reads as 0.
      state.finishes.push_back(request);
      // The clock stops waiting for the turn it was told about.
      if (request.value("seq", std::uint64_t{0}) == state.seq) state.seq = 0;
    } else {
      return std::nullopt;
    }
    publish();
    return Json{{"ok", true}};
  }
  // Called with the lock held: what the clock reports follows at once.
  void publish() {
    Json members = members_locked();
    // The members are merged into the status's extra members rather than replacing them, so
    // members set elsewhere stay.
    model.update([&](SimClockStatus& s) { s.extra_members.update(members); });
  }
};

SimClockLocalTalk::SimClockLocalTalk(SimClock& clock, SimClockModel& model, SimClockVoice& voice)
    : shared_(std::make_shared<Shared>(model, voice)) {
  std::weak_ptr<Shared> weak = shared_;
  for (const char* action : {"local_talk_host", "local_talk_role", "local_talk_finish"}) {
    clock.on_mcp(action, [weak](const Json& command) -> Json {
      auto shared = weak.lock();
      if (!shared) return {{"ok", false}};
      return shared->command(command).value_or(Json{{"ok", false}});
    });
  }
  // publish needs the lock held, so it is taken here to report the starting state.
  std::lock_guard lock(shared_->mutex);
  shared_->publish();
}

std::optional<Json> SimClockLocalTalk::lan_command(const Json& command) { return shared_->command(command); }

void SimClockLocalTalk::serve_channel(SimClockLanChannel& channel) {
  std::weak_ptr<Shared> weak = shared_;
  channel.set_responder([weak](const Json& command) {
    auto shared = weak.lock();
    if (!shared) return Json{{"ok", false}};
    // Local-talk actions are tried first, then the voice's LAN commands, then an echo
    // acknowledgement for anything else.
    if (auto talk = shared->command(command)) return *talk;
    return shared->voice.lan_command(command).value_or(Json{{"ok", true}, {"echo", command}});
  });
}

std::uint64_t SimClockLocalTalk::start_recording(const std::string& adpcm) {
  std::lock_guard lock(shared_->mutex);
  // Numbers start at 1 and rise with each recording, so 0 stays free to mean no recording is
  // waiting.
  std::uint64_t seq = ++shared_->recordings;
  // A fresh options object goes to the voice, so any other options set on it before fall back to
  // their defaults.
  SimVoiceOptions options;
  options.recording = adpcm;
  options.recording_seq = seq;
  shared_->voice.set_options(options);
  shared_->state.seq = seq;
  shared_->publish();
  return seq;
}

void SimClockLocalTalk::show_role(const std::string& role) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.role = role;
  shared_->publish();
}

SimLocalTalkState SimClockLocalTalk::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

Json SimClockLocalTalk::members() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->members_locked();
}

std::string sim_local_talk_tone() {
  std::vector<std::int16_t> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return encode_ima_adpcm(samples);
}

}  // namespace kh::test
