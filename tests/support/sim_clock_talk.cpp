/*
 * Plays the clock's side of a local talk turn. A test stores a recording under a sequence number,
 * and the hub pulls it in base64 pieces, then pushes a spoken reply as a begin, chunks and a play.
 * The turn ends when play, or a finish naming the waiting number, sets the number back to 0. Every
 * command received is kept in order so the test can filter it by action.
 */
#include "support/sim_clock_talk.h"

#include <mutex>

#include "link/base64.h"

namespace kh::test {

using Json = nlohmann::json;

struct SimLocalTalk::State {
  std::mutex mutex;
  // 0 means no turn waits, and every pull is refused until record sets a nonzero number.
  std::uint64_t seq = 0;
  std::string pcm;
  std::vector<SimLocalTalkReply> replies;
  std::vector<Json> commands;
};

SimLocalTalk::SimLocalTalk(SimClock& clock) : state_(std::make_shared<State>()) {
  auto state = state_;
  auto keep = [state](const Json& command) {
    std::lock_guard lock(state->mutex);
    state->commands.push_back(command);
  };
  clock.on_mcp("local_talk_pull", [state, keep](const Json& command) -> Json {
    // keep takes and releases the mutex itself, so it must run before this handler locks.
    keep(command);
    std::lock_guard lock(state->mutex);
    const std::uint64_t seq = command.value("seq", std::uint64_t(0));
    // A pull must name the waiting recording's number, so once the turn ends every pull fails.
    if (state->seq == 0 || seq != state->seq) return Json{{"ok", false}, {"error", "no_recording"}};
    const std::size_t offset = command.value("offset", std::size_t(0));
    const std::size_t max_bytes = command.value("max_bytes", std::size_t(960));
    // An offset equal to the size is accepted and returns an empty piece with eof set. 2000 bytes
    // pulled at offset 1920 with the default 960 give 80 bytes and eof true.
    if (offset > state->pcm.size()) return Json{{"ok", false}, {"error", "bad_offset"}};
    std::string piece = state->pcm.substr(offset, max_bytes);
    return Json{{"ok", true},
                {"seq", seq},
                {"offset", offset},
                {"total_bytes", state->pcm.size()},
                {"data", base64_encode(piece)},
                {"eof", offset + piece.size() >= state->pcm.size()}};
  });
  clock.on_mcp("tts_begin", [state, keep](const Json& command) -> Json {
    keep(command);
    std::lock_guard lock(state->mutex);
    // Each begin opens a new reply, and later chunks and plays go to the newest one.
    state->replies.push_back({command.value("seq", std::uint64_t(0)), {}, false});
    return Json{{"ok", true}, {"total_bytes", command.value("total_bytes", 0)}};
  });
  clock.on_mcp("tts_chunk", [state, keep](const Json& command) -> Json {
    keep(command);
    std::lock_guard lock(state->mutex);
    auto bytes = base64_decode(command.value("data", ""));
    if (!bytes || state->replies.empty()) return Json{{"ok", false}, {"error", "bad_chunk"}};
    // Chunks are appended in arrival order; their offset is only echoed back and never used to
    // place the bytes.
    state->replies.back().clip += *bytes;
    return Json{{"ok", true}, {"offset", command.value("offset", 0)}, {"bytes", bytes->size()}};
  });
  clock.on_mcp("tts_play", [state, keep](const Json& command) -> Json {
    keep(command);
    std::lock_guard lock(state->mutex);
    if (state->replies.empty()) return Json{{"ok", false}, {"error", "nothing_to_play"}};
    state->replies.back().played = true;
    state->seq = 0;  // the turn is answered
    return Json{{"ok", true}, {"playing", true}};
  });
  for (const char* action : {"local_talk_host", "local_talk_role", "local_talk_finish"}) {
    clock.on_mcp(action, [state, keep, finish = std::string(action) == "local_talk_finish"](const Json& command) {
      keep(command);
      if (finish) {
        std::lock_guard lock(state->mutex);
        // Finish clears the turn only when it names the waiting number; a stale seq leaves the
        // turn open.
        if (command.value("seq", std::uint64_t(0)) == state->seq) state->seq = 0;
      }
      return Json{{"ok", true}};
    });
  }
}

void SimLocalTalk::record(std::uint64_t seq, std::string pcm) {
  std::lock_guard lock(state_->mutex);
  state_->seq = seq;
  state_->pcm = std::move(pcm);
}

std::uint64_t SimLocalTalk::seq() const {
  std::lock_guard lock(state_->mutex);
  return state_->seq;
}

Json SimLocalTalk::status_members() const {
  std::lock_guard lock(state_->mutex);
  return Json{{"local_talk_seq", state_->seq}, {"local_talk_turn_transport", "usb"}};
}

std::vector<SimLocalTalkReply> SimLocalTalk::replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies;
}

std::vector<Json> SimLocalTalk::commands(const std::string& action) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Json> out;
  for (const auto& c : state_->commands) {
    if (c.value("action", "") == action) out.push_back(c);
  }
  return out;
}

}  // namespace kh::test
