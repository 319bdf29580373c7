/*
 * Simulates the clock on a pseudo-terminal plus an HTTP server. A serial thread reads
 * newline-ended frames from the master side, answers each through a registered handler or a
 * built-in default, and writes the reply lines back after their delays. The HTTP server calls
 * serve_http on the same Impl. Handlers, device info, the frame and command records, the log sink
 * and the power-cycle window share one mutex, while a second mutex keeps terminal writes from
 * interleaving. A wake pipe lets the destructor end any poll or pause so the thread can be joined.
 */
#include "support/sim_clock.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include "core/text.h"
#include "link/base64.h"

namespace kh::test {

SimLine sim_pong(const std::string& text) {
  return {"@@HIL_PONG:" + text + "@@"};
}
SimLine sim_ack(const std::string& action, const std::string& text) {
  return {"@@HIL_ACK:" + action + ":" + text + "@@"};
}
SimLine sim_short_ack(const std::string& text) {
  return {"@@HIL:ACK=B64_MCP:" + text + "@@"};
}
SimLine sim_config_json(const nlohmann::json& document) {
  // The document travels inside the frame as base64 of its compact dump.
  return sim_config_json_raw(base64_encode(document.dump()));
}
SimLine sim_config_json_raw(const std::string& payload) {
  return {"@@CONFIG_JSON:" + payload + "@@"};
}
SimLine sim_hil_err(const std::string& message) {
  return {"@@HIL_ERR:" + message + "@@"};
}
SimLine sim_info(const nlohmann::json& info) {
  return {"@@HIL_INFO:" + info.dump() + "@@"};
}
// Only the delay changes. The serial loop waits that long before writing the line, and a stop
// during the wait drops this line and the ones after it.
SimLine sim_after(int delay_ms, SimLine line) {
  line.delay_ms = delay_ms;
  return line;
}

nlohmann::json sim_default_info() {
  return {{"fw_variant", "parley-clock"},
          {"fw_version", "1.0.6"},
          {"device_mac", "AA:BB:CC:DD:EE:01"},
          {"wifi_ip", ""},
          {"is_ap", false},
          {"model", "RZ-40"}};
}

struct SimClock::Impl {
  int master = -1;
  int slave = -1;  // kept open so the terminal survives the hub's opens and closes
  int wake[2] = {-1, -1};
  std::thread serial_thread;
  std::promise<void> serving;  // kept once the serial thread is in its loop
  std::atomic<bool> stopping{false};
  std::atomic<bool> unplugged{false};
  std::atomic<std::size_t> line_rate{0};
  std::unique_ptr<HttpServer> http;

  mutable std::mutex mutex;
  std::mutex write_mutex;
  std::map<std::string, SimSerialHandler> serial_handlers;
  std::map<std::string, SimMcpHandler> mcp_handlers;
  std::map<std::string, HttpHandler> http_routes;
  nlohmann::json info = sim_default_info();
  std::vector<std::string> frames;
  std::vector<SimMcpRecord> commands;
  std::function<void(const std::string&)> log;
  std::chrono::steady_clock::time_point down_from{}, down_until{};

  // Offline only within [down_from, down_until). Both default to the same time point, so the
  // window is empty until power_cycle sets it.
  bool is_offline() {
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    return now >= down_from && now < down_until;
  }

  // The sink is copied under the lock and called outside it, so a log callback may call back into
  // the simulator without deadlocking on the non-recursive mutex.
  void note(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard lock(mutex);
      sink = log;
    }
    if (sink) sink(line);
  }

  // Sleeps, waking early when the simulator stops. False when it stopped.
  bool pause(int ms) {
    // A zero or negative delay does not sleep. The destructor's wake byte is never read, so once
    // it is written this poll and every later one return at once.
    if (ms <= 0) return !stopping;
    pollfd p{wake[0], POLLIN, 0};
    ::poll(&p, 1, ms);
    return !stopping;
  }

  // Writes everything unless the simulator stops or the hub stops reading for a long time.
  void pace(std::size_t bytes) {
    // With a rate set, sleeps bytes/rate seconds to mimic a slow line; for example 960 bytes at
    // 9600 bytes per second sleeps 100 ms. A rate of 0 means no pacing.
    if (const std::size_t rate = line_rate) std::this_thread::sleep_for(std::chrono::nanoseconds(bytes * 1000000000ull / rate));
  }

