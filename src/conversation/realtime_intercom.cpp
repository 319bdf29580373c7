// The Realtime WebSocket runs on its own io_context: every step is bounded by the exchange's
// deadline, and a missed deadline closes the socket.
#include "conversation/realtime_intercom.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include "audio/toolkit.h"
#include "chat/intercom_key.h"
#include "core/json_limits.h"
#include "core/text.h"
#include "link/base64.h"
#include "core/json_record.h"
#include "net/service_owner.h"

namespace kh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The limit applies to the decoded reply bytes gathered from audio deltas. Each delta is checked
// against it before it is appended, and a reply that would pass it fails the whole turn.
constexpr std::size_t kAudioCeilingBytes = 1536000;  // 32 s of 24 kHz 16-bit audio
// Each input_audio_buffer.append message carries at most this many raw PCM bytes, which is half a
// second at 24 kHz with two bytes per sample. For example, a 3 s recording of 48000 samples at 16
// kHz becomes 72000 samples, or 144000 bytes, and goes out as six appends.
constexpr std::size_t kAppendBytes = 24000;
// Returned by both the connect path and the session whenever step reports that the deadline
// passed.
constexpr const char* kTimedOut = "OpenAI Realtime timed out";

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// connect_realtime_intercom sets exactly one of plain and secure, chosen by the URL scheme.
// socket, close and with_ws rely on that. Every asynchronous step runs on io, and buffer is
// cleared and reused for each read.
struct RealtimeConnection::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  beast::flat_buffer buffer;

  // Reaches the TCP socket under whichever stream exists. It dereferences secure when plain is
  // null, so it needs one of them to be set.
  tcp::socket& socket() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*secure).socket();
  }
  // Errors go into ec and are dropped. Closing the socket makes any pending operation complete
  // with an error, which is what lets step drain after a timeout.
  void close() {
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
  // Runs one asynchronous step until it completes or the deadline passes (nothing: timed out).
  template <class Start>
  std::optional<beast::error_code> step(Clock::time_point deadline, Start start) {
    // The handler only records completion. run_until returns at the deadline or once the
    // io_context runs out of work, and restart is needed because the previous run left it stopped.
    // On a timeout, close aborts the operation, and run then lets its handler fire. That handler
    // captures done and result by reference, so it must run before they go out of scope.
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    io.restart();
    io.run_until(deadline);
    if (done) return result;
    close();
    io.restart();
    io.run();
    return std::nullopt;
  }
  // Calls f on the active stream. Both calls must return the same type, because the return type is
  // deduced from both return statements.
  template <class F>
  auto with_ws(F&& f) {
    if (plain) return f(*plain);
    return f(*secure);
  }
};

// The connection owns the Impl. When the connection is destroyed it closes the socket, and the
// moved-from objects left by the defaulted moves hold a null impl_, which the destructor skips.
RealtimeConnection::RealtimeConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealtimeConnection::~RealtimeConnection() {
  if (impl_) impl_->close();  // dropped without a closing handshake
}
RealtimeConnection::RealtimeConnection(RealtimeConnection&&) noexcept = default;
RealtimeConnection& RealtimeConnection::operator=(RealtimeConnection&&) noexcept = default;

std::string default_realtime_url() { return "wss://api.openai.com/v1/realtime?model=gpt-realtime"; }

// Output i sits at input position 2i/3 and mixes the two neighbouring samples with weights r/3 and
// (3−r)/3. Past the end, the last sample is repeated. For example, [0, 300, 600, 900] becomes [0,
// 200, 400, 600, 800, 900]. The arithmetic is done in int, so 3 × 32767 cannot overflow.
std::vector<std::int16_t> upsample_16k_to_24k(const std::vector<std::int16_t>& x) {
  const std::size_t n = x.size();
  std::vector<std::int16_t> y(3 * n / 2);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::size_t u = 2 * i / 3;
    const int r = static_cast<int>(2 * i % 3);
    const int a = x[u];
    const int b = u + 1 < n ? x[u + 1] : x[u];
    y[i] = static_cast<std::int16_t>((r * b + (3 - r) * a) / 3);  // truncates toward zero
  }
  return y;
}

