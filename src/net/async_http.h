#pragma once
// One plain-HTTP request as a task of the I/O runtime: it waits without holding a thread, so that
// many slow answers (a local model thinking for a minute) cost no pool thread each.
#include <boost/asio/awaitable.hpp>
#include <variant>

#include "net/http_client.h"

namespace kh {

// Whether http_send_async can send to `url` ("http://" only; other schemes go through http_send).
bool async_http_supports(const std::string& url);

// Sends `request` like http_send (the client's connect and whole-request deadlines, the body limit,
// no proxy, no redirects) on the calling coroutine's executor. Multipart and streamed bodies are
// not supported here.
boost::asio::awaitable<std::variant<HttpResponse, HttpError>> http_send_async(HttpClientConfig client, HttpRequest request);

}  // namespace kh
