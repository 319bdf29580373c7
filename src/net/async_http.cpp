#include "net/async_http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

#include "core/text.h"
#include "net/service_owner.h"

namespace kh {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An answer larger than this is refused when the request names no limit of its own.
constexpr std::size_t kDefaultBodyLimit = 8 * 1024 * 1024;

HttpError failure_of(const boost::system::error_code& ec, HttpFailure otherwise, std::string_view during) {
  if (ec == beast::error::timeout) return HttpError{HttpFailure::timeout, std::string(during) + " timed out"};
  if (ec == http::error::body_limit) return HttpError{HttpFailure::body_too_large, "response body too large"};
  return HttpError{otherwise, std::string(during) + " failed: " + ec.message()};
}

HttpError stopped_error() {
  return HttpError{HttpFailure::stopped, "request stopped"};
}

}  // namespace

// A name lookup that may outlive its request: a lookup past its deadline is abandoned, and its late
// answer lands here and is dropped. Outside the anonymous namespace: the request's coroutine frame,
// which has external linkage, holds it.
struct HttpLookup {
  explicit HttpLookup(const asio::any_io_executor& executor) : resolver(executor), timer(executor) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>> found;
};

std::shared_ptr<StopSignal::Registration> StopSignal::on_stop(std::function<void()> stop) {
  if (stopped_) {
    stop();
    return nullptr;
  }
  entries_.push_back(std::make_shared<Entry>(Entry{std::move(stop)}));
  return std::make_shared<Registration>(*this, std::prev(entries_.end()));
}

void StopSignal::stop() {
  if (stopped_) return;
  stopped_ = true;
  // A stop may end a registration (its work completes inline): run them from a copy.
  const std::vector<std::shared_ptr<Entry>> entries(entries_.begin(), entries_.end());
  for (const auto& entry : entries)
    if (entry->active) entry->stop();
}

bool async_http_supports(const std::string& url) {
  const std::string text = trim(url);  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(text);
  return parsed && ascii_lower(std::string(parsed->scheme())) == "http" && !parsed->host_address().empty();
}

// GCC 12 pairs the aligned_alloc inlined from Asio's coroutine frame allocator with the frame's
// own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::variant<HttpResponse, HttpError>> http_send_async(HttpClientConfig client, HttpRequest request,
                                                                       std::shared_ptr<StopSignal> stop) {
  if (stop && stop->stopped()) co_return stopped_error();
  for (const auto& [name, value] : request.headers)
    if (!is_safe_header_value(value) || name.empty() || !is_safe_header_value(name))
      co_return HttpError{HttpFailure::other, "invalid header " + name};
  const std::string url = trim(request.url);  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || ascii_lower(std::string(parsed->scheme())) != "http")
    co_return HttpError{HttpFailure::other, "unsupported URL"};
  std::string host(parsed->host_address());
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto total = request.timeout.value_or(client.total_timeout);
  const auto connect = request.connect_timeout.value_or(client.connect_timeout);

  // The lookup runs on the resolver's own thread, where it cannot be interrupted: past its deadline
  // (or when stopped) the request goes on without it.
  auto lookup = std::make_shared<HttpLookup>(executor);
  lookup->timer.expires_at(std::min(started + connect, started + total));
  lookup->resolver.async_resolve(host, port, [lookup](boost::system::error_code ec, tcp::resolver::results_type found) {
    lookup->found.emplace(ec, std::move(found));
    lookup->timer.cancel();
  });
  {
    auto waiting = stop ? stop->on_stop([lookup] { lookup->timer.cancel(); }) : nullptr;
    co_await lookup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!lookup->found) {
    lookup->resolver.cancel();
    if (stop && stop->stopped()) co_return stopped_error();
    co_return HttpError{HttpFailure::timeout, "resolve timed out"};
  }
  if (stop && stop->stopped()) co_return stopped_error();
  auto [rec, endpoints] = std::move(*lookup->found);
  if (rec) co_return HttpError{HttpFailure::connect, "resolve failed: " + rec.message()};

  beast::tcp_stream stream(executor);
  // Stopping closes the connection under whatever step is waiting on it.
  auto connected = stop ? stop->on_stop([&stream] { stream.close(); }) : nullptr;
  const auto connect_from = std::chrono::steady_clock::now();
  stream.expires_at(std::min(connect_from + connect, started + total));
  auto [cec, reached] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (stop && stop->stopped()) co_return stopped_error();
  if (cec) co_return failure_of(cec, HttpFailure::connect, "connect");
  // As in http_send: a service on loopback must be one of the client's owners before it hears a thing.
  if (auto owner = check_connected_service(stream.socket(), client.loopback_owners); !owner)
    co_return HttpError{HttpFailure::other, owner.error()};

  stream.expires_at(started + total);
  http::request<http::string_body> out;
  out.method_string(request.method);
  out.target(target);
  out.version(11);
  out.set(http::field::host, std::string(parsed->encoded_host_and_port()));
  out.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  out.body() = std::move(request.body);
  out.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  if (stop && stop->stopped()) co_return stopped_error();
  if (wec) co_return failure_of(wec, HttpFailure::other, "send");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(request.max_body_bytes.value_or(kDefaultBodyLimit));
  auto [eec, got] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (stop && stop->stopped()) co_return stopped_error();
  if (eec) co_return failure_of(eec, HttpFailure::other, "receive");
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  auto& answer = parser.get();
  HttpResponse response;
  response.status = static_cast<long>(answer.result_int());
  for (const auto& field : answer)
    response.headers.emplace_back(ascii_lower(std::string(field.name_string())), trim(std::string(field.value())));
  response.body = std::move(answer.body());
  co_return response;
}
#pragma GCC diagnostic pop

}  // namespace kh
