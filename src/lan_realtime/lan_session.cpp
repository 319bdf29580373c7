// One WebSocket voice session of the LAN server: reads its frames into messages (each growth of a
// buffer counted in the memory budget first), answers hello and ping, gathers a recording and
// starts the turns it asks for, writes the outgoing queue, and ends a session whose peer reads
// nothing or has gone idle. Also the hand-off of a turn's blocking work to the LAN turn lane.
#include "lan_realtime/lan_server_internal.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "state/runtime.h"
#include "core/text.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_memory.h"
#include "lan_realtime/lan_message.h"
#include "lan_realtime/lan_turn.h"
#include "lan_realtime/lan_ws.h"
#include "link/base64.h"
#include "net/async_http.h"
#include "core/json_record.h"
#include "core/guarded.h"

namespace kh {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

awaitable<bool> off_the_io_thread(JobPlace place, std::function<void()> job, JobDroppers droppers) {
  for (const auto& stop : droppers.stops)
    if (stop->stopped()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  auto channel = std::make_shared<Channel>(executor, 1);
  enum : int { kWaiting, kRunning, kDropped };
  auto state = std::make_shared<std::atomic<int>>(kWaiting);
  // Posted: whoever drops may hold a lock that the awaiting turn takes as it frees what it holds.
  std::function<bool()> drop = [channel, state, executor] {
    int waiting = kWaiting;
    if (!state->compare_exchange_strong(waiting, kDropped)) return false;
    asio::post(executor, [channel] { channel->try_send(boost::system::error_code{}, false); });
    return true;
  };
  OffThreadJob handed{[channel, state, job = std::move(job)] {
                        int waiting = kWaiting;
                        if (!state->compare_exchange_strong(waiting, kRunning)) return;
                        struct Done {
                          Channel& channel;
                          ~Done() { channel.try_send(boost::system::error_code{}, true); }
                        } done{*channel};
                        job();
                      },
                      [state] { return state->load() == kDropped; }, drop};
  if (!place(std::move(handed))) co_return false;
  std::vector<std::shared_ptr<StopSignal::Registration>> dropping;
  for (const auto& stop : droppers.stops) dropping.push_back(stop->on_stop([drop] { drop(); }));
  if (droppers.charge) droppers.charge->set_waiting(drop);
  auto [ec, ran] = co_await channel->async_receive(asio::as_tuple(use_awaitable));
  if (droppers.charge) droppers.charge->set_waiting(nullptr);
  co_return !ec && ran;
}

namespace {

constexpr std::size_t kMinimumTurnAudio = 640;

std::atomic<std::uint64_t> g_session_counter{0};

std::string compact(const nlohmann::json& j) {
  return json_record::dump_compact(j);
}

std::int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

struct SenderLife {
  explicit SenderLife(std::shared_ptr<OutChannel> c) : channel(std::move(c)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  std::shared_ptr<OutChannel> channel;
  // Set when the session's coroutine is torn down unfinished (the runtime stops): nobody reads
  // the queue any more, so the last sender must not post to it.
  std::atomic<bool> abandoned{false};
  ~SenderLife() {
    if (!abandoned.load() && channel->is_open()) channel->async_send(boost::system::error_code{}, std::nullopt, [](boost::system::error_code) {});
  }
};

// A turn's send: at once when there is room, else waits (without holding a thread) until the
// writer takes a message or the session ends.
awaitable<bool> send_for_turn(std::shared_ptr<SenderLife> life, std::shared_ptr<SessionLink> link, WsOutgoing message) {
  auto& channel = *life->channel;
  if (!channel.is_open()) co_return false;
  if (!link->reserve(link, message.payload.size())) co_return false;
  if (channel.try_send(boost::system::error_code{}, std::optional<WsOutgoing>(message))) co_return true;
  std::optional<WsOutgoing> queued(std::move(message));
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(queued), asio::as_tuple(use_awaitable));
  co_return !ec;
}

WsSend turn_sender(std::shared_ptr<SenderLife> life, std::shared_ptr<SessionLink> link) {
  return [life = std::move(life), link = std::move(link)](WsOutgoing message) {
    return send_for_turn(life, link, std::move(message));
  };
}

// Where a turn's blocking work runs: the LAN turn lane, as its session's owner.
struct TurnLane {
  Runtime* runtime = nullptr;
  std::string owner;
  bool kept = false;  // the user's own or the clock's
  JobDroppers droppers;
};

// Runs a turn's blocking work in the LAN turn lane and awaits it without holding the I/O thread.
// False when the work never ran: the lane had no place, or the work was dropped before it had its
// place (its session ended, the turn was superseded, the lane or the memory budget needed the
// room). Work that has started is awaited to its end.
awaitable<bool> in_turn_lane(TurnLane lane, std::function<void()> job) {
  JobPlace place = [runtime = lane.runtime, owner = lane.owner, kept = lane.kept](OffThreadJob handed) {
    LaneJob queued{std::move(handed.work), std::move(handed.dropped), [drop = handed.drop] { drop(); }, owner, kept};
    return spawn_lan_turn_blocking(*runtime, std::move(queued));
  };
  return off_the_io_thread(std::move(place), std::move(job), std::move(lane.droppers));
}

struct WsSession {
  std::string id;
  LanServerContext* context = nullptr;
  Runtime* runtime = nullptr;
  bool acting_peer = false;
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<OutChannel> channel;
  std::shared_ptr<SenderLife> sender;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> turn_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The session's place among its peer's sessions and in all: each turn holds it too, so it is
  // free again only once the session and its last turn have ended.
  std::shared_ptr<PeerSlot> place;
  bool listening = false;
  std::string audio;
  std::uint32_t sample_rate = 16000;
  std::optional<std::string> locale, ui_locale, brain_target;
  std::optional<std::pair<int, std::string>> fragment;
  // When the last whole frame arrived (I/O thread; steady clock ticks).
  std::int64_t last_frame = steady_now();
  // When the write in progress began, if one is.
  std::optional<std::int64_t> write_started;
  // The bytes of the frame buffer, the fragment and the audio, counted in the servers' budget.
  LanMemoryCharge buffers;
  std::size_t peak_bytes = 0;

  WsSession() = default;
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;
  ~WsSession() {
    if (sender) sender->abandoned.store(true);
  }
};

// Counts the session's buffers as `bytes`; false, and the session ends, when the budget ended it.
bool recharge(WsSession& s, std::size_t bytes) {
  if (!s.buffers.set(bytes)) {
    s.link->end();
    return false;
  }
  s.peak_bytes = std::max(s.peak_bytes, bytes);
  return true;
}

// Gives the session's count back the bytes of memory a buffer no longer holds.
void uncharge(WsSession& s, std::size_t bytes) { (void)s.buffers.set(s.buffers.bytes() - std::min(bytes, s.buffers.bytes())); }

// Room for `more` bytes at the end of `text`, counted before it is taken: doubling, but never past
// `limit`. The string is rebuilt at the exact size (a string's own growth may double past the limit).
bool make_room(WsSession& s, std::string& text, std::size_t more, std::size_t limit) {
  const std::size_t need = text.size() + more;
  if (need <= text.capacity()) return true;
  const std::size_t grown = std::max(need, std::min(2 * text.capacity(), limit));
  if (!recharge(s, s.buffers.bytes() + grown - text.capacity())) return false;
  std::string bigger;
  bigger.reserve(grown);
  bigger.append(text);
  text.swap(bigger);
  return true;
}

// Frees a buffer and its count.
void release_text(WsSession& s, std::string& text) {
  const std::size_t held = text.capacity();
  std::string().swap(text);
  uncharge(s, held - std::min(held, text.capacity()));
}

// Reads exact byte counts from the stream. The buffer grows with what arrives, never with what a
// frame header announces, and each growth is counted in the budget first.
struct FrameReader {
  WsSession& s;
  beast::tcp_stream& stream;
  std::vector<char> buffer;
  std::size_t start = 0;

  static constexpr std::size_t kReadPiece = 65536;

  awaitable<bool> fill(std::size_t n) {
    while (buffer.size() - start < n) {
      if (start > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
      }
      const std::size_t have = buffer.size();
      const std::size_t want = have + std::clamp<std::size_t>(n - have, 16384, kReadPiece);
      if (want > buffer.capacity()) {
        const std::size_t grown = std::max(want, std::min(2 * buffer.capacity(), n));
        if (!recharge(s, s.buffers.bytes() + grown - buffer.capacity())) co_return false;
        buffer.reserve(grown);
      }
      buffer.resize(want);
      auto [ec, got] = co_await stream.socket().async_read_some(
          asio::buffer(buffer.data() + have, buffer.size() - have), asio::as_tuple(use_awaitable));
      buffer.resize(have + got);
      if (ec || got == 0) co_return false;
    }
    co_return true;
  }
  char* take(std::size_t n) {
    char* out = buffer.data() + start;
    start += n;
    return out;
  }
  // After a large frame the buffer goes back to its usual size, keeping only what is unread (the
  // frame taken last is freed with it); the pages of a very large one go back to the system (the
  // allocator would keep them for the process).
  void shrink() {
    if (buffer.capacity() <= kFrameBufferKeep) return;
    const std::size_t held = buffer.capacity();
    std::vector<char> rest(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.end());
    buffer.swap(rest);
    start = 0;
    std::vector<char>().swap(rest);
    uncharge(s, held - buffer.capacity());
    if (held >= kLargeSessionBytes) return_freed_memory(s.context->detach);
  }
};

awaitable<void> queue_message(WsSession& s, WsOutgoing message) {
  if (!s.channel->is_open()) co_return;
  if (!s.link->reserve(s.link, message.payload.size())) co_return;
  if (s.channel->try_send(boost::system::error_code{}, std::optional<WsOutgoing>(message))) co_return;
  std::optional<WsOutgoing> queued(std::move(message));
  co_await s.channel->async_send(boost::system::error_code{}, std::move(queued), asio::as_tuple(use_awaitable));
}

// A string member trimmed, when it is not empty and at most `limit` bytes long (a longer one is
// refused before it is copied).
std::optional<std::string> nonblank_text(const nlohmann::json& message, const char* key, std::size_t limit) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>().size() > limit) return std::nullopt;
  std::string t = trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

void apply_brain_target(WsSession& s, const nlohmann::json& message) {
  auto it = message.find("brain_target");
  if (it == message.end() || !it->is_string()) return;
  std::string t = ascii_lower(trim(it->get<std::string>()));
  if (t == "ollama" || t == "openclaw" || t == "terminal") s.brain_target = t;
}

std::optional<std::uint32_t> sample_rate_of(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v >= 8000 && v <= 48000) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  auto v = value.get<std::int64_t>();
  if (v >= 8000 && v <= 48000) return static_cast<std::uint32_t>(v);
  return std::nullopt;
}

// A new turn of the session, holding `charge`; the turns before it are superseded.
LanTurnContext make_turn(WsSession& s, std::shared_ptr<LanMemoryCharge> charge) {
  s.link->supersede_turns();
  LanTurnContext turn;
  turn.charge = charge;
  turn.sample_rate = s.sample_rate;
  turn.locale = s.locale;
  turn.ui_locale = s.ui_locale;
  turn.brain_target = s.brain_target;
  turn.bridge = s.context->bridge;
  turn.send = turn_sender(s.sender, s.link);
  turn.cancel = s.cancel;
  turn.turn_counter = s.turn_counter;
  turn.number = s.turn_counter->fetch_add(1) + 1;
  turn.session_end = s.link->session_end;
  const bool allowed = s.acting_peer;
  turn.acting_allowed = [allowed] { return allowed; };
  turn.detach = s.context->detach;
  TurnLane lane{s.runtime, s.link->owner, s.link->rank != LanOwnerRank::peer,
                {{s.link->session_end, s.link->turns_superseded}, std::move(charge)}};
  turn.blocking = [lane](std::function<void()> job) { return in_turn_lane(lane, std::move(job)); };
  return turn;
}

// A turn as a task of the runtime, counted from its start to its end; it holds the session's place
// until then.
awaitable<void> counted_turn(std::shared_ptr<SessionLink> link, [[maybe_unused]] std::shared_ptr<PeerSlot> place,
                             LanTurnContext turn, awaitable<void> (*run)(LanTurnContext)) {
  struct Finished {
    SessionLink& link;
    ~Finished() {
      link.last_turn_end.store(steady_now());
      link.turns_in_flight.fetch_sub(1);
    }
  } finished{*link};
  // A turn that fails ends by itself, logged; the session goes on.
  try {
    co_await run(std::move(turn));
  } catch (const std::exception& e) {
    log_task_failure("LAN turn", e.what());
  } catch (...) {
    log_task_failure("LAN turn", "unknown error");
  }
}

void start_turn(WsSession& s, LanTurnContext turn, awaitable<void> (*run)(LanTurnContext)) {
  s.cancel->store(false);
  s.link->turns_in_flight.fetch_add(1);
  asio::co_spawn(s.link->executor, counted_turn(s.link, s.place, std::move(turn), run), asio::detached);
}

bool turn_room(const WsSession& s) { return s.link->turns_in_flight.load() < kTurnsPerSession; }

void append_audio(WsSession& s, std::string_view bytes) {
  if (s.audio.size() + bytes.size() <= kTurnAudioLimit && make_room(s, s.audio, bytes.size(), kTurnAudioLimit))
    s.audio.append(bytes);
}

// Frees the bytes of a message once what it holds has been read out of them.
using ReleasePayload = std::function<void()>;

awaitable<void> handle_text(WsSession& s, std::string_view payload, const ReleasePayload& release_payload) {
  // What is read out of the message (at most its own bytes) counts as the message's size while it
  // is handled; the message's own bytes are freed once it is read, so each byte counts once.
  if (!recharge(s, s.buffers.bytes() + payload.size())) co_return;
  struct Counted {
    WsSession& s;
    std::size_t bytes;
    ~Counted() { uncharge(s, bytes); }
  } counted{s, payload.size()};
  auto read = read_lan_message(payload);
  release_payload();
  if (!read) co_return;
  nlohmann::json& message = *read;
  auto type_it = message.find("type");
  const std::string type = type_it != message.end() && type_it->is_string() ? ascii_lower(trim(type_it->get<std::string>())) : "";

  if (type == "ping") {
    nlohmann::json pong{{"type", "pong"}};
    if (auto ts = message.find("ts"); ts != message.end()) pong["ts"] = std::move(*ts);
    WsOutgoing out{WsOutgoing::Kind::text, compact(pong)};
    co_await queue_message(s, std::move(out));
  } else if (type == "hello") {
    if (auto v = nonblank_text(message, "locale", kLocaleTextLimit)) s.locale = v;
    if (auto v = nonblank_text(message, "ui_locale", kLocaleTextLimit)) s.ui_locale = v;
    apply_brain_target(s, message);
    if (auto params = message.find("audio_params"); params != message.end() && params->is_object())
      if (auto rate = params->find("sample_rate"); rate != params->end())
        if (auto r = sample_rate_of(*rate)) s.sample_rate = *r;
    const std::string brain = s.brain_target ? *s.brain_target : s.context->bridge.settings().local_brain_target;
    nlohmann::json reply{
        {"active_rtc_provider", "lan-" + brain},
        {"audio_params", {{"channels", 1}, {"format", "pcm"}, {"frame_duration", 60}, {"sample_rate", 16000}}},
        {"brain_target", brain},
        {"session_id", s.id},
        {"transport", "lan_local_ws"},
        {"type", "hello"}};
    WsOutgoing out{WsOutgoing::Kind::text, compact(reply)};
    co_await queue_message(s, std::move(out));
  } else if (type == "listen") {
    apply_brain_target(s, message);
    auto state_it = message.find("state");
    const std::string state =
        state_it != message.end() && state_it->is_string() ? ascii_lower(trim(state_it->get<std::string>())) : "";
    if (state == "start") {
      s.cancel->store(true);
      s.turn_counter->fetch_add(1);
      s.link->supersede_turns();
      release_text(s, s.audio);
      s.listening = true;
      if (auto rate = message.find("sample_rate"); rate != message.end())
        if (auto r = sample_rate_of(*rate)) s.sample_rate = *r;
    } else if (state == "chunk") {
      for (const char* key : {"audio", "audio_b64", "chunk", "data"}) {
        auto it = message.find(key);
        if (it == message.end()) continue;
        if (it->is_string()) {
          std::string_view text = trimmed_view(it->get_ref<const std::string&>());
          if (auto marker = text.find("base64,"); marker != std::string_view::npos) text.remove_prefix(marker + 7);
          // The decoded audio is counted before it is made.
          const std::size_t decoded = text.size() / 4 * 3 + 3;
          if (!recharge(s, s.buffers.bytes() + decoded)) co_return;
          if (auto bytes = base64_decode(text)) append_audio(s, *bytes);
          uncharge(s, decoded);
        }
        break;
      }
    } else if (state == "stop") {
      s.listening = false;
      // The audio's count goes with it, to the turn or back to the budget.
      auto charge = std::make_shared<LanMemoryCharge>(s.buffers.split(s.audio.capacity()));
      std::string audio = std::move(s.audio);
      s.audio = std::string();
      if (audio.size() < kMinimumTurnAudio || !turn_room(s)) {
        std::string().swap(audio);
        charge.reset();
        WsOutgoing out{WsOutgoing::Kind::text, lan_stt_message("")};
        co_await queue_message(s, std::move(out));
      } else {
        LanTurnContext turn = make_turn(s, std::move(charge));
        turn.audio = std::move(audio);
        start_turn(s, std::move(turn), run_lan_audio_turn);
      }
    } else if (state == "detect") {
      // A text longer than anyone says or types is an invalid message: no turn.
      auto text = nonblank_text(message, "text", kTurnTextLimit);
      if (text && turn_room(s)) {
        // The text and what the model request makes of it count until the turn ends.
        auto charge = std::make_shared<LanMemoryCharge>(s.buffers.split(0));
        if (!charge->set(lan_turn_text_cost(text->size()))) co_return;
        LanTurnContext turn = make_turn(s, std::move(charge));
        turn.text = std::move(*text);
        start_turn(s, std::move(turn), run_lan_reply_turn);
      }
    }
  } else if (type == "abort") {
    s.cancel->store(true);
    s.link->supersede_turns();
  }
}

awaitable<void> handle_message(WsSession& s, int kind, std::string_view payload, const ReleasePayload& release_payload) {
  if (kind == 2) {
    if (s.listening) append_audio(s, payload);
    release_payload();
    co_return;
  }
  co_await handle_text(s, payload, release_payload);
}

// Reads frames until the client closes or the connection or protocol fails.
awaitable<void> read_frames(WsSession& s, beast::tcp_stream& stream) {
  FrameReader in{s, stream, {}, 0};
  bool closed_by_peer = false;
  for (;;) {
    in.shrink();
    if (s.link->ended || !co_await in.fill(2)) break;
    const char* head = in.take(2);
    const bool fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    const int opcode = static_cast<unsigned char>(head[0]) & 0x0F;
    const bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    if (length == 126) {
      if (!co_await in.fill(2)) break;
      length = ws_read_be(std::string_view(in.take(2), 2));
    } else if (length == 127) {
      if (!co_await in.fill(8)) break;
      length = ws_read_be(std::string_view(in.take(8), 8));
      if (length > kWsFrameLimit) break;  // WS payload exceeds safety limit
    }
    if (opcode >= 8 && length > kWsControlPayloadLimit) break;  // control frames carry at most 125 bytes
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      if (!co_await in.fill(4)) break;
      const char* k = in.take(4);
      for (int i = 0; i < 4; ++i) key[i] = static_cast<unsigned char>(k[i]);
    }
    if (!co_await in.fill(static_cast<std::size_t>(length))) break;
    s.last_frame = steady_now();
    char* raw = in.take(static_cast<std::size_t>(length));
    if (masked) ws_unmask(raw, static_cast<std::size_t>(length), key);  // in place: a large frame is never copied for it
    const std::string_view payload(raw, static_cast<std::size_t>(length));

    if (opcode == 1 || opcode == 2) {
      if (fin && !s.fragment) {
        co_await handle_message(s, opcode, payload, [&in] { in.shrink(); });
      } else {
        // A new message drops a partial one.
        if (s.fragment) release_text(s, s.fragment->second);
        s.fragment = std::make_pair(opcode, std::string());
        if (!make_room(s, s.fragment->second, payload.size(), kWsFrameLimit)) break;
        s.fragment->second.append(payload);
      }
    } else if (opcode == 0) {
      if (!s.fragment) break;                                                  // Unexpected WS continuation frame
      if (s.fragment->second.size() + payload.size() > kWsFrameLimit) break;  // Fragmented WS message too large
      if (!make_room(s, s.fragment->second, payload.size(), kWsFrameLimit)) break;
      s.fragment->second.append(payload);
      if (fin) {
        auto [kind, whole] = std::move(*s.fragment);
        s.fragment.reset();
        co_await handle_message(s, kind, whole, [&s, &whole] { release_text(s, whole); });
        release_text(s, whole);
      }
    } else if (opcode == 8) {
      std::string code = payload.size() >= 2 ? std::string(payload.substr(0, 2)) : std::string("\x03\xE8", 2);
      WsOutgoing out{WsOutgoing::Kind::close, std::move(code)};
      co_await queue_message(s, std::move(out));
      closed_by_peer = true;
      break;
    } else if (opcode == 9) {
      WsOutgoing out{WsOutgoing::Kind::pong, std::string(payload)};
      co_await queue_message(s, std::move(out));
    } else if (opcode == 10) {
      continue;
    } else {
      break;  // Unsupported WS opcode
    }
  }
  // A running turn stops at its next check point, and a turn waiting for room in the queue is
  // released at once. After a close frame the writer ends the session once it has sent the reply.
  s.cancel->store(true);
  s.link->supersede_turns();
  s.sender.reset();
  if (!closed_by_peer) s.link->end();
}

