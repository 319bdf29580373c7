#pragma once
// One plain-HTTP request as a task of the I/O runtime: it waits without holding a thread, so that
// many slow answers (a local model thinking for a minute) cost no pool thread each.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <list>
#include <memory>
#include <variant>

#include "net/http_client.h"

namespace kh {

// Ends work in flight from outside (the requests of a LAN session that has ended): once stopped,
// every registered stop runs, and so does each one registered later, at once. Used on one thread
// (the I/O thread that runs the work).
class StopSignal {
 public:
  class Registration;
  // Runs `stop` when the signal is stopped (at once if it already is), for as long as the
  // returned registration lives.
  [[nodiscard]] std::shared_ptr<Registration> on_stop(std::function<void()> stop);
  void stop();
  bool stopped() const { return stopped_; }

 private:
  struct Entry {
    std::function<void()> stop;
    bool active = true;
  };
  std::list<std::shared_ptr<Entry>> entries_;
  bool stopped_ = false;

 public:
  class Registration {
   public:
    Registration(StopSignal& signal, std::list<std::shared_ptr<Entry>>::iterator at) : signal_(signal), at_(at) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      (*at_)->active = false;
      signal_.entries_.erase(at_);
    }

   private:
    StopSignal& signal_;
    std::list<std::shared_ptr<Entry>>::iterator at_;
  };
};

// Whether http_send_async can send to `url` ("http://" only; other schemes go through http_send).
bool async_http_supports(const std::string& url);

// Sends `request` like http_send (the client's connect and whole-request deadlines, the body limit,
// no proxy, no redirects) on the calling coroutine's executor. The host's name lookup has a
// deadline of its own, the client's connect timeout. When `stop` is stopped the request fails at
// once: its connection is closed, or it never starts. Multipart and streamed bodies are not
// supported here.
boost::asio::awaitable<std::variant<HttpResponse, HttpError>> http_send_async(
    HttpClientConfig client, HttpRequest request, std::shared_ptr<StopSignal> stop = nullptr);

}  // namespace kh
