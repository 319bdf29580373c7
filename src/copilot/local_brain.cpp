/*
 * Answers a prompt through one of three local routes, picked by an explicit target or by the
 * settings. The routes are pasting the prompt into the coding terminal, asking Ollama, or, for any
 * other target, the OpenClaw chain of gateway, then command line, then Ollama fallback. All
 * network sends and blocking jobs go through the LocalBrainIo callbacks. That lets one coroutine
 * chain, brain_chain, serve both the asynchronous entry point and ask_local_brain_waiting, which
 * runs it on a private io_context with send_here and run_here doing the work inline. Every outcome
 * comes back as a LocalBrainReply, and failure texts follow the app language.
 */
#include "copilot/local_brain.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "conversation/local_brain_clients.h"
#include "copilot/assistant_feed.h"
#include "copilot/terminal_bridge.h"
#include "copilot/voice_inbox.h"
#include "core/language.h"
#include "core/settings.h"
#include "core/text.h"

namespace kh {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// One user-facing text per supported language.
struct Localized {
  const char* en;
  const char* zh_cn;
  const char* zh_tw;
  // Any language other than zh-CN and zh-TW gets English.
  std::string in(const std::string& language) const {
    if (language == "zh-CN") return zh_cn;
    if (language == "zh-TW") return zh_tw;
    return en;
  }
};

constexpr Localized kSystemPrompt{
    "You are the user's AI desk companion. Reply concisely and naturally in conversational English suitable for "
    "spoken voice playback (typically 1-3 short sentences, avoiding heavy Markdown).",
    "你是用户的桌面 AI 语音伙伴，请用简洁自然、适合语音播报的简体中文回复（一般 1 到 3 句话，避免冗长 Markdown）。",
    "你是使用者的桌面 AI 語音夥伴，請用簡潔自然、適合語音播報的繁體中文回覆（一般 1 到 3 句話，避免冗長 Markdown）。"};
constexpr Localized kSentTo{"Sent to {}: {}", "已发送到 {}：{}", "已傳送到 {}：{}"};
constexpr Localized kPasteFailed{"Saved to voice inbox, but terminal injection failed: {}",
                                 "已写入语音收件箱，但未能注入终端窗口：{}", "已寫入語音收件匣，但未能貼上終端視窗：{}"};
constexpr Localized kOllamaOffline{
    "Local Ollama or LM Studio is unreachable. Please ensure the server is running and a model is loaded.",
    "本地 Ollama 或 LM Studio 无法连接，请确认服务已启动并加载模型。",
    "本機 Ollama 或 LM Studio 無法連線，請確認服務已啟動並載入模型。"};
constexpr Localized kOpenClawOffline{
    "Local OpenClaw is not running and Ollama is unreachable. Start OpenClaw Gateway, or switch the local brain "
    "target above to Ollama or Coding Terminal.",
    "本地龙虾 OpenClaw 暂未启动，且 Ollama 未就绪。请先启动 OpenClaw 网关，或在上方切换至 Ollama 或编码终端模式。",
    "本機龍蝦 OpenClaw 尚未啟動，且 Ollama 無法連線。請先啟動 OpenClaw 閘道，或在上方切換至 Ollama 或編碼終端模式。"};

// Fills the "{}" places in order.
std::string fill(std::string text, std::initializer_list<std::string> values) {
  std::size_t at = 0;
  for (const auto& value : values) {
    at = text.find("{}", at);
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
    // Moving past the inserted value keeps a "{}" inside a value from being filled in turn;
    // surplus values are dropped and surplus places are left as they are. Example: fill("Sent to
    // {}: {}", {"tab1", "hi"}) gives "Sent to tab1: hi".
    at += value.size();
  }
  return text;
}

// The first `count` characters of UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    // Each step passes one lead byte and then its 10xxxxxx continuation bytes; with count 2, "你好吗"
    // (three bytes per character) gives its first six bytes.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

LocalBrainReply failed(std::string brain, std::string reply, std::string error) {
  return LocalBrainReply{std::move(brain), std::move(reply), std::move(error), false};
}

std::string model_of(const DesktopSettings& settings) {
  std::string model = trim(settings.ollama_model);
  // A blank model setting falls back to kDefaultOllamaModel.
  return model.empty() ? kDefaultOllamaModel : model;
}

// The prompt pasted into the coding terminal (blocking work, run through `io.blocking`).
awaitable<LocalBrainReply> terminal_brain(const std::string& prompt, const DesktopSettings& settings,
                                          const std::string& language, const LocalBrainIo& io) {
  // One counter with the feed and the clips, so an instruction never takes a clip's inbox number.
  std::uint64_t seq = next_process_counter();
  std::string target = settings.terminal_target;
  // Starts as a failure, so if the job never runs the reply reports the bridge as busy.
  Result<std::string> pasted = fail("Terminal bridge busy");
  std::function<void()> job = [&] {
    try {
      (void)append_voice_inbox(seq, prompt, "");
      pasted = paste_into_terminal(prompt, target);
    } catch (const std::exception& e) {
      pasted = fail(std::string("Terminal bridge task join error: ") + e.what());
    }
  };
  co_await io.blocking(std::move(job));
  if (!pasted) {
    co_return failed("terminal-error", fill(kPasteFailed.in(language), {pasted.error()}), pasted.error());
  }
  // The reply quotes at most the first 48 characters of the prompt.
  co_return LocalBrainReply{"terminal:" + *pasted, fill(kSentTo.in(language), {*pasted, first_code_points(prompt, 48)}),
                            std::nullopt, true};
}

// Runs the command line on its own thread and waits at most `wait`; a late answer is dropped and
// the program is left to finish by itself.
Result<std::string> openclaw_cli_within(const std::string& cli_path, const std::string& prompt,
                                        std::chrono::milliseconds wait) {
  // Shared with the detached thread so the promise outlives this call when the wait times out.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  try {
    std::thread([promise, cli_path, prompt] {
      try {
        promise->set_value(run_openclaw_cli(cli_path, prompt));
      } catch (const std::exception& e) {
        promise->set_value(fail(std::string("openclaw CLI join error: ") + e.what()));
      } catch (...) {
        promise->set_value(fail("openclaw CLI join error"));
      }
    }).detach();
  } catch (const std::exception& e) {
    // Creating the thread can itself throw; that is reported like a failure inside the thread.
    return fail(std::string("openclaw CLI join error: ") + e.what());
  }
  // On timeout the future is abandoned; the thread later sets a value nobody reads.
  if (answer.wait_for(wait) != std::future_status::ready) return fail("openclaw CLI timed out");
  return answer.get();
}

