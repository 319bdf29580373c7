#pragma once
// The local brains: an OpenClaw agent, an Ollama server or the coding terminal answer a prompt
// without the vendor cloud. Blocks; safe to call from any thread.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/settings.h"
#include "net/http_client.h"

namespace kh {

struct LocalBrainReply {
  std::string brain_used;
  std::string reply;                 // text to speak or show; a help text on failure
  std::optional<std::string> error;  // only when ok is false
  bool ok = false;
};

// Runs the named brain ("openclaw", "ollama", "terminal"), or the setting `local_brain_target`
// when none is named, with its fallbacks. Always returns a reply; never fails as a call.
LocalBrainReply ask_local_brain(const std::optional<std::string>& target, const std::string& prompt,
                                const DesktopSettings& settings, bool allow_openclaw_cli);

// Runs blocking work away from the I/O thread and waits for it; false when it found no place and
// never ran the work.
using BlockingWork = std::function<boost::asio::awaitable<bool>(std::function<void()>)>;

// How the asynchronous chain reaches the world: `send` sends a brain's HTTP request, `blocking`
// runs blocking work (the coding terminal, the OpenClaw command line); when that never ran, the
// brain fails as if the work had failed.
struct LocalBrainIo {
  std::function<boost::asio::awaitable<std::variant<HttpResponse, HttpError>>(HttpClientConfig, HttpRequest)> send;
  BlockingWork blocking;
};

// The same chain as a task of the I/O runtime.
boost::asio::awaitable<LocalBrainReply> ask_local_brain_async(std::optional<std::string> target, std::string prompt,
                                                              DesktopSettings settings, bool allow_openclaw_cli,
                                                              LocalBrainIo io);

}  // namespace kh
