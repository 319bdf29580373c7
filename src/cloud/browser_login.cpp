#include "cloud/browser_login.h"

#include <fmt/core.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "state/app_state.h"
#include "cloud/account.h"
#include "cloud/conventions.h"
#include "cloud/session.h"
#include "core/language.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "platform/peer_owner.h"
#include "core/guarded.h"

namespace kh {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kCallbackWindow = std::chrono::seconds(120);
constexpr auto kReadWait = std::chrono::seconds(3);
constexpr std::size_t kReadBytes = 8192;
// Connections awaiting their first bytes at once; a new one closes the oldest of them.
constexpr std::size_t kMaxWaiting = 64;
// An opener may run the browser in the foreground until the user closes it, so it is never killed:
// this only bounds the wait of the thread that collects its exit.
constexpr auto kOpenerWait = std::chrono::hours(24 * 365);

constexpr std::string_view kNoContentReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbiddenReply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

struct PageText {
  std::string title;
  std::string message;
};

enum class Page { success, cloud_error, state_mismatch, missing_token };

PageText page_text(Page page, const std::string& lang) {
  bool tw = lang == "zh-TW", cn = lang == "zh-CN";
  switch (page) {
    case Page::success:
      if (tw) return {"Kalvory 雲端帳號已連接", "登入憑證已安全回傳給 Kalvory TaskLamp 桌面夥伴，您可以關閉此分頁返回桌面端。"};
      if (cn) return {"Kalvory 云端账号已连接", "登录凭证已安全回传给 Kalvory TaskLamp 桌面伴侣，您可以关闭此标签页返回客户端。"};
      return {"Kalvory Cloud Account Connected",
              "Your session token has been securely delivered to Kalvory TaskLamp. You may close this tab and return to the app."};
    case Page::cloud_error:
      if (tw) return {"登入未能完成", "雲端返回錯誤：{}。請關閉此頁面後重試。"};
      if (cn) return {"登录未能完成", "云端返回错误：{}。请关闭此页面后重试。"};
      return {"Sign-in Not Completed", "Cloud returned error: {}. Please close this tab and try again."};
    case Page::state_mismatch:
      if (tw) return {"安全校驗未通過 (State Mismatch)", "請回到 Kalvory TaskLamp 桌面端重新發起瀏覽器登入。"};
      if (cn) return {"安全校验未通过 (State Mismatch)", "请回到 Kalvory TaskLamp 客户端重新发起浏览器登录。"};
      return {"Security Check Failed (State Mismatch)", "Please return to Kalvory TaskLamp and restart browser sign-in."};
    case Page::missing_token:
      if (tw) return {"缺少登入憑證", "回呼參數中缺少 token，請回到桌面端重試。"};
      if (cn) return {"缺少登录凭证", "回调参数中缺少 token，请回到客户端重试。"};
      return {"Missing Sign-in Token", "Missing token in callback parameters. Please return to the app and retry."};
  }
  return {};
}

std::string timeout_text(const std::string& lang) {
  if (lang == "zh-TW") return "瀏覽器登入逾時（120 秒內未收到登入回呼）";
  if (lang == "zh-CN") return "浏览器登录超时（120 秒内未收到登录回调）";
  return "Browser sign-in timed out (no callback received within 120s)";
}

// The state ties the callback to this call; it must be unguessable, so it never falls back to the
// time-based id.
std::optional<std::string> secure_state() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void drain(asio::io_context& io) {
  io.restart();
  io.run();
}

void write_and_close(tcp::socket& socket, std::string_view reply) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(reply.data(), reply.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// One attempt that does not wait: what the connection does not take at once is dropped.
void write_once_and_close(tcp::socket& socket, std::string_view reply) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(reply.data(), reply.size()), ec);
  socket.close(ec);
}