  void write_all(const std::string& bytes) {
    std::lock_guard lock(write_mutex);
    pace(bytes.size());
    std::size_t done = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < bytes.size() && !stopping && std::chrono::steady_clock::now() < give_up) {
      // The master is non-blocking. On EAGAIN or EINTR the loop waits up to 50 ms for room or a
      // stop; it gives up on any other error or after 10 s in total.
      ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, 50);
    }
  }

  nlohmann::json mcp_reply(const nlohmann::json& command, const std::string& via) {
    SimMcpHandler handler;
    {
      std::lock_guard lock(mutex);
      commands.push_back({via, command});
      // A command without a string action uses the empty name, so a handler registered under ""
      // receives it.
      std::string action = command.is_object() && command.contains("action") && command["action"].is_string()
                               ? command["action"].get<std::string>()
                               : std::string();
      if (auto it = mcp_handlers.find(action); it != mcp_handlers.end()) handler = it->second;
    }
    // Without a handler, every command is answered with {"ok":true}.
    return handler ? handler(command) : nlohmann::json{{"ok", true}};
  }

  // Keys are tried in order, so an exact key beats the "*" fallback. `matched` is left unchanged
  // when nothing matches.
  SimSerialHandler find_handler(std::initializer_list<std::string> keys, std::string& matched) {
    std::lock_guard lock(mutex);
    for (const auto& key : keys) {
      if (auto it = serial_handlers.find(key); it != serial_handlers.end()) {
        matched = key;
        return it->second;
      }
    }
    return {};
  }

  // Every frame is recorded before the offline check, so a clock that is down still shows what the
  // hub sent. Only @@HIL:...@@ frames are answered: bare words through a handler or a default
  // reply, B64_MCP actions after decoding the JSON, and other actions by name with an "ACTION:*"
  // fallback.
  SimReply answer(const std::string& frame) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
    }
    note("serial <- " + frame);
    if (is_offline()) return {};
    SimSerialRequest request{frame, "", "", std::nullopt};
    // The minimum size of 8 covers the six-byte prefix and the two-byte suffix, so the body below
    // may be empty but is never cut short.
    if (!starts_with(frame, "@@HIL:") || !ends_with(frame, "@@") || frame.size() < 8) return {};
    std::string body = frame.substr(6, frame.size() - 8);

    if (body == "PING" || body == "INFO" || body == "REBOOT" || body == "REBOOT_DL" || body == "SHOT") {
      request.key = body;
      if (auto handler = find_handler({body}, request.key)) return handler(request);
      if (body == "PING") return {sim_pong()};
      if (body == "INFO") {
        std::lock_guard lock(mutex);
        return {sim_info(info)};
      }
      return {};
    }
    if (!starts_with(body, "ACTION:")) return {};
    request.action = body.substr(7);

    if (starts_with(request.action, "B64_MCP:")) {
      auto bytes = base64_decode(request.action.substr(8));
      if (bytes) {
        try {
          request.command = nlohmann::json::parse(*bytes);
        } catch (const nlohmann::json::exception&) {
        }
      }
      std::string action_name;
      if (request.command && request.command->is_object() && request.command->contains("action") &&
          (*request.command)["action"].is_string())
        action_name = (*request.command)["action"].get<std::string>();
      request.key = "MCP:" + action_name;
      if (auto handler = find_handler({"MCP:" + action_name, "MCP:*"}, request.key)) {
        if (request.command) {
          std::lock_guard lock(mutex);
          // A command taken by a serial handler is recorded here; one that falls through is
          // recorded inside mcp_reply, so each parsed command is recorded once.
          commands.push_back({"usb", *request.command});
        }
        return handler(request);
      }
      // A payload that is not base64 or not JSON gets HIL_ERR, unless an "MCP:" or "MCP:*" handler
      // has taken it.
      if (!request.command) return {sim_hil_err("invalid_b64_mcp")};
      return {sim_ack(request.action, mcp_reply(*request.command, "usb").dump())};
    }

    // The name is the text before the first ':', so "X:1" looks up "ACTION:X" and then "ACTION:*";
    // with no handler the whole action is acknowledged.
    std::string name = request.action.substr(0, request.action.find(':'));
    request.key = "ACTION:" + name;
    if (auto handler = find_handler({"ACTION:" + name, "ACTION:*"}, request.key)) return handler(request);
    return {sim_ack(request.action, "ok")};
  }

  // A handler that throws answers nothing (the hub sees a silent clock); the line goes on.
  SimReply guarded_answer(const std::string& frame) {
    try {
      return answer(frame);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[clock simulator] answering %s failed: %s\n", frame.substr(0, 80).c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[clock simulator] answering %s failed\n", frame.substr(0, 80).c_str());
    }
    return {};
  }

  void serve_serial() {
    std::string input;
    char buffer[4096];
    serving.set_value();
    while (!stopping) {
      pollfd p[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // A poll error other than EINTR ends the serial thread.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (stopping) return;
      if ((p[0].revents & POLLIN) == 0) {
        if (p[0].revents != 0) pause(10);  // no reader on the other side for a moment
        continue;
      }
      ssize_t n = ::read(master, buffer, sizeof(buffer));
      if (n <= 0) {
        // A failed or empty read waits 10 ms instead of spinning.
        pause(10);
        continue;
      }
      // Once unplugged, input is still read but dropped, so nothing is answered.
      if (unplugged) continue;
      pace(static_cast<std::size_t>(n));
      input.append(buffer, static_cast<std::size_t>(n));
      // A partial frame stays in input until its newline arrives.
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        std::string frame = trim(input.substr(0, end));
        input.erase(0, end + 1);
        for (const auto& line : guarded_answer(frame)) {
          if (!pause(line.delay_ms)) return;
          note("serial -> " + (line.text.size() > 200 ? line.text.substr(0, 200) + "..." : line.text));
          write_all(line.text + (line.line_feed ? "\n" : ""));
        }
      }
    }
  }

  ServedResponse serve_http(const ServedRequest& request) {
    // Unplugged or offline, the connection is closed without any reply. An unplugged clock's
    // requests are not passed to the log sink at all.
    if (unplugged) {
      ServedResponse gone;
      gone.close_without_answer = true;
      return gone;
    }
    note("http <- " + request.method + " " + request.target);
    if (is_offline()) {
      ServedResponse gone;
      gone.close_without_answer = true;
      return gone;
    }
    std::string path = request.target.substr(0, request.target.find('?'));
    HttpHandler route;
    {
      std::lock_guard lock(mutex);
      if (auto it = http_routes.find(request.method + " " + path); it != http_routes.end()) route = it->second;
    }
    if (route) return route(request);
    // Without a route, the MCP endpoint parses the body and answers through mcp_reply just as the
    // serial path does, recorded as coming over http. Invalid JSON gets a 400.
    if (request.method == "POST" && path == "/api/v1/agent/mcp") {
      nlohmann::json command;
      try {
        command = nlohmann::json::parse(request.body);
      } catch (const nlohmann::json::exception&) {
        return {400, "application/json", R"({"ok":false,"error":"invalid json"})"};
      }
      return {200, "application/json", mcp_reply(command, "http").dump()};
    }
    return {404, "text/plain", "not found"};
  }
};

