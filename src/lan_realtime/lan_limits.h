#pragma once
// Everything the LAN voice server lets its peers hold: bytes, time and counts. Any peer on the
// private network can connect, so each of these is what one hostile peer (or all of them) can take.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kh {

// HTTP heads and bodies.
inline constexpr std::size_t kHeadReadChunk = 2048;
inline constexpr std::size_t kHeadBufferLimit = 32767;
inline constexpr std::uint64_t kTranscriptionBodyLimit = 4194304;

// WebSocket frames and sessions.
inline constexpr std::uint64_t kWsFrameLimit = 16777216;
inline constexpr std::size_t kWsControlPayloadLimit = 125;
inline constexpr std::size_t kWsQueueMessages = 128;
inline constexpr std::size_t kWsQueueBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kTurnAudioLimit = 12582912;
// A turn's text is what a person says or types: a "detect" text longer than this is an invalid
// message (no turn). Far above any spoken or typed turn, far below a frame.
inline constexpr std::size_t kTurnTextLimit = 16 * 1024;
// While its turn runs, a text is held several times over: the turn's own, the prompt and its trimmed
// copy, the model request's JSON (escaping may make six bytes of one) and the request as sent.
inline constexpr std::size_t kTurnTextCopies = 12;
constexpr std::size_t lan_turn_text_cost(std::size_t text_bytes) { return text_bytes * kTurnTextCopies; }
// A session's locale and interface language (a tag such as "zh-TW"); a longer one is ignored.
inline constexpr std::size_t kLocaleTextLimit = 64;
// Values in one text message (every value counts, nested ones too): a message is an object of a
// few members, and reading stops at the first value past this.
inline constexpr std::size_t kWsMessageValues = 1024;
// All sessions together: frame buffers, messages being assembled, and what turns hold (audio, text)
// until they end. Past it the owner holding the most gives up its turns still waiting in the LAN
// turn lane, then its largest session; the user's own loopback sessions come last and the connected
// clock's never end.
inline constexpr std::size_t kLanMemoryBudget = 64 * 1024 * 1024;
// A frame buffer grown past this for a large frame is given back once the frame is handled.
inline constexpr std::size_t kFrameBufferKeep = 256 * 1024;
// A session that held this much hands its freed memory back to the system when it ends, and so
// does a frame buffer of this size once its frame is handled.
inline constexpr std::size_t kLargeSessionBytes = 1024 * 1024;
// Turns of one session running at once (waiting on the model or for the LAN turn lane); a further
// one is answered like a turn with too little audio.
inline constexpr std::size_t kTurnsPerSession = 2;

// Connections held at once, per peer and in all. A peer is an address; on loopback another
// account is one peer across every loopback address (the user's own keep theirs per address).
// Past the total of sessions a peer is refused, while the connected clock and the user's own
// loopback sessions take the place of a peer's session; past the total of HTTP connections a peer
// is refused and the clock and the user's own are let in. The clock is never refused for room: past
// its own per-address limit its oldest open session ends (places held by ended sessions whose jobs
// still run do not keep it out).
inline constexpr std::size_t kSessionsPerPeer = 4;
inline constexpr std::size_t kSessionsTotal = 16;
inline constexpr std::size_t kHttpConnectionsPerPeer = 16;
inline constexpr std::size_t kHttpConnectionsTotal = 64;

// Time. Each read of a head or a body has its own timeout as well; a body may take kBodyDeadline
// plus its length at kBodyBytesPerSecond.
inline constexpr std::chrono::seconds kHeadReadTimeout{5};
inline constexpr std::chrono::seconds kBodyReadTimeout{10};
inline constexpr std::chrono::seconds kHeadDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadline{10};
inline constexpr std::uint64_t kBodyBytesPerSecond = 16 * 1024;
inline constexpr std::chrono::seconds kAnswerWriteDeadline{10};
inline constexpr std::chrono::seconds kWsWriteDeadline{10};
inline constexpr std::chrono::seconds kWsIdleTimeout{60};
// After a failed accept (descriptors run out) the loop pauses instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// The time limits a server runs with; tests shorten them to see them act.
struct LanServerTimes {
  std::chrono::milliseconds head_read{kHeadReadTimeout};
  std::chrono::milliseconds head{kHeadDeadline};
  std::chrono::milliseconds body{kBodyDeadline};
  std::chrono::milliseconds ws_write{kWsWriteDeadline};
  std::chrono::milliseconds ws_idle{kWsIdleTimeout};
};

}  // namespace kh