// The listener and its connections are opened close-on-exec: the opener and every other child
// started while the sign-in waits must not hold the callback port.
Status open_listener(tcp::acceptor& acceptor) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec.message());
  }
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Takes one waiting connection, close-on-exec; an empty error with no socket when none was there
// after all.
boost::system::error_code accept_waiting(tcp::acceptor& acceptor, tcp::socket& socket) {
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return {};
    return {errno, boost::system::system_category()};
  }
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Only this user's own processes may answer: any local account can reach 127.0.0.1, and the
// console address (with the state) is visible in every process list.
bool from_this_user(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return false;
  auto local = socket.local_endpoint(ec);
  if (ec) return false;
  return platform::peer_is_same_user({peer.address().to_string(), peer.port()},
                                     {local.address().to_string(), local.port()});
}

// The opener runs beside the wait; its outcome wakes the wait when the sign-in still listens.
struct OpenerWatch {
  std::mutex mutex;
  std::optional<Status> outcome;
  asio::io_context* io = nullptr;  // cleared when the sign-in ends

  std::optional<std::string> failure() {
    std::lock_guard lock(mutex);
    if (outcome && !*outcome) return outcome->error();
    return std::nullopt;
  }
};

std::optional<std::string> query_value(const CallbackRequest& request, const char* key) {
  auto it = request.query.find(key);
  if (it == request.query.end()) return std::nullopt;
  return it->second;
}

// One connection to the callback listener while its first bytes are awaited.
struct CallbackConnection {
  CallbackConnection(asio::io_context& io, tcp::socket s) : socket(std::move(s)), timer(io) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::string buffer = std::string(kReadBytes, '\0');
  bool own_peer = false;
};

}  // namespace

std::string callback_page_html(const std::string& status, const std::string& title, const std::string& message,
                               bool success, const std::string& language) {
  std::string lang = normalize_app_language(language);
  const char* colour = success ? "#EA4C00" : "#DC2626";
  std::string badge;
  if (lang == "zh-TW") badge = success ? "授權成功" : "授權失敗";
  else if (lang == "zh-CN") badge = success ? "授权成功" : "授权失败";
  else badge = success ? "Authorized" : "Authorization Failed";
  std::string page = fmt::format(
      "<!doctype html><html lang=\"{lang}\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>{title}</title><style>"
      "body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#FAFAFA;color:#09090B;font-family:-apple-system,BlinkMacSystemFont,\"SF Pro Text\","
      "\"PingFang SC\",\"PingFang TC\",sans-serif;}}"
      ".card{{max-width:440px;padding:28px 32px;background:#FFFFFF;border:1px solid #DCDCE1;border-radius:16px;"
      "box-shadow:0 10px 30px rgba(0,0,0,0.06);text-align:center;}}"
      ".pill{{display:inline-block;padding:4px 12px;border-radius:999px;font-size:12px;font-weight:700;"
      "color:#FFFFFF;background:{colour};margin-bottom:14px;}}"
      "h1{{font-size:20px;margin:0 0 10px 0;}}"
      "p{{font-size:14px;color:#52525B;line-height:1.6;margin:0;}}"
      "</style></head><body><div class=\"card\"><div class=\"pill\">Kalvory TaskLamp · {badge}</div>"
      "<h1>{title}</h1><p>{message}</p></div></body></html>",
      fmt::arg("lang", lang), fmt::arg("title", html_escape(title)), fmt::arg("colour", colour),
      fmt::arg("badge", badge), fmt::arg("message", html_escape(message)));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
}

Status open_url_in_browser(const std::string& url, const std::string& opener) {
  auto exit_code = platform::run_child_for_exit(
      {opener, url}, std::chrono::duration_cast<std::chrono::milliseconds>(kOpenerWait));
  if (!exit_code) return fail("无法打开默认浏览器: " + exit_code.error());
  if (*exit_code == -1) return fail("浏览器打开失败 (exit=None)");
  if (*exit_code != 0) return fail(fmt::format("浏览器打开失败 (exit=Some({}))", *exit_code));
  return {};
}

