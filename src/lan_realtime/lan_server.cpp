#include "lan_realtime/lan_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "state/runtime.h"
#include "state/runtime_asio.h"
#include "core/text.h"
#include "lan_realtime/lan_http.h"
#include "lan_realtime/lan_notes.h"
#include "lan_realtime/lan_temp_file.h"
#include "lan_realtime/lan_turn.h"
#include "lan_realtime/lan_ws.h"
#include "link/base64.h"
#include "speech/local_models.h"
#include "speech/recognition.h"
#include "lan_realtime/lan_bridge.h"

namespace kh {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kQueueLimit = 128;
constexpr std::uint64_t kFrameLimit = 16777216;
constexpr std::size_t kAudioLimit = 12582912;
constexpr std::size_t kMinimumTurnAudio = 640;

std::atomic<std::uint64_t> g_session_counter{0};

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs `job` on the blocking pool and awaits its result without holding the I/O thread.
template <class T>
awaitable<T> on_blocking_pool(Runtime& runtime, std::function<T()> job) {
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  auto channel = std::make_shared<Channel>(executor, 1);
  spawn_blocking(runtime, [channel, job = std::move(job)] { channel->try_send(boost::system::error_code{}, job()); });
  co_return co_await channel->async_receive(use_awaitable);
}

// The outgoing queue of one session. The channel carries nothing (no value) when the last sender
// has gone, which tells the writer to stop once it has written everything before it.
using OutChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<WsOutgoing>)>;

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

// A blocking send for the turns: at once when there is room, else waits until the writer takes a
// message or stops.
WsSend blocking_sender(std::shared_ptr<SenderLife> life) {
  return [life = std::move(life)](WsOutgoing message) {
    auto& channel = *life->channel;
    if (!channel.is_open()) return false;
    if (channel.try_send(boost::system::error_code{}, std::optional<WsOutgoing>(message))) return true;
    auto done = std::make_shared<std::promise<bool>>();
    auto accepted = done->get_future();
    channel.async_send(boost::system::error_code{}, std::optional<WsOutgoing>(std::move(message)),
                       [done](boost::system::error_code ec) { done->set_value(!ec); });
    try {
      return accepted.get();
    } catch (const std::future_error&) {
      return false;  // the runtime ended before the queue answered
    }
  };
}

// Reads exact byte counts from the stream through a small buffer.
struct FrameReader {
  beast::tcp_stream& stream;
  std::string buffer;
  std::size_t start = 0;

  awaitable<bool> fill(std::size_t n) {
    while (buffer.size() - start < n) {
      if (start > 0) {
        buffer.erase(0, start);
        start = 0;
      }
      const std::size_t have = buffer.size();
      buffer.resize(have + std::max<std::size_t>(n - have, 16384));
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have),
                                                       asio::as_tuple(use_awaitable));
      buffer.resize(have + got);
      if (ec || got == 0) co_return false;
    }
    co_return true;
  }
  std::string_view take(std::size_t n) {
    std::string_view out(buffer.data() + start, n);
    start += n;
    return out;
  }
};

struct WsSession {
  std::string id;
  LanServerContext* context = nullptr;
  Runtime* runtime = nullptr;
  bool terminal_peer = false;
  std::shared_ptr<OutChannel> channel;
  std::shared_ptr<SenderLife> sender;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> turn_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool listening = false;
  std::string audio;
  std::uint32_t sample_rate = 16000;
  std::optional<std::string> locale, ui_locale, brain_target;
  std::optional<std::pair<int, std::string>> fragment;

  WsSession() = default;
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;
  ~WsSession() {
    if (sender) sender->abandoned.store(true);
  }
};

awaitable<void> queue_message(WsSession& s, WsOutgoing message) {
  if (!s.channel->is_open()) co_return;
  if (s.channel->try_send(boost::system::error_code{}, std::optional<WsOutgoing>(message))) co_return;
  std::optional<WsOutgoing> queued(std::move(message));
  co_await s.channel->async_send(boost::system::error_code{}, std::move(queued), asio::as_tuple(use_awaitable));
}