// The trimmed key is rejected if it holds any byte below 0x20 or 0x7f, so a newline or other
// control byte never reaches the Authorization header.
Result<RealtimeConnection> connect_realtime_intercom(const std::string& key, const std::string& url,
                                                     Clock::time_point deadline) {
  const std::string bearer = "Bearer " + trim(key);
  for (unsigned char c : bearer) {
    if (c < 0x20 || c == 0x7f) return fail("Invalid OpenAI key");
  }
  // A "wss" scheme, in any letter case, selects TLS, and every other scheme gets a plain socket.
  // The port defaults to 443 or 80. The target is the encoded path and query, or "/" when both are
  // empty.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("OpenAI Realtime connection failed: invalid URL");
  const bool tls = ascii_lower(parsed->scheme()) == "wss";
  std::string host(parsed->encoded_host());
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string target(parsed->encoded_resource());
  if (target.empty()) target = "/";

  auto impl = std::make_unique<RealtimeConnection::Impl>();
  auto failed = [](const std::string& text) { return fail("OpenAI Realtime connection failed: " + text); };
  // Name resolution is synchronous, so it is not bounded by the deadline. Only the later steps
  // are.
  tcp::resolver resolver(impl->io);
  beast::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return failed(ec.message());
  if (tls) {
    // The peer is verified against the default CA paths. SNI carries the host, and the certificate
    // must match that host name.
    impl->tls.set_default_verify_paths();
    impl->tls.set_verify_mode(asio::ssl::verify_peer);
    impl->secure = std::make_unique<TlsWs>(impl->io, impl->tls);
    if (!SSL_set_tlsext_host_name(impl->secure->next_layer().native_handle(), host.c_str())) {
      return failed("could not set the TLS server name");
    }
    impl->secure->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->io);
  }
  auto& raw = impl->socket();
  (void)raw;
  // A TCP connect error counts as true, so a timeout (nullopt) and a failure (a set error) are
  // reported apart.
  auto connected = impl->step(deadline, [&](auto done) {
    if (impl->plain) beast::get_lowest_layer(*impl->plain).async_connect(endpoints, done);
    else beast::get_lowest_layer(*impl->secure).async_connect(endpoints, done);
  });
  if (!connected) return fail(kTimedOut);
  if (*connected) return failed(connected->message());
  // The key goes out with the upgrade: a service on loopback must be the user's own, root's or a
  // system account's.
  if (auto owner = check_connected_service(impl->socket(), platform::LoopbackOwners::services); !owner)
    return failed(owner.error());
  // The TLS handshake comes after the owner check, and the key is sent later still, with the
  // upgrade.
  if (impl->secure) {
    auto shaken = impl->step(deadline, [&](auto done) {
      impl->secure->next_layer().async_handshake(asio::ssl::stream_base::client, done);
    });
    if (!shaken) return fail(kTimedOut);
    if (*shaken) return failed(shaken->message());
  }
  // The Host header is host:port only when the URL named a port, and the bare host otherwise.
  std::string host_header = host + (parsed->has_port() ? ":" + port : "");
  auto upgraded = impl->with_ws([&](auto& ws) {
    // The decorator adds the Authorization header to the upgrade request. read_message_max makes
    // any incoming message over 8 MiB fail its read.
    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& request) {
      request.set(beast::http::field::authorization, bearer);
    }));
    ws.read_message_max(8 * 1024 * 1024);
    return impl->step(deadline, [&](auto done) { ws.async_handshake(host_header, target, done); });
  });
  if (!upgraded) return fail(kTimedOut);
  if (*upgraded) return failed(upgraded->message());
  return RealtimeConnection(std::move(impl));
}

