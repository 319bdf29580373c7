#pragma once
// Signing in through the cloud's web console in the user's browser: a one-shot listener on
// 127.0.0.1 receives the browser's redirect with the session token.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/callback_request.h"
#include "core/result.h"
#include "core/steady_now.h"

namespace kh {

struct AppState;

// The whole HTTP response of a status page. Title and message are HTML-escaped.
std::string callback_page_html(const std::string& status, const std::string& title, const std::string& message,
                               bool success, const std::string& language);

// Runs `opener` with the URL as its one argument and waits for it, however long it runs (it may
// keep the browser in the foreground): "无法打开默认浏览器: {}" when it cannot run,
// "浏览器打开失败 (exit=Some(N))" for a non-zero exit ("exit=None" for a signal).
Status open_url_in_browser(const std::string& url, const std::string& opener = "xdg-open");

// What opens the console page; the command uses the desktop's browser. It runs on a thread of its
// own beside the wait for the callback and may outlive the sign-in, so it owns what it uses.
using BrowserOpener = std::function<Status(const std::string& url)>;

Result<nlohmann::ordered_json> cloud_start_browser_login(AppState& state);
// The window runs from the opener's start. The callback is taken while the opener runs; an opener
// that fails before a callback came ends the sign-in with its error, one still running at the end
// is left alone. Only connections of this user's own processes are served. The 120 s window is
// counted on `now`.
Result<nlohmann::ordered_json> cloud_start_browser_login_with(AppState& state, const BrowserOpener& open_browser,
                                                              const SteadyNow& now = {});

}  // namespace kh
