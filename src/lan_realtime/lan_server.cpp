// The LAN server's door: the accept loop, and one HTTP request per connection, checked (its head
// within its deadline, host, origin) and answered: the LAN status, the notes, a transcription, or
// the upgrade that hands the connection to a WebSocket session.
#include "lan_realtime/lan_server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "state/runtime.h"
#include "state/runtime_asio.h"
#include "core/text.h"
#include "lan_realtime/lan_http.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_memory.h"
#include "lan_realtime/lan_notes.h"
#include "lan_realtime/lan_server_internal.h"
#include "lan_realtime/lan_temp_file.h"
#include "speech/local_models.h"
#include "speech/recognition.h"
#include "lan_realtime/lan_bridge.h"
#include "core/json_record.h"

namespace kh {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs `job` on the blocking pool and awaits its result.
template <class T>
awaitable<T> on_blocking_pool(Runtime& runtime, std::function<T()> job) {
  // Shared with the job: the task may be torn down (the runtime stopping) while the job still runs.
  auto result = std::make_shared<T>();
  // The job writes into the shared result, and the coroutine reads it only after off_the_io_thread
  // resumes; T must be default-constructible because the result exists before the job runs.
  std::function<void()> run = [result, job = std::move(job)] { *result = job(); };
  // Hands the work to spawn_blocking and reports it as taken; runtime is captured by reference, so
  // it must outlive the job.
  JobPlace pool = [&runtime](OffThreadJob handed) {
    spawn_blocking(runtime, std::move(handed.work));
    return true;
  };
  co_await off_the_io_thread(std::move(pool), std::move(run));
  co_return std::move(*result);
}

struct Answer {
  std::string_view status;
  std::string body;
};

struct Transcription {
  bool ok = false;
  std::string text, engine, error;
};

// Writes the WAV bytes to a new temporary file and tries local whisper first. It falls back to
// transcribe_audio_file only when the local result is absent or not ok, and then the local error
// is not reported. The file is removed on every path after its creation, and removal errors are
// ignored.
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

awaitable<void> write_all(beast::tcp_stream& stream, const std::string& bytes) {
  // Each write gets a fresh kAnswerWriteDeadline; the error is taken as a tuple and discarded, so
  // a failed or expired write ends quietly and the caller carries on.
  stream.expires_after(kAnswerWriteDeadline);
  co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(use_awaitable));
}

