#pragma once
// One exchange of a LAN voice session: the client's speech or typed text in; the recognised text,
// the local brain's answer and the spoken answer, sentence by sentence, out through the session's
// queue. Turns are tasks of the I/O runtime; only their blocking work (recognition, synthesis, the
// coding terminal, the OpenClaw command line) takes a place in the LAN turn lane of the blocking pool.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copilot/local_brain.h"
#include "core/settings.h"
#include "lan_realtime/lan_bridge.h"
#include "lan_realtime/lan_memory.h"

namespace kh {

class StopSignal;

// One outgoing WebSocket message of a session.
struct WsOutgoing {
  enum class Kind { text, binary, pong, close };
  Kind kind = Kind::text;
  std::string payload;
};

// A session's end of its outgoing queue: waits while the queue is full; false once the writer has
// stopped (the session is gone).
using WsSend = std::function<boost::asio::awaitable<bool>(WsOutgoing)>;

// Whether the session's peer may prompt a brain that acts on this computer (the coding terminal,
// OpenClaw): the connected clock, or a loopback peer of this user.
using ActingPeerCheck = std::function<bool()>;

struct LanTurnContext {
  std::string audio;
  // What the turn holds in the servers' memory budget (its audio until converted, then its text and
  // what the model request makes of it), given back as the turn ends. Also the way the budget drops
  // the turn's job while it waits in the lane.
  std::shared_ptr<LanMemoryCharge> charge;
  std::string text;
  std::uint32_t sample_rate = 16000;
  std::optional<std::string> locale, ui_locale, brain_target;
  LanClockBridge bridge;
  WsSend send;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> turn_counter;
  std::uint64_t number = 0;
  // Stopped when the session ends: the turn's model request in flight ends with it.
  std::shared_ptr<StopSignal> session_end;
  ActingPeerCheck acting_allowed;
  // Runs work the turn does not wait for.
  std::function<void(std::function<void()>)> detach;
  // Runs the turn's blocking work in the LAN turn lane.
  BlockingWork blocking;
};

// Text shown to a LAN peer that asked for the coding terminal without being allowed to.
inline constexpr std::string_view kTerminalRefused =
    "The coding terminal only takes prompts from this computer or the connected clock";
// The same for OpenClaw, whose agent may run tools on this computer.
inline constexpr std::string_view kOpenClawRefused =
    "OpenClaw only takes prompts from this computer or the connected clock";

boost::asio::awaitable<void> run_lan_audio_turn(LanTurnContext turn);
boost::asio::awaitable<void> run_lan_reply_turn(LanTurnContext turn);

// Cloud speech modes become the system voice and recogniser; the client's locale and interface
// language replace the settings' when given.
DesktopSettings lan_speech_settings(DesktopSettings settings, const std::optional<std::string>& locale,
                                    const std::optional<std::string>& ui_locale);

// The answer cut into the sentences that are spoken one by one.
std::vector<std::string> split_reply_sentences(std::string_view text);

// The turn's messages, compact JSON with sorted keys.
std::string lan_stt_message(std::string_view text);
std::string lan_error_message(std::string_view text);

}  // namespace kh