awaitable<Result<std::string>> chat(const LocalBrainIo& io, BrainChatCall call) {
  auto sent = co_await io.send(call.client, call.request);
  // brain_chat_answer turns the raw send outcome into the answer text or an error.
  co_return brain_chat_answer(call, sent);
}

awaitable<LocalBrainReply> openclaw_chain(const std::string& prompt, const DesktopSettings& settings,
                                          const std::string& language, const std::string& system_prompt,
                                          bool allow_cli, std::chrono::milliseconds cli_wait, const LocalBrainIo& io) {
  // allow_cli is passed to discovery as well as gating the command-line step below.
  OpenClawDiscovery discovery = discover_openclaw(openclaw_config_path(), allow_cli);
  OpenClawGateway gateway = resolve_openclaw_gateway(settings, discovery);
  auto gateway_call = openclaw_gateway_call(gateway.base_url, gateway.token, gateway.agent_id, system_prompt, prompt);
  auto answered = co_await chat(io, std::move(gateway_call));
  if (answered) co_return LocalBrainReply{"openclaw:http:" + gateway.agent_id, *answered, std::nullopt, true};
  std::string error = answered.error();
  if (allow_cli && discovery.cli_path) {
    Result<std::string> cli = fail("openclaw CLI busy");
    std::function<void()> job = [&] { cli = openclaw_cli_within(*discovery.cli_path, prompt, cli_wait); };
    co_await io.blocking(std::move(job));
    if (cli) co_return LocalBrainReply{"openclaw:cli", *cli, std::nullopt, true};
    // Errors accumulate as "gateway; cli" so the final failure shows why each step fell through.
    error = fill("{}; {}", {error, cli.error()});
  }
  std::string model = model_of(settings);
  auto fallback = co_await chat(io, ollama_chat_call(settings.ollama_base_url, model, system_prompt, prompt));
  if (fallback) co_return LocalBrainReply{"ollama:" + model + " (openclaw-fallback)", *fallback, std::nullopt, true};
  // The returned error carries the gateway and command-line errors; the fallback's own error is
  // not added.
  co_return failed("openclaw-offline", kOpenClawOffline.in(language), error);
}