namespace {

// The callback rules: the reply is written here, and the outcome ends the wait either way.
Result<CloudAuthReply> answer_callback(tcp::socket& socket, const CallbackRequest& request,
                                       const std::string& expected_state, const std::string& lang) {
  if (auto error = query_value(request, "error"); error && !trim(*error).empty()) {
    PageText text = page_text(Page::cloud_error, lang);
    write_and_close(socket, callback_page_html("400 Bad Request", text.title,
                                               fmt::format(fmt::runtime(text.message), *error), false, lang));
    return fail("Browser sign-in failed: " + *error);
  }
  if (query_value(request, "state").value_or("") != expected_state) {
    PageText text = page_text(Page::state_mismatch, lang);
    write_and_close(socket, callback_page_html("400 Bad Request", text.title, text.message, false, lang));
    return fail("Browser sign-in callback state mismatch");
  }
  auto token = query_value(request, "token");
  // A token that cannot travel in a header as it is would forge headers of every later request.
  if (!token || token->empty() || !is_safe_header_value(*token)) {
    PageText text = page_text(Page::missing_token, lang);
    write_once_and_close(socket, callback_page_html("400 Bad Request", text.title, text.message, false, lang));
    return fail("Browser callback missing token");
  }
  CloudUser user;
  user.email = query_value(request, "email").value_or("");
  if (auto name = query_value(request, "name")) user.display_name = *name;
  else user.display_name = query_value(request, "display_name").value_or("");
  PageText text = page_text(Page::success, lang);
  write_and_close(socket, callback_page_html("200 OK", text.title, text.message, true, lang));
  return CloudAuthReply{*token, user};
}

}  // namespace

Result<nlohmann::ordered_json> cloud_start_browser_login(AppState& state) {
  return cloud_start_browser_login_with(state, [](const std::string& url) { return open_url_in_browser(url); }, {});
}