awaitable<void> write_frames(WsSession& s, beast::tcp_stream& stream) {
  std::shared_ptr<OutChannel> channel = s.channel;
  std::shared_ptr<SessionLink> link = s.link;
  for (;;) {
    auto [ec, message] = co_await channel->async_receive(asio::as_tuple(use_awaitable));
    if (ec || !message) break;
    link->queued_bytes.fetch_sub(message->payload.size());
    int opcode = message->kind == WsOutgoing::Kind::text     ? 1
                 : message->kind == WsOutgoing::Kind::binary ? 2
                 : message->kind == WsOutgoing::Kind::pong   ? 10
                                                               : 8;
    const std::string header = ws_frame_header(opcode, message->payload.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(message->payload)};
    s.write_started = steady_now();
    auto [wec, n] = co_await asio::async_write(stream.socket(), buffers, asio::as_tuple(use_awaitable));
    s.write_started.reset();
    if (wec || opcode == 8) break;
  }
  link->end();
}

// Ends a session whose write has waited past its deadline (the peer reads nothing), and one that
// has sent no frame for the idle time while none of its turns runs (a turn's own waits never count).
awaitable<void> watch_session(WsSession& s, asio::steady_timer& timer, LanServerTimes times) {
  using clock = std::chrono::steady_clock;
  auto ticks = [](std::chrono::milliseconds d) { return std::chrono::duration_cast<clock::duration>(d).count(); };
  for (;;) {
    if (s.link->ended) co_return;
    const std::int64_t now = steady_now();
    if (s.write_started && now - *s.write_started >= ticks(times.ws_write)) {
      s.link->end();
      co_return;
    }
    std::int64_t idle_since = std::max(s.last_frame, s.link->last_turn_end.load());
    if (s.link->turns_in_flight.load() > 0) idle_since = now;
    if (now - idle_since >= ticks(times.ws_idle)) {
      s.link->end();
      co_return;
    }
    std::int64_t next = idle_since + ticks(times.ws_idle);
    next = std::min(next, (s.write_started ? *s.write_started : now) + ticks(times.ws_write));
    timer.expires_at(clock::time_point(clock::duration(next)));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
  }
}

}  // namespace