// GCC 12 pairs the aligned_alloc inlined from Asio's coroutine frame allocator with the frame's
// own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<LocalBrainReply> brain_chain(std::optional<std::string> target, std::string raw_prompt,
                                       DesktopSettings settings, bool allow_openclaw_cli,
                                       std::chrono::milliseconds cli_wait, LocalBrainIo io) {
  // Parameters are taken by value so the coroutine frame owns copies that outlive the caller's
  // arguments.
  std::string prompt = trim(raw_prompt);
  // A blank prompt fails before any route is tried.
  if (prompt.empty()) co_return failed("none", "", "Prompt is empty");
  // A given target that is blank after trimming counts as absent.
  std::string chosen = target ? trim(*target) : std::string();
  if (chosen.empty()) chosen = settings.local_brain_target;
  chosen = ascii_lower(chosen);
  std::string language = normalize_app_language(settings.language);
  std::string system_prompt = kSystemPrompt.in(language);

  if (chosen == "terminal") co_return co_await terminal_brain(prompt, settings, language, io);
  if (chosen == "ollama") {
    std::string model = model_of(settings);
    auto answered = co_await chat(io, ollama_chat_call(settings.ollama_base_url, model, system_prompt, prompt));
    if (answered) co_return LocalBrainReply{"ollama:" + model, *answered, std::nullopt, true};
    co_return failed("ollama-offline", kOllamaOffline.in(language), answered.error());
  }
  // Any target other than terminal and ollama, including an empty setting, takes the OpenClaw
  // chain.
  co_return co_await openclaw_chain(prompt, settings, language, system_prompt, allow_openclaw_cli, cli_wait, io);
}
#pragma GCC diagnostic pop

awaitable<std::variant<HttpResponse, HttpError>> send_here(HttpClientConfig client, HttpRequest request) {
  // Sends synchronously inside the coroutine, so the awaiting side resumes only after the reply is
  // in.
  co_return http_send(client, request);
}

awaitable<bool> run_here(std::function<void()> job) {
  // Runs the job inline and reports it done.
  job();
  co_return true;
}

}  // namespace

LocalBrainReply ask_local_brain_waiting(const std::optional<std::string>& target, const std::string& raw_prompt,
                                        const DesktopSettings& settings, bool allow_openclaw_cli,
                                        std::chrono::milliseconds cli_wait) {
  // The same chain as the asynchronous one, every step run here in turn.
  LocalBrainIo here{send_here, run_here};
  // A private event loop: run() returns once the spawned chain finishes, since every step inside
  // it completes inline.
  asio::io_context io;
  auto reply = asio::co_spawn(io, brain_chain(target, raw_prompt, settings, allow_openclaw_cli, cli_wait, here),
                              asio::use_future);
  io.run();
  // get() hands back the reply or rethrows an exception the chain let escape.
  return reply.get();
}

LocalBrainReply ask_local_brain(const std::optional<std::string>& target, const std::string& prompt,
                                const DesktopSettings& settings, bool allow_openclaw_cli) {
  // The OpenClaw command line gets at most 28 seconds.
  return ask_local_brain_waiting(target, prompt, settings, allow_openclaw_cli, 28s);
}

awaitable<LocalBrainReply> ask_local_brain_async(std::optional<std::string> target, std::string prompt,
                                                 DesktopSettings settings, bool allow_openclaw_cli, LocalBrainIo io) {
  // Uses the same 28-second command-line wait as the waiting form; the io passed in decides where
  // sends and blocking jobs run.
  co_return co_await brain_chain(std::move(target), std::move(prompt), std::move(settings), allow_openclaw_cli, 28s,
                                 std::move(io));
}

}  // namespace kh