SimClock::SimClock(SimClockOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (impl_->master < 0 || ::grantpt(impl_->master) != 0 || ::unlockpt(impl_->master) != 0)
    throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
  char name[256];
  if (::ptsname_r(impl_->master, name, sizeof(name)) != 0) throw std::runtime_error("ptsname_r failed");
  pty_path_ = name;
  impl_->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (impl_->slave < 0) throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
  // Raw mode, so the terminal neither echoes bytes nor translates line endings between the hub and
  // the simulator.
  termios raw{};
  ::tcgetattr(impl_->slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(impl_->slave, TCSANOW, &raw);
  ::fcntl(impl_->master, F_SETFL, ::fcntl(impl_->master, F_GETFL) | O_NONBLOCK);
  // Non-blocking, so the destructor's single write never blocks; its byte then stays in the pipe
  // to wake every later poll.
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");

  // The lambda holds the Impl pointer, which stays valid until the destructor has stopped the
  // server.
  impl_->http = std::make_unique<HttpServer>(
      [impl = impl_.get()](const ServedRequest& request) { return impl->serve_http(request); }, options.http_port);
  // The hub gives a fresh port 220 ms to answer its first PING; a thread that is only just
  // created on a busy machine can take longer than that to run for the first time, so the
  // constructor returns once it is serving.
  auto serving = impl_->serving.get_future();
  impl_->serial_thread = std::thread([impl = impl_.get()] {
    try {
      impl->serve_serial();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[clock simulator] serial line failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[clock simulator] serial line failed\n");
    }
  });
  serving.wait();
}

SimClock::~SimClock() {
  // exchange makes any second call a no-op. The wake byte ends the serial thread's poll or pause;
  // the server is stopped and the descriptors closed only after the join, so the thread never uses
  // a closed descriptor.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  ssize_t ignored = ::write(impl_->wake[1], "x", 1);
  (void)ignored;
  if (impl_->serial_thread.joinable()) impl_->serial_thread.join();
  impl_->http->stop();
  for (int fd : {impl_->master, impl_->slave, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0) ::close(fd);
}

void SimClock::unplug() {
  impl_->unplugged = true;
  impl_->note("unplugged");
}

std::string SimClock::http_url() const {
  return impl_->http->base_url();
}
unsigned short SimClock::http_port() const {
  return impl_->http->port();
}

void SimClock::on_serial(const std::string& key, SimSerialHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->serial_handlers[key] = std::move(handler);
}

void SimClock::on_mcp(const std::string& action, SimMcpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->mcp_handlers[action] = std::move(handler);
}

void SimClock::on_http(const std::string& method, const std::string& path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_routes[method + " " + path] = std::move(handler);
}

void SimClock::on_websocket(WebSocketHandler handler) { impl_->http->set_websocket_handler(std::move(handler)); }

void SimClock::set_info(nlohmann::json info) {
  std::lock_guard lock(impl_->mutex);
  impl_->info = std::move(info);
}

nlohmann::json SimClock::info() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->info;
}

void SimClock::power_cycle(int after_ms, int down_ms) {
  std::lock_guard lock(impl_->mutex);
  // Sets the window during which serial frames and HTTP requests go unanswered; for example (100,
  // 500) means down from 100 ms to 600 ms from now. A later call replaces the window.
  impl_->down_from = std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms);
  impl_->down_until = impl_->down_from + std::chrono::milliseconds(down_ms);
}