std::optional<std::string> nonblank_text(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  std::string t = trim(it->get<std::string>());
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

LanTurnContext make_turn(WsSession& s) {
  LanTurnContext turn;
  turn.sample_rate = s.sample_rate;
  turn.locale = s.locale;
  turn.ui_locale = s.ui_locale;
  turn.brain_target = s.brain_target;
  turn.bridge = s.context->bridge;
  turn.send = blocking_sender(s.sender);
  turn.cancel = s.cancel;
  turn.turn_counter = s.turn_counter;
  turn.number = s.turn_counter->fetch_add(1) + 1;
  const bool allowed = s.terminal_peer;
  turn.terminal_allowed = [allowed] { return allowed; };
  turn.detach = s.context->detach;
  return turn;
}

void append_audio(WsSession& s, std::string_view bytes) {
  if (s.audio.size() + bytes.size() <= kAudioLimit) s.audio.append(bytes);
}

awaitable<void> handle_text(WsSession& s, std::string_view payload) {
  if (to_valid_utf8(payload) != payload) co_return;
  nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
  if (message.is_discarded() || !message.is_object()) co_return;
  auto type_it = message.find("type");
  const std::string type = type_it != message.end() && type_it->is_string() ? ascii_lower(trim(type_it->get<std::string>())) : "";

  if (type == "ping") {
    nlohmann::json pong{{"type", "pong"}};
    if (auto ts = message.find("ts"); ts != message.end()) pong["ts"] = *ts;
    WsOutgoing out{WsOutgoing::Kind::text, compact(pong)};
    co_await queue_message(s, std::move(out));
  } else if (type == "hello") {
    if (auto v = nonblank_text(message, "locale")) s.locale = v;
    if (auto v = nonblank_text(message, "ui_locale")) s.ui_locale = v;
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
      s.audio.clear();
      s.listening = true;
      if (auto rate = message.find("sample_rate"); rate != message.end())
        if (auto r = sample_rate_of(*rate)) s.sample_rate = *r;
    } else if (state == "chunk") {
      for (const char* key : {"audio", "audio_b64", "chunk", "data"}) {
        auto it = message.find(key);
        if (it == message.end()) continue;
        if (it->is_string()) {
          std::string text = trim(it->get<std::string>());
          if (auto marker = text.find("base64,"); marker != std::string::npos) text.erase(0, marker + 7);
          if (auto bytes = base64_decode(text)) append_audio(s, *bytes);
        }
        break;
      }
    } else if (state == "stop") {
      s.listening = false;
      std::string audio = std::move(s.audio);
      s.audio.clear();
      if (audio.size() < kMinimumTurnAudio) {
        WsOutgoing out{WsOutgoing::Kind::text, lan_stt_message("")};
        co_await queue_message(s, std::move(out));
      } else {
        LanTurnContext turn = make_turn(s);
        s.cancel->store(false);
        turn.audio = std::move(audio);
        spawn_blocking(*s.runtime, [turn = std::move(turn)]() mutable { run_lan_audio_turn(std::move(turn)); });
      }
    } else if (state == "detect") {
      auto text = nonblank_text(message, "text");
      if (text) {
        LanTurnContext turn = make_turn(s);
        s.cancel->store(false);
        turn.text = *text;
        spawn_blocking(*s.runtime, [turn = std::move(turn)]() mutable { run_lan_reply_turn(std::move(turn)); });
      }
    }
  } else if (type == "abort") {
    s.cancel->store(true);
  }
}

awaitable<void> handle_message(WsSession& s, int kind, std::string_view payload) {
  if (kind == 2) {
    if (s.listening) append_audio(s, payload);
    co_return;
  }
  co_await handle_text(s, payload);
}