Result<nlohmann::ordered_json> cloud_start_browser_login_with(AppState& state, const BrowserOpener& open_browser,
                                                              const SteadyNow& steady_now) {
  const SteadyNow now = steady_now ? steady_now : SteadyNow([] { return Clock::now(); });
  auto settings = state.settings.read();
  std::string base = settings ? normalize_cloud_base_url(settings->cloud_base_url) : normalize_cloud_base_url("");
  std::string raw_language = settings ? settings->language : "en";

  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  if (auto opened = open_listener(acceptor); !opened)
    return fail("Failed starting local OAuth callback port: " + opened.error());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("Failed reading local callback port: " + ec.message());
  acceptor.non_blocking(true, ec);

  auto expected_state = secure_state();
  if (!expected_state) return fail("Failed starting local OAuth callback port: no system random source");
  std::string console = fmt::format("{}/console?desktop_port={}&desktop_state={}", base, local.port(), *expected_state);

  // The callback is taken while the opener runs: some openers return only when the browser closes.
  std::string lang = normalize_app_language(raw_language);
  const auto deadline = now() + kCallbackWindow;
  auto watch = std::make_shared<OpenerWatch>();
  watch->io = &io;
  struct StopWatching {
    OpenerWatch& watch;
    ~StopWatching() {
      std::lock_guard lock(watch.mutex);
      watch.io = nullptr;
    }
  } stop_watching{*watch};
  std::thread([watch, open_browser, console] {
    Status outcome = fail("Opening the browser failed");
    run_guarded("browser opener", [&] { outcome = open_browser(console); });
    std::lock_guard lock(watch->mutex);
    watch->outcome = std::move(outcome);
    if (watch->io) asio::post(*watch->io, [] {});
  }).detach();

  auto remaining = [&] { return std::max<Clock::duration>(deadline - now(), Clock::duration::zero()); };

  // Connections are served side by side, so that silent ones (from any local account) cannot hold
  // the browser's callback off; each has its own read limit, and when kMaxWaiting wait at once the
  // oldest is closed for the new one.
  std::list<std::shared_ptr<CallbackConnection>> waiting;
  std::optional<Result<CloudAuthReply>> verdict;
  std::optional<boost::system::error_code> listener_error;
  bool late = false;
  bool ending = false;

  auto forget = [&](const std::shared_ptr<CallbackConnection>& conn) { waiting.remove(conn); };
  auto on_read = [&](const std::shared_ptr<CallbackConnection>& conn, const boost::system::error_code& e, std::size_t n) {
    conn->timer.cancel();
    forget(conn);
    if (ending || verdict || e || n == 0) {  // silent past its limit, closed, or the wait is over
      conn->socket.close(ec);
      return;
    }
    if (!conn->own_peer) {
      write_and_close(conn->socket, kForbiddenReply);
      return;
    }
    CallbackRequest request = parse_callback_request(std::string_view(conn->buffer.data(), n));
    if (request.path != "/auth/callback") {
      write_and_close(conn->socket, kNoContentReply);
      return;
    }
    verdict = answer_callback(conn->socket, request, *expected_state, lang);
  };
  std::function<void()> watch_listener = [&] {
    acceptor.async_wait(tcp::acceptor::wait_read, [&](const boost::system::error_code& e) {
      if (ending || verdict) return;
      if (e) {
        listener_error = e;
        return;
      }
      for (;;) {
        tcp::socket socket(io);
        if (auto accepted = accept_waiting(acceptor, socket); accepted) {
          listener_error = accepted;
          return;
        }
        if (!socket.is_open()) break;
        if (now() >= deadline) {
          socket.close(ec);
          late = true;
          return;
        }
        if (waiting.size() >= kMaxWaiting) {
          // The oldest that has sent nothing yet: bytes that arrived but were not read yet may be
          // the browser's callback.
          auto silent = std::find_if(waiting.begin(), waiting.end(), [](const auto& c) {
            boost::system::error_code unknown;
            return c->socket.available(unknown) == 0;
          });
          auto oldest = silent != waiting.end() ? *silent : waiting.front();
          waiting.remove(oldest);
          oldest->timer.cancel();
          oldest->socket.close(ec);
        }
        auto conn = std::make_shared<CallbackConnection>(io, std::move(socket));
        // Asked at once, while the peer surely still holds its end; answered once its request is
        // read, so that closing does not reset the connection under the reply.
        conn->own_peer = from_this_user(conn->socket);
        waiting.push_back(conn);
        conn->timer.expires_after(kReadWait);
        conn->timer.async_wait([conn](const boost::system::error_code& t) {
          boost::system::error_code ignored;
          if (!t) conn->socket.cancel(ignored);
        });
        conn->socket.async_read_some(asio::buffer(conn->buffer), [&, conn](const boost::system::error_code& r, std::size_t n) {
          on_read(conn, r, n);
        });
        break;  // one per wake: the reads that completed meanwhile are served before the next
      }
      watch_listener();
    });
  };
  struct EndServing {
    std::function<void()> end;
    ~EndServing() { end(); }
  } end_serving{[&] {
    ending = true;
    for (auto& conn : waiting) {
      conn->timer.cancel();
      conn->socket.close(ec);
    }
    acceptor.close(ec);
    drain(io);
  }};

  watch_listener();
  for (;;) {
    if (verdict) break;
    if (auto failed = watch->failure()) return fail(*failed);
    if (listener_error) return fail("Local callback listener error: " + listener_error->message());
    if (late || now() >= deadline) return fail(timeout_text(lang));
    io.restart();
    io.run_one_for(remaining());
  }
  if (!*verdict) return fail(verdict->error());
  CloudAuthReply reply = std::move(**verdict);
  end_serving.end();
  end_serving.end = [] {};
  return cloud_account_json(finish_cloud_sign_in(state, base, reply));
}

}  // namespace kh