bool SimClock::offline() const { return impl_->is_offline(); }

// The rate is read on each paced read or write, so a change applies from the next one.
void SimClock::set_line_rate(std::size_t bytes_per_second) { impl_->line_rate = bytes_per_second; }

void SimClock::send_serial(const std::string& bytes) {
  // Uses the same write_mutex as the replies, so these bytes never land in the middle of a reply
  // line.
  impl_->write_all(bytes);
}

void SimClock::set_log(std::function<void(const std::string&)> log) {
  std::lock_guard lock(impl_->mutex);
  impl_->log = std::move(log);
}

std::vector<std::string> SimClock::serial_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<SimMcpRecord> SimClock::mcp_commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

std::vector<ServedRequest> SimClock::http_requests() const {
  return impl_->http->requests();
}

void SimClock::clear_records() {
  std::lock_guard lock(impl_->mutex);
  impl_->frames.clear();
  impl_->commands.clear();
  // HTTP requests are held by the server and are cleared there.
  impl_->http->clear_requests();
}

// Points the hub at this simulator over USB, using the pseudo-terminal path as the port and the
// simulator's HTTP base URL; the service name and token are fixed test values.
DesktopSettings usb_sim_clock_settings(const SimClock& sim) {
  DesktopSettings settings;
  settings.ai_service = "kalvory";
  settings.cloud_api_token = "tok";
  settings.clock_url = sim.http_url();
  settings.transport_mode = "usb";
  settings.preferred_usb_port = sim.pty_path();
  return settings;
}

}  // namespace kh::test