// Reads frames until the client closes or the connection or protocol fails.
awaitable<void> read_frames(WsSession& s, beast::tcp_stream& stream) {
  FrameReader in{stream, {}, 0};
  for (;;) {
    if (!co_await in.fill(2)) break;
    auto head = in.take(2);
    const bool fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    const int opcode = static_cast<unsigned char>(head[0]) & 0x0F;
    const bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    if (length == 126) {
      if (!co_await in.fill(2)) break;
      length = ws_read_be(in.take(2));
    } else if (length == 127) {
      if (!co_await in.fill(8)) break;
      length = ws_read_be(in.take(8));
      if (length > kFrameLimit) break;  // WS payload exceeds safety limit
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      if (!co_await in.fill(4)) break;
      auto k = in.take(4);
      for (int i = 0; i < 4; ++i) key[i] = static_cast<unsigned char>(k[i]);
    }
    if (!co_await in.fill(static_cast<std::size_t>(length))) break;
    std::string_view raw = in.take(static_cast<std::size_t>(length));
    std::string unmasked;
    std::string_view payload = raw;
    if (masked) {
      unmasked.assign(raw);
      ws_unmask(unmasked, key);
      payload = unmasked;
    }

    if (opcode == 1 || opcode == 2) {
      if (fin && !s.fragment) {
        co_await handle_message(s, opcode, payload);
      } else {
        s.fragment = std::make_pair(opcode, std::string(payload));  // a new message drops a partial one
      }
    } else if (opcode == 0) {
      if (!s.fragment) break;                                                // Unexpected WS continuation frame
      if (s.fragment->second.size() + payload.size() > kFrameLimit) break;  // Fragmented WS message too large
      s.fragment->second.append(payload);
      if (fin) {
        auto [kind, whole] = std::move(*s.fragment);
        s.fragment.reset();
        co_await handle_message(s, kind, whole);
      }
    } else if (opcode == 8) {
      std::string code = payload.size() >= 2 ? std::string(payload.substr(0, 2)) : std::string("\x03\xE8", 2);
      WsOutgoing out{WsOutgoing::Kind::close, std::move(code)};
      co_await queue_message(s, std::move(out));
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
  // A running turn stops at its next check point; the writer ends once the turns let go.
  s.cancel->store(true);
  s.sender.reset();
}

awaitable<void> write_frames(std::shared_ptr<OutChannel> channel, beast::tcp_stream& stream) {
  for (;;) {
    auto [ec, message] = co_await channel->async_receive(asio::as_tuple(use_awaitable));
    if (ec || !message) break;
    int opcode = message->kind == WsOutgoing::Kind::text     ? 1
                 : message->kind == WsOutgoing::Kind::binary ? 2
                 : message->kind == WsOutgoing::Kind::pong   ? 10
                                                               : 8;
    const std::string header = ws_frame_header(opcode, message->payload.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(message->payload)};
    auto [wec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(use_awaitable));
    if (wec || opcode == 8) break;
  }
  // Later sends fail at once; senders waiting for room are released.
  channel->close();
}

awaitable<void> run_lan_ws_session(beast::tcp_stream& stream, LanServerContext& context, Runtime& runtime,
                                   bool terminal_peer) {
  WsSession s;
  s.id = "lan_" + std::to_string(g_session_counter.fetch_add(1) + 1);
  s.context = &context;
  s.runtime = &runtime;
  s.terminal_peer = terminal_peer;
  s.channel = std::make_shared<OutChannel>(stream.get_executor(), kQueueLimit);
  s.sender = std::make_shared<SenderLife>(s.channel);
  try {
    auto reading = read_frames(s, stream);
    auto writing = write_frames(s.channel, stream);
    co_await (std::move(reading) && std::move(writing));
  } catch (const std::exception&) {
  }
  s.sender.reset();
}

// --- HTTP -----------------------------------------------------------------------------------

struct Answer {
  std::string_view status;
  std::string body;
};

awaitable<void> write_all(beast::tcp_stream& stream, const std::string& bytes) {
  stream.expires_after(std::chrono::seconds(10));
  co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(use_awaitable));
}

struct Transcription {
  bool ok = false;
  std::string text, engine, error;
};

Transcription transcribe_upload(const std::string& wav, const DesktopSettings& settings) {
  Transcription out;
  auto file = write_exclusive_temp_file("kalvory_lan_asr_", ".wav", wav);
  if (!file) {
    out.error = "tmp write failed: " + file.error();
    return out;
  }
  if (auto local = transcribe_with_local_whisper(*file); local && local->ok()) {
    out = {true, **local, "local_whisper_cpp", ""};
  } else if (auto r = transcribe_audio_file(*file, settings); r) {
    out = {true, r->text, r->engine, ""};
  } else {
    out.error = r.error();
  }
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);
  return out;
}

awaitable<Answer> transcription_route(beast::tcp_stream& stream, const LanHttpRequest& request, std::string& body,
                                      LanServerContext& context, Runtime& runtime) {
  auto length = parse_content_length(request.header("content-length"));
  if (!length || *length == 0 || *length > kTranscriptionBodyLimit)
    co_return Answer{kHttpBadRequest, R"({"ok":false,"error":"invalid_content_length"})"};
  while (body.size() < *length) {
    std::string chunk(std::min<std::uint64_t>(*length - body.size(), kHeadReadChunk), '\0');
    stream.expires_after(std::chrono::seconds(10));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (ec || n == 0) break;
    body.append(chunk.data(), n);
  }
  auto wav = extract_wav_payload(body);
  if (!wav) co_return Answer{kHttpBadRequest, R"({"ok":false,"error":"missing_wav_payload"})"};
  DesktopSettings settings = context.bridge.settings();
  // Named jobs: GCC 12 mishandles temporaries inside a co_await expression.
  std::function<Transcription()> job = [wav = std::string(*wav), settings] { return transcribe_upload(wav, settings); };
  Transcription result = co_await on_blocking_pool<Transcription>(runtime, std::move(job));
  if (result.ok)
    co_return Answer{kHttpOk, compact(nlohmann::json{{"engine", result.engine}, {"ok", true}, {"text", result.text}})};
  co_return Answer{kHttpServerError, compact(nlohmann::json{{"error", result.error}, {"ok", false}, {"text", ""}})};
}

