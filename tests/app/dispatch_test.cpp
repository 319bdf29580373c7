/*
 * Tests dispatch_command over a CommandTable. Names must match exactly, and with_args decodes
 * Required and Optional keys in the order given, stopping at the first failure with a fixed error
 * text and without running the body. A sync command answers through the callback before dispatch
 * returns. An async command runs on the runtime and answers each caller separately, including
 * argument errors. A throwing body becomes an error reply. It also checks that the shell table
 * registers its commands as sync.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/runtime.h"
#include "app/registry.h"

namespace kh {
namespace {

using nlohmann::json;

// A table of probe commands whose bodies report the arguments they were given.
std::shared_ptr<CommandTable> probe_table(std::atomic<int>& body_runs) {
  // body_runs counts body calls so the cases can prove that a rejected payload never reached the
  // body.
  auto table = std::make_shared<CommandTable>();
  add_command(*table, "needs_path", CommandKind::sync,
              with_args(
                  [&body_runs](AppState&, std::string path, std::optional<bool> flag) -> CommandReply {
                    ++body_runs;
                    nlohmann::ordered_json out;
                    out["path"] = path;
                    // An absent or null speakReply both reach the body as an empty optional and
                    // come back as null.
                    out["flag"] = flag ? json(*flag) : json(nullptr);
                    return out;
                  },
                  Required<std::string>{"wavPath"}, Optional<bool>{"speakReply"}));
  add_command(*table, "no_args", CommandKind::sync, with_args([&body_runs](AppState&) -> CommandReply {
                ++body_runs;
                return nlohmann::ordered_json("ran");
              }));
  add_command(*table, "slow_echo", CommandKind::async,
              with_args(
                  [](AppState&, std::string text) -> CommandReply {
                    // The 20 ms sleep makes the four async calls overlap on the runtime.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (text == "fail") return fail("the body failed");
                    return nlohmann::ordered_json(text);
                  },
                  Required<std::string>{"text"}));
  return table;
}

// Wraps the callback API for sync commands: the reply is captured into an optional, and "<not
// handled>" comes back when the name is not in the table.
CommandReply call_sync(const CommandTable& table, const std::shared_ptr<AppState>& state, const std::string& name,
                       CommandPayload payload, bool* handled = nullptr) {
  std::optional<CommandReply> reply;
  bool found = dispatch_command(table, state, name, std::move(payload), [&](CommandReply r) { reply.emplace(std::move(r)); });
  if (handled) *handled = found;
  if (!found) return fail("<not handled>");
  EXPECT_TRUE(reply.has_value()) << "a synchronous command answers before dispatch returns";
  return reply ? std::move(*reply) : fail("<no answer>");
}

TEST(CommandDispatch, ArgumentRules) {
  std::atomic<int> runs{0};
  auto table = probe_table(runs);
  auto state = std::make_shared<AppState>();
  struct Case {
    const char* name;
    CommandPayload payload;
    // Second payload field true marks a raw byte payload. needs_path rejects it, while no_args
    // accepts it along with arrays and null, since it decodes no keys.
    const char* error;     // nullptr: the body runs
    json answer = nullptr;  // when it runs
  };
  const Case cases[] = {
      {"needs_path", {json{{"wavPath", "/a.wav"}}}, nullptr, json{{"flag", nullptr}, {"path", "/a.wav"}}},
      {"needs_path", {json{{"wavPath", "/a.wav"}, {"speakReply", true}}}, nullptr, json{{"flag", true}, {"path", "/a.wav"}}},
      {"needs_path", {json{{"wavPath", "/a.wav"}, {"speakReply", nullptr}, {"other", 5}}}, nullptr,
       json{{"flag", nullptr}, {"path", "/a.wav"}}},
      {"needs_path", {json::object()}, "command needs_path missing required key wavPath"},
      {"needs_path", {json{{"wav_path", "/a.wav"}}}, "command needs_path missing required key wavPath"},
      {"needs_path", {json{{"wavPath", 5}}}, "invalid args `wavPath` for command `needs_path`: invalid type: integer `5`, expected a string"},
      {"needs_path", {json{{"wavPath", nullptr}}}, "invalid args `wavPath` for command `needs_path`: invalid type: null, expected a string"},
      {"needs_path", {json{{"wavPath", "/a.wav"}, {"speakReply", "yes"}}},
       "invalid args `speakReply` for command `needs_path`: invalid type: string \"yes\", expected a boolean"},
      // The first failing argument answers.
      {"needs_path", {json{{"speakReply", "yes"}}}, "command needs_path missing required key wavPath"},
      {"needs_path", {json::array({"/a.wav"})}, "command needs_path missing required key wavPath"},
      {"needs_path", {json(7)}, "command needs_path missing required key wavPath"},
      {"needs_path", {json(nullptr)}, "command needs_path missing required key wavPath"},
      {"needs_path", {json::object(), true},
       "invalid args `wavPath` for command `needs_path`: expected a JSON object, got a raw byte payload"},
      {"no_args", {json::array()}, nullptr, "ran"},
      {"no_args", {json(nullptr)}, nullptr, "ran"},
      {"no_args", {json::object(), true}, nullptr, "ran"},
  };
  for (const auto& c : cases) {
    // Snapshot of the run count so each case checks exactly zero or one body run.
    int before = runs;
    auto reply = call_sync(*table, state, c.name, c.payload);
    if (c.error) {
      ASSERT_FALSE(reply) << c.payload.value.dump();
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_EQ(runs, before) << "the body must not run: " << c.payload.value.dump();
    } else {
      ASSERT_TRUE(reply) << c.payload.value.dump() << ": " << reply.error();
      EXPECT_EQ(json::parse(reply->dump()), c.answer);
      EXPECT_EQ(runs, before + 1);
    }
  }
}

TEST(CommandDispatch, UnknownAndCaseDifferentNamesAreNotHandled) {
  std::atomic<int> runs{0};
  auto table = probe_table(runs);
  auto state = std::make_shared<AppState>();
  // Lookup is exact: case changes, a trailing space and the empty name are all unknown.
  for (const char* name : {"missing_command", "No_Args", "NO_ARGS", "no_args ", ""}) {
    bool handled = true;
    (void)call_sync(*table, state, name, {}, &handled);
    EXPECT_FALSE(handled) << name;
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(unknown_command_text("Get_Settings"), "command Get_Settings not found");
}

TEST(CommandDispatch, AsynchronousCommandsRunDetachedAndAnswerEach) {
  std::atomic<int> runs{0};
  auto table = probe_table(runs);
  // Async commands need a runtime set on the state; it is stopped at the end, after every future
  // has been read.
  auto runtime = start_runtime();
  auto state = std::make_shared<AppState>();
  state->runtime = runtime;

  std::promise<CommandReply> first, second, failing, bad_args;
  // The callbacks hold references to the promises, which outlive them because the test waits on
  // every future below.
  auto fulfil = [](std::promise<CommandReply>& p) { return [&p](CommandReply r) { p.set_value(std::move(r)); }; };
  ASSERT_TRUE(dispatch_command(*table, state, "slow_echo", {json{{"text", "one"}}}, fulfil(first)));
  ASSERT_TRUE(dispatch_command(*table, state, "slow_echo", {json{{"text", "two"}}}, fulfil(second)));
  ASSERT_TRUE(dispatch_command(*table, state, "slow_echo", {json{{"text", "fail"}}}, fulfil(failing)));
  // A bad argument still dispatches (returns true) and reports its error through the callback.
  ASSERT_TRUE(dispatch_command(*table, state, "slow_echo", {json{{"text", 1}}}, fulfil(bad_args)));

  auto one = first.get_future().get();
  auto two = second.get_future().get();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, "one");
  EXPECT_EQ(*two, "two");
  auto failed = failing.get_future().get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the body failed");
  auto refused = bad_args.get_future().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `text` for command `slow_echo`: invalid type: integer `1`, expected a string");
  stop_runtime(*runtime);
}

TEST(CommandDispatch, ABodyThatThrowsStillAnswers) {
  CommandTable table;
  add_command(table, "throws", CommandKind::sync,
              with_args([](AppState&) -> CommandReply { throw std::runtime_error("boom"); }));
  auto state = std::make_shared<AppState>();
  auto reply = call_sync(table, state, "throws", {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "command throws failed: boom");
}

TEST(CommandDispatch, ShellTableHoldsItsCommandsWithTheirKinds) {
  // Each listed shell command must be registered and marked sync.
  auto table = build_command_table();
  const char* shell_commands[] = {"get_settings",          "save_desktop_settings",   "get_device_state",
                                  "play_voice_clip",       "get_detected_system_locale", "list_macos_system_voices",
                                  "get_speech_status_cmd", "get_voice_history",       "has_openai_intercom_key",
                                  "save_openai_intercom_key", "stop_remote_agent_audio_cmd", "open_kalvory_output_dir",
                                  "copy_text_to_clipboard_cmd"};
  for (const char* name : shell_commands) {
    auto it = table->rows.find(name);
    ASSERT_NE(it, table->rows.end()) << name;
    EXPECT_EQ(it->second.kind, CommandKind::sync) << name;
  }
}

}  // namespace
}  // namespace kh