// The connection is taken by value, so its destructor closes the socket when this function returns
// on any path.
Result<RealtimeIntercomReply> run_realtime_intercom_session(RealtimeConnection connection,
                                                            const std::vector<std::int16_t>& samples,
                                                            const std::string& instructions,
                                                            const std::vector<std::pair<std::string, std::string>>& history,
                                                            Clock::time_point deadline) {
  auto& c = connection.impl();
  // Each message goes out as one text frame. Every write shares the session's single deadline, so
  // slow writes eat into the time left for reading.
  auto send = [&](const nlohmann::json& message) -> Status {
    std::string text = json_record::dump_compact(message);
    auto written = c.with_ws([&](auto& ws) {
      ws.text(true);
      return c.step(deadline, [&](auto done) { ws.async_write(asio::buffer(text), done); });
    });
    if (!written) return fail(kTimedOut);
    if (*written) return fail(written->message());
    return {};
  };

  // Input and output are both 24 kHz PCM, and input is transcribed. Turn detection is null, and
  // the code below commits the buffer and asks for the response itself.
  nlohmann::json pcm_format = {{"rate", 24000}, {"type", "audio/pcm"}};
  nlohmann::json session = {
      {"type", "session.update"},
      {"session",
       {{"audio",
         {{"input", {{"format", pcm_format}, {"transcription", {{"model", "whisper-1"}}}, {"turn_detection", nullptr}}},
          {"output", {{"format", pcm_format}, {"voice", "alloy"}}}}},
        {"instructions", instructions},
        {"output_modalities", {"audio"}},
        {"type", "realtime"}}}};
  if (auto sent = send(session); !sent) return fail(sent.error());
  // History pairs become prior conversation items: users as input_text and assistants as
  // output_text. An empty half of a pair is not sent.
  auto item = [](const char* role, const char* type, const std::string& text) {
    return nlohmann::json{
        {"type", "conversation.item.create"},
        {"item", {{"type", "message"}, {"role", role}, {"content", {{{"type", type}, {"text", text}}}}}}};
  };
  for (const auto& [user, assistant] : history) {
    if (!user.empty()) {
      if (auto sent = send(item("user", "input_text", user)); !sent) return fail(sent.error());
    }
    if (!assistant.empty()) {
      if (auto sent = send(item("assistant", "output_text", assistant)); !sent) return fail(sent.error());
    }
  }
  // Samples are serialized little-endian, low byte first. For example, −2 is 0xFFFE and goes out
  // as FE FF.
  auto upsampled = upsample_16k_to_24k(samples);
  std::string pcm;
  pcm.reserve(upsampled.size() * 2);
  for (std::int16_t s : upsampled) {
    auto v = static_cast<std::uint16_t>(s);
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  // The last chunk may be shorter, since substr clamps it. An empty recording sends no append, but
  // the commit and response.create still go out in that order.
  for (std::size_t at = 0; at < pcm.size(); at += kAppendBytes) {
    nlohmann::json append = {{"type", "input_audio_buffer.append"},
                             {"audio", base64_encode(std::string_view(pcm).substr(at, kAppendBytes))}};
    if (auto sent = send(append); !sent) return fail(sent.error());
  }
  if (auto sent = send({{"type", "input_audio_buffer.commit"}}); !sent) return fail(sent.error());
  if (auto sent = send({{"type", "response.create"}}); !sent) return fail(sent.error());

  RealtimeIntercomReply reply;
  std::string audio;
  auto text_of = [](const nlohmann::json& event, const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Each read clears the buffer so that one event is parsed alone. Binary frames, non-object JSON
  // and unknown event types are skipped. Only response.done, an error event, a close, a read
  // failure, bad audio, the audio ceiling or the deadline end the loop.
  for (;;) {
    c.buffer.clear();
    auto read = c.with_ws([&](auto& ws) { return c.step(deadline, [&](auto done) { ws.async_read(c.buffer, done); }); });
    if (!read) return fail(kTimedOut);
    // A normal close or EOF before response.done gets its own message, separate from other read
    // errors.
    if (*read == websocket::error::closed || *read == asio::error::eof) return fail("OpenAI closed the voice session");
    if (*read) return fail(read->message());
    const bool is_text = c.with_ws([](auto& ws) { return ws.got_text(); });
    if (!is_text) continue;
    nlohmann::json event;
    try {
      event = parse_outside_json(beast::buffers_to_string(c.buffer.data()));
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
    if (!event.is_object()) continue;
    const std::string type = text_of(event, "type");
    if (type == "response.output_audio.delta") {
      auto bytes = base64_decode(text_of(event, "delta"));
      if (!bytes) return fail("Invalid OpenAI audio");
      // Checked before appending: the clip must fit the clock's buffer.
      if (audio.size() + bytes->size() > kAudioCeilingBytes) return fail("Reply exceeded clock audio capacity");
      audio += *bytes;
    } else if (type == "conversation.item.input_audio_transcription.completed") {
      reply.user_transcript = text_of(event, "transcript");
    } else if (type == "response.output_audio_transcript.done") {
      reply.assistant_transcript = text_of(event, "transcript");
    } else if (type == "error") {
      std::string code = "request failed";
      if (auto error = event.find("error"); error != event.end() && error->is_object()) {
        if (auto c2 = error->find("code"); c2 != error->end() && c2->is_string()) code = c2->get<std::string>();
      }
      return fail("OpenAI Realtime: " + code);
    } else if (type == "response.done") {
      std::string status;
      if (auto response = event.find("response"); response != event.end() && response->is_object()) {
        status = text_of(*response, "status");
      }
      if (status != "completed" || audio.empty()) return fail("OpenAI did not complete the audio reply");
      // The bytes are read back as little-endian samples, and an odd trailing byte is dropped. The
      // 24 kHz audio is then resampled to 16 kHz and encoded as IMA-ADPCM.
      std::vector<std::int16_t> at24(audio.size() / 2);
      for (std::size_t i = 0; i < at24.size(); ++i) {
        at24[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(audio[2 * i]) |
                                            (static_cast<std::uint8_t>(audio[2 * i + 1]) << 8));
      }
      reply.clip = encode_ima_adpcm(resample_to_16k(24000, at24));
      return reply;
    }
  }
}

// A non-blank given key is passed untrimmed, since connect trims it. The test only opens the
// socket within 12 seconds and sends no session, so a rejected key shows up as a failed upgrade.
Status test_openai_intercom_key(const std::optional<std::string>& key, const std::string& url) {
  std::string chosen;
  if (key && !trim(*key).empty()) {
    chosen = *key;
  } else {
    auto stored = load_intercom_openai_key();
    if (!stored) return fail(stored.error());
    chosen = *stored;
  }
  auto connection = connect_realtime_intercom(chosen, url, Clock::now() + std::chrono::seconds(12));
  if (!connection) return fail(connection.error());
  return {};
}

}  // namespace kh