bool terminal_peer_allowed(LanServerContext& context, const std::string& peer) {
  if (lan_peer_is_loopback(peer)) return true;
  if (!context.clock_hosts) return false;
  for (const auto& host : context.clock_hosts())
    if (!host.empty() && host == peer) return true;
  return false;
}

awaitable<void> serve_lan_http_connection(tcp::socket socket, std::shared_ptr<LanServerContext> context,
                                          Runtime* runtime) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  std::string peer = remote.address().to_string();
  if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped())
    peer = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string();
  if (!lan_peer_allowed(peer)) {
    socket.close(ec);  // closed unanswered, before a byte is read
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));

  std::string buffer;
  buffer.reserve(kHeadReadChunk);
  std::size_t head_end = 0;
  for (;;) {
    char scratch[kHeadReadChunk];
    stream.expires_after(std::chrono::seconds(5));
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
    if (rec || n == 0) co_return;
    buffer.append(scratch, n);
    if (auto end = find_head_end(buffer)) {
      head_end = *end;
      break;
    }
    if (buffer.size() > kHeadBufferLimit) co_return;
  }
  auto request = parse_request_head(std::string_view(buffer).substr(0, head_end));
  if (!request) co_return;
  std::string rest = buffer.substr(head_end + 4);

  auto origins = hub_origins(context->bridge_port ? context->bridge_port() : std::nullopt);
  OriginCheck origin = check_origin(*request, origins);
  if (!origin.allowed) {
    const std::string refused = lan_json_response(kHttpForbidden, std::nullopt, R"({"ok":false,"error":"origin_not_allowed"})");
    co_await write_all(stream, refused);
    co_return;
  }

  Answer answer;
  if (request->method == "OPTIONS") {
    const std::string no_content = lan_no_content_response(origin.echo);
    co_await write_all(stream, no_content);
    co_return;
  }
  if (request->path == "/api/v1/realtime/ws") {
    auto key = trim(request->header("sec-websocket-key").value_or(""));
    if (request->method == "GET" && header_requests_websocket(request->header("upgrade")).value_or(false) && !key.empty()) {
      stream.expires_after(std::chrono::seconds(10));
      const std::string upgrade = lan_upgrade_response(key, origin.echo);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(upgrade), asio::as_tuple(use_awaitable));
      if (wec) co_return;
      stream.expires_never();
      co_await run_lan_ws_session(stream, *context, *runtime, terminal_peer_allowed(*context, peer));
      co_return;
    }
    answer = {kHttpUpgradeRequired, R"({"ok":false,"error":"websocket_upgrade_required"})"};
  } else if (request->method == "GET" && request->path == "/api/v1/lan/status") {
    LanClockBridge bridge = context->bridge;
    answer.status = kHttpOk;
    std::function<std::string()> job = [bridge] {
      try {
        return lan_realtime_status_json(bridge).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } catch (const std::exception&) {
        return std::string(R"({"ok":false})");
      }
    };
    answer.body = co_await on_blocking_pool<std::string>(*runtime, std::move(job));
  } else if (request->method == "GET" &&
             (request->path == "/api/v1/notes/list" || request->path == "/api/v1/notes/search" ||
              request->path == "/api/v1/notes/read")) {
    auto folder = context->notes_folder ? context->notes_folder() : std::filesystem::path();
    std::string path = request->path, query = request->query;
    std::function<LanNotesAnswer()> job = [folder, path, query] { return *answer_notes_route(path, query, folder); };
    auto notes = co_await on_blocking_pool<LanNotesAnswer>(*runtime, std::move(job));
    answer = {notes.status_line, std::move(notes.body)};
  } else if (request->method == "POST" && request->path == "/v1/audio/transcriptions") {
    answer = co_await transcription_route(stream, *request, rest, *context, *runtime);
  } else {
    answer = {kHttpNotFound, R"({"ok":false,"error":"not_found"})"};
  }
  const std::string reply = lan_json_response(answer.status, origin.echo, answer.body);
  co_await write_all(stream, reply);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<LanServerContext> context,
                            Runtime* runtime) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (!acceptor->is_open()) co_return;
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), serve_lan_http_connection(std::move(socket), context, runtime),
                   asio::detached);
  }
}

}  // namespace

void run_lan_accept_loop(Runtime& runtime, int listener_fd, LanServerContext context) {
  auto& io = server_io(runtime);
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  acceptor->assign(tcp::v4(), listener_fd, ec);
  if (ec) {
    if (context.bridge.runtime)
      context.bridge.runtime->write([&](LanRealtimeRuntime& s) {
        s.running = false;
        s.bind_error = "LAN listener could not join the runtime: " + ec.message();
      });
    return;
  }
  asio::co_spawn(io, accept_loop(acceptor, std::make_shared<LanServerContext>(std::move(context)), &runtime),
                 asio::detached);
}

}  // namespace kh