// GCC 12 pairs the aligned_alloc inlined from Asio's coroutine frame allocator with the frame's
// own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Answer> transcription_route(beast::tcp_stream& stream, const LanHttpRequest& request, std::string& body,
                                      LanServerContext& context, Runtime& runtime) {
  // A Content-Length that is missing, unparsable, zero or above kTranscriptionBodyLimit is refused
  // before any body byte is read.
  auto length = parse_content_length(request.header("content-length"));
  if (!length || *length == 0 || *length > kTranscriptionBodyLimit)
    co_return Answer{kHttpBadRequest, R"({"ok":false,"error":"invalid_content_length"})"};
  // A slow sender gets its base time plus its length at the least rate; the route then goes on
  // with what arrived.
  const auto body_deadline = std::chrono::steady_clock::now() + context.times.body +
                             std::chrono::milliseconds(*length * 1000 / kBodyBytesPerSecond);
  // The deadline above grows with the length: a body of twice kBodyBytesPerSecond bytes adds 2000
  // ms to context.times.body. Every read reuses this one buffer of kHeadReadChunk bytes.
  std::string chunk(kHeadReadChunk, '\0');
  asio::steady_timer timer(stream.get_executor());
  // body may already hold bytes that arrived with the head, so the loop reads only what is still
  // missing and stops at the full length or the deadline.
  while (body.size() < *length && std::chrono::steady_clock::now() < body_deadline) {
    // The timer stops the read and leaves the socket open for the answer.
    timer.expires_at(std::min(body_deadline, std::chrono::steady_clock::now() + kBodyReadTimeout));
    // No read asks for more than the bytes still owed or more than one chunk.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*length - body.size(), kHeadReadChunk));
    auto outcome = co_await (stream.socket().async_read_some(asio::buffer(chunk.data(), want), asio::as_tuple(use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(use_awaitable)));
    // Index 1 means the timer fired first and the read was cancelled; that, an error, or the end
    // of stream all leave the route to go on with what has arrived.
    if (outcome.index() != 0) break;
    auto [ec, n] = std::get<0>(outcome);
    if (ec || n == 0) break;
    body.append(chunk.data(), n);
  }
  // The head read can carry more bytes than the declared length; the extra is cut off here.
  if (body.size() > *length) body.resize(static_cast<std::size_t>(*length));
  // The body may be incomplete after a timeout; when no WAV payload can be found in it, the answer
  // is 400.
  auto wav = extract_wav_payload(body);
  if (!wav) co_return Answer{kHttpBadRequest, R"({"ok":false,"error":"missing_wav_payload"})"};
  DesktopSettings settings = context.bridge.settings();
  // Named jobs: GCC 12 mishandles temporaries inside a co_await expression.
  std::function<Transcription()> job = [wav = std::string(*wav), settings] { return transcribe_upload(wav, settings); };
  Transcription result = co_await on_blocking_pool<Transcription>(runtime, std::move(job));
  if (result.ok)
    co_return Answer{kHttpOk, json_record::dump_compact(
                                  nlohmann::json{{"engine", result.engine}, {"ok", true}, {"text", result.text}})};
  // A failed transcription answers 500 with its error text and an empty text member.
  co_return Answer{kHttpServerError,
                   json_record::dump_compact(nlohmann::json{{"error", result.error}, {"ok", false}, {"text", ""}})};
}
#pragma GCC diagnostic pop

// Checks run in a fixed order: endpoints, peer allowed, connection quotas, head read, NUL, parse,
// one Host line, allowed host, origin, then routing. Every refusal before a head has been parsed
// closes without an answer. Each connection answers one request, except an upgrade, which becomes
// a session.
awaitable<void> serve_lan_http_connection(tcp::socket socket, std::shared_ptr<LanServerContext> context,
                                          Runtime* runtime, std::shared_ptr<PeerBook> book) {
  boost::system::error_code ec;
  // If either endpoint cannot be read the function simply returns, and the socket closes when it
  // is destroyed.
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  auto local = socket.local_endpoint(ec);
  if (ec) co_return;
  const std::string peer = endpoint_text(remote);
  if (!lan_peer_allowed(peer)) {
    socket.close(ec);  // closed unanswered, before a byte is read
    co_return;
  }
  const ConnectionOwner owner = connection_owner(*context, peer, remote, local);
  // Past the total only peers are refused: the clock and the user's own are never shut out by
  // peers holding every place, each keeps its own per-address share.
  if (book->peers[owner.key].http >= kHttpConnectionsPerPeer ||
      (book->http >= kHttpConnectionsTotal && owner.rank == LanOwnerRank::peer)) {
    // A refused connection still lets the peer's book entry be dropped when it holds nothing else.
    book->drop_peer_if_idle(owner.key);
    socket.close(ec);
    co_return;
  }
  // The slot holds this connection's place in the book until the coroutine ends or release is
  // called.
  PeerSlot slot(book, owner.key, false);
  beast::tcp_stream stream(std::move(socket));

  // The whole head within its deadline, however it is cut up.
  const auto head_deadline = std::chrono::steady_clock::now() + context->times.head;
  std::string buffer;
  buffer.reserve(kHeadReadChunk);
  std::size_t head_end = 0;
  for (;;) {
    char scratch[kHeadReadChunk];
    // Each read expires at the earlier of the head deadline and a per-read limit, so trickled
    // bytes cannot stretch the head past times.head, and no single read can stall longer than
    // times.head_read.
    stream.expires_at(std::min(head_deadline, std::chrono::steady_clock::now() + context->times.head_read));
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
    // An error, a timeout or the end of stream before a full head closes the connection with no
    // answer.
    if (rec || n == 0) co_return;
    buffer.append(scratch, n);
    if (auto end = find_head_end(buffer)) {
      head_end = *end;
      break;
    }
    // The limit is checked only when no head end was found, so the buffer can reach
    // kHeadBufferLimit plus one chunk before the connection is dropped.
    if (buffer.size() > kHeadBufferLimit) co_return;
  }
  const std::string_view head_bytes = std::string_view(buffer).substr(0, head_end);
  // A NUL would cut a name short in the file calls behind a route (a note's ".md" after it).
  if (head_bytes.find('\0') != std::string_view::npos) {
    const std::string refused = lan_json_response(kHttpBadRequest, std::nullopt, R"({"ok":false,"error":"bad_request"})");
    co_await write_all(stream, refused);
    co_return;
  }
  // A head that cannot be parsed closes the connection with no answer.
  auto request = parse_request_head(head_bytes);
  if (!request) co_return;
  // rest holds any body bytes that arrived with the head, after the four-byte terminator at
  // head_end.
  std::string rest = buffer.substr(head_end + 4);

  // Several Host lines are refused with 400, so the host check is never made against only one of
  // them.
  if (request->host_lines > 1) {
    const std::string refused = lan_json_response(kHttpBadRequest, std::nullopt, R"({"ok":false,"error":"bad_request"})");
    co_await write_all(stream, refused);
    co_return;
  }
  if (!lan_host_allowed(request->header("host"))) {
    const std::string refused = lan_json_response(kHttpForbidden, std::nullopt, R"({"ok":false,"error":"host_not_allowed"})");
    co_await write_all(stream, refused);
    co_return;
  }
  // The loopback bridge's origins are allowed only while it reports a port.
  auto origins = hub_origins(context->bridge_port ? context->bridge_port() : std::nullopt);
  OriginCheck origin = check_origin(*request, origins);
  if (!origin.allowed) {
    const std::string refused = lan_json_response(kHttpForbidden, std::nullopt, R"({"ok":false,"error":"origin_not_allowed"})");
    co_await write_all(stream, refused);
    co_return;
  }

  Answer answer;
  // Once the origin passes, an OPTIONS request on any path is answered with no content, without
  // routing.
  if (request->method == "OPTIONS") {
    const std::string no_content = lan_no_content_response(origin.echo);
    co_await write_all(stream, no_content);
    co_return;
  }
  if (request->path == "/api/v1/realtime/ws") {
    auto key = trim(request->header("sec-websocket-key").value_or(""));
    // An upgrade needs GET, an Upgrade header that asks for a WebSocket, and a non-empty key;
    // anything else on this path answers 426.
    if (request->method == "GET" && header_requests_websocket(request->header("upgrade")).value_or(false) && !key.empty()) {
      auto link = std::make_shared<SessionLink>();
      link->channel = std::make_shared<OutChannel>(stream.get_executor(), kWsQueueMessages);
      link->executor = stream.get_executor();
      link->peer = peer;
      link->owner = owner.key;
      link->rank = owner.rank;
      auto session_slot = take_session_slot(*book, book, link);
      // When take_session_slot refuses, the connection is closed with no answer.
      if (!session_slot) {
        stream.socket().close(ec);
        co_return;
      }
      slot.release();  // the connection is counted as a session from here on
      const bool acting = owner.acting();
      stream.expires_after(kAnswerWriteDeadline);
      const std::string upgrade = lan_upgrade_response(key, origin.echo);
      // The upgrade answer has its own write deadline; if it fails, the link is ended before any
      // session runs.
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(upgrade), asio::as_tuple(use_awaitable));
      if (wec) {
        link->end();
        co_return;
      }
      // Without this, the stream's expiry from the upgrade write would cut the session off after
      // kAnswerWriteDeadline.
      stream.expires_never();
      co_await run_lan_ws_session(stream, *context, *runtime, link, acting,
                                  std::make_shared<PeerSlot>(std::move(*session_slot)));
      co_return;
    }
    answer = {kHttpUpgradeRequired, R"({"ok":false,"error":"websocket_upgrade_required"})"};
  } else if (request->method == "GET" && request->path == "/api/v1/lan/status") {
    LanClockBridge bridge = context->bridge;
    answer.status = kHttpOk;
    // The job holds its own copy of the bridge. An exception while building the status still
    // answers 200, with {"ok":false}.
    std::function<std::string()> job = [bridge] {
      try {
        return json_record::dump_compact(lan_realtime_status_json(bridge));
      } catch (const std::exception&) {
        return std::string(R"({"ok":false})");
      }
    };
    answer.body = co_await on_blocking_pool<std::string>(*runtime, std::move(job));
  } else if (request->method == "GET" &&
             (request->path == "/api/v1/notes/list" || request->path == "/api/v1/notes/search" ||
              request->path == "/api/v1/notes/read")) {
    // With no folder callback the path is empty; canonical then fails, so listing and searching
    // give nothing and a read answers 404.
    auto folder = context->notes_folder ? context->notes_folder() : std::filesystem::path();
    std::string path = request->path, query = request->query;
    // answer_notes_route returns a value for each of the three paths matched above, so the
    // dereference always has one.
    std::function<LanNotesAnswer()> job = [folder, path, query] { return *answer_notes_route(path, query, folder); };
    auto notes = co_await on_blocking_pool<LanNotesAnswer>(*runtime, std::move(job));
    answer = {notes.status_line, std::move(notes.body)};
  } else if (request->method == "POST" && request->path == "/v1/audio/transcriptions") {
    // Recognition spends the user's cloud account.
    if (!owner.acting())
      answer = {kHttpForbidden, R"({"ok":false,"error":"peer_not_allowed"})"};
    else
      answer = co_await transcription_route(stream, *request, rest, *context, *runtime);
  } else {
    // Every other method and path pair answers 404.
    answer = {kHttpNotFound, R"({"ok":false,"error":"not_found"})"};
  }
  // Every routed answer goes out through one response that echoes the allowed origin.
  const std::string reply = lan_json_response(answer.status, origin.echo, answer.body);
  co_await write_all(stream, reply);
  // After the answer only the send side is shut; the socket itself closes when the stream is
  // destroyed as the coroutine ends.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<LanServerContext> context,
                            Runtime* runtime) {
  // One timer, reused to pause between retries after an accept error.
  asio::steady_timer pause(acceptor->get_executor());
  // One book per accept loop, shared by every connection it spawns, so quotas count across all of
  // them.
  auto book = std::make_shared<PeerBook>();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      // A closed acceptor ends the loop; any other error waits kAcceptRetryPause before the next
      // accept, so repeated errors do not spin.
      if (!acceptor->is_open()) co_return;
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    // Each connection runs detached and keeps the shared context and book alive for as long as it
    // needs them.
    asio::co_spawn(acceptor->get_executor(), serve_lan_http_connection(std::move(socket), context, runtime, book),
                   asio::detached);
  }
}

}  // namespace

void run_lan_accept_loop(Runtime& runtime, int listener_fd, LanServerContext context) {
  auto& io = server_io(runtime);
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  // A context supplied without a memory budget gets one of kLanMemoryBudget here.
  if (!context.memory) context.memory = std::make_shared<LanMemoryBudget>(kLanMemoryBudget);
  boost::system::error_code ec;
  acceptor->assign(tcp::v4(), listener_fd, ec);
  if (ec) {
    // When the socket cannot be assigned, the failure is recorded in the runtime record and no
    // loop starts.
    if (context.bridge.runtime)
      context.bridge.runtime->write([&](LanRealtimeRuntime& s) {
        s.running = false;
        s.bind_error = "LAN listener could not join the runtime: " + ec.message();
      });
    return;
  }
  // The context moves into a shared_ptr that every connection shares; runtime is passed as a
  // pointer, so it must outlive the loop.
  asio::co_spawn(io, accept_loop(acceptor, std::make_shared<LanServerContext>(std::move(context)), &runtime),
                 asio::detached);
}

}  // namespace kh