awaitable<void> run_lan_ws_session(beast::tcp_stream& stream, LanServerContext& context, Runtime& runtime,
                                   std::shared_ptr<SessionLink> link, bool acting_peer,
                                   std::shared_ptr<PeerSlot> place) {
  WsSession s;
  s.place = std::move(place);
  s.id = "lan_" + std::to_string(g_session_counter.fetch_add(1) + 1);
  s.context = &context;
  s.runtime = &runtime;
  s.acting_peer = acting_peer;
  s.link = link;
  s.channel = link->channel;
  s.sender = std::make_shared<SenderLife>(s.channel);
  std::weak_ptr<SessionLink> weak_link = link;
  s.buffers = LanMemoryCharge(context.memory, context.memory->join(link->owner, link->rank, [weak_link] {
    if (auto l = weak_link.lock()) l->end_from_any_thread(l);
  }));
  asio::steady_timer watchdog(stream.get_executor());
  link->stream = &stream;
  link->watchdog = &watchdog;
  if (!link->ended) {
    try {
      auto reading = read_frames(s, stream);
      auto writing = write_frames(s, stream);
      auto watching = watch_session(s, watchdog, context.times);
      co_await (std::move(reading) && std::move(writing) && std::move(watching));
    } catch (const std::exception&) {
    }
  }
  link->end();
  link->stream = nullptr;
  link->watchdog = nullptr;
  s.sender.reset();
  release_text(s, s.audio);
  if (s.fragment) release_text(s, s.fragment->second);
  s.buffers = LanMemoryCharge();
  if (s.peak_bytes >= kLargeSessionBytes) return_freed_memory(context.detach);
}

}  // namespace kh
