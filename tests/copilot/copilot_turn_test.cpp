/*
 * Runs whole copilot turns against a simulated clock reached over HTTP and checks the reply, the
 * decision sent to the clock, the feed items recorded and the events emitted. The fixture keeps a
 * hub state, a temporary home for files and a log of emitted events. Each test arranges the glint
 * state and the feed, then calls run_copilot_turn or a command from the command table. Later tests
 * cover the feed's size cap, the voice inbox file and logging of clock tool calls.
 */
#include "copilot/copilot_turn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "state/app_state.h"
#include "state/commands.h"
#include "copilot/clock_tools.h"
#include "copilot/voice_inbox.h"
#include "support/fake_ollama.h"
#include "support/fake_openai.h"
#include "support/http_server.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_voice_clips.h"
#include "support/temp_home.h"
#include "app/registry.h"

namespace kh {
namespace {

using nlohmann::json;

// A hub state whose clock is the simulator over the LAN, recording the events it sends.
class CopilotTurn : public ::testing::Test {
 protected:
  // The voice inbox and the data folder are written under this temporary home, which the tests
  // read back.
  test::TempHome home;
  // No desktop: a follow-up handed to a terminal must not reach any real window.
  test::ScopedEnv no_display{"DISPLAY", nullptr};
  test::ScopedEnv no_wayland{"WAYLAND_DISPLAY", nullptr};
  // Holds the loopback link state built in SetUp.
  test::ScratchDir scratch;
  // Simulated clock that serves HTTP and records each MCP command it receives, so tests can assert
  // exactly what was settled.
  test::SimClock sim;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::mutex events_mutex;
  // Guarded by events_mutex because emit may be called from threads other than the test's.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

  // Points the clock URL at the simulator over HTTP, with no USB port preferred, so every decision
  // goes through the recorded HTTP path. English and the cloud service are the defaults that tests
  // override.
  void SetUp() override {
    state->link = test::loopback_link_state(scratch.path());
    state->settings.write([&](DesktopSettings& s) {
      s.clock_url = sim.http_url();
      s.transport_mode = "http";
      s.preferred_usb_port = "";
      s.language = "en";
      s.ai_service = "kalvory";
    });
    state->characters.set(default_character_store("en"));
    // Records every event instead of sending it and reports success, so a turn never fails because
    // of delivery to the UI.
    state->emit = [this](const std::string& name, const nlohmann::ordered_json& payload) -> Status {
      std::lock_guard lock(events_mutex);
      events.emplace_back(name, payload);
      return {};
    };
  }

  // Makes the clock look connected and waiting for permission on exactly one session, replacing
  // any sessions that were there before.
  void clock_waits(const std::string& session_id) {
    state->glint_state.write([&](GlintState& g) {
      g.connected = true;
      g.confirm_pending = true;
      GlintSession s;
      s.session_id = session_id;
      s.awaiting_permission = true;
      g.sessions = {s};
    });
  }

  // Builds an unresolved digest for the deva avatar that asks for confirmation; it has no session
  // id unless the caller sets one.
  AssistantFeedItem open_item(const std::string& id) {
    AssistantFeedItem item;
    item.id = id;
    item.role = "agent";
    item.kind = "digest";
    item.avatar_id = "deva";
    item.needs_confirmation = "Run the migration?";
    item.resolved = false;
    return item;
  }

  std::vector<json> clock_commands() {
    std::vector<json> out;
    for (const auto& record : sim.mcp_commands()) out.push_back(record.command);
    return out;
  }

  // Returns the deva profile's nickname, or an empty string when that profile is missing; replies
  // are prefixed with it.
  std::string nickname() { return character_for_agent_nickname(); }
  std::string character_for_agent_nickname() {
    auto store = state->characters.read();
    for (const auto& p : store->profiles)
      if (p.id == "deva") return p.nickname;
    return "";
  }

  // Sends a typed turn; item_id, when given, ties the decision to one feed item.
  Result<AssistantTurnResult> say(const std::string& text, std::optional<std::string> item_id = std::nullopt) {
    CopilotTurnInput input;
    input.text = text;
    input.item_id = std::move(item_id);
    return run_copilot_turn(*state, input);
  }
};

TEST_F(CopilotTurn, RejectWithFollowUpSettlesOnTheClock) {
  clock_waits("sess-9");
  push_feed_item(*state, open_item("digest_1"));
  push_feed_item(*state, open_item("digest_2"));
  // Surrounding spaces and the trailing "!" are stripped from the follow-up, but the feed keeps
  // the message trimmed with its punctuation.
  auto result = say("  no, rename the table first!  ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(result->confirmed_on_device);
  EXPECT_EQ(result->intent.decision, AssistantDecision::reject);
  EXPECT_EQ(result->intent.follow_up_instruction, std::optional<std::string>("rename the table first"));
  EXPECT_EQ(result->reply, nickname() + " held this step and recorded \"rename the table first\" ✋");
  EXPECT_EQ(result->source, "command");
  // Without DISPLAY or WAYLAND_DISPLAY there is no desktop target, so dispatched_target stays
  // empty.
  EXPECT_FALSE(result->dispatched_target) << "no desktop to paste into: the follow-up is only kept";
  // A typed instruction is stored in the inbox with no audio path, unlike a recorded clip.
  auto inbox = parse_voice_inbox(home.read(".kalvory/voice_inbox.json"));
  ASSERT_TRUE(inbox) << inbox.error();
  EXPECT_EQ(inbox->latest->text, "rename the table first");
  EXPECT_EQ(inbox->latest->audio_path, "");
  ASSERT_EQ(clock_commands().size(), 1u);
  // The serialized form fixes the key order too: action first, then the session the clock waits
  // on.
  EXPECT_EQ(sim.mcp_commands()[0].command.dump(), R"({"action":"reject","session_id":"sess-9"})");

  // Both open items were settled; the reply is the newest item.
  const auto& items = result->snapshot.items;
  // Two settled digests, then the user's message, then the confirm_resolution reply, oldest first.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(result->snapshot.pending_confirm_count, 0u);
  EXPECT_EQ(items[0].resolution, std::optional<std::string>("rejected"));
  EXPECT_EQ(items[1].resolution, std::optional<std::string>("rejected"));
  EXPECT_EQ(items[2].kind, "user_message");
  EXPECT_EQ(items[2].text, "no, rename the table first!");
  EXPECT_EQ(items[3].kind, "confirm_resolution");
  EXPECT_EQ(items[3].resolution, std::optional<std::string>("rejected"));

  std::lock_guard lock(events_mutex);
  // One turn emits a single digest event, carrying the newest item and the whole four-item
  // snapshot.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "glint://assistant-digest");
  EXPECT_EQ(events[0].second["item"]["id"], items[3].id);
  EXPECT_EQ(events[0].second["snapshot"]["items"].size(), 4u);
}

TEST_F(CopilotTurn, ItemIdResolvesOnlyThatItem) {
  push_feed_item(*state, open_item("digest_a"));
  push_feed_item(*state, open_item("digest_b"));
  state->settings.write([](DesktopSettings& s) { s.language = "zh-CN"; });
  // The id's surrounding spaces are trimmed before it is matched, and the zh-CN setting selects
  // the localized reply template.
  auto result = say("批准", std::string(" digest_a "));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->reply, nickname() + " 已为你确认放行，AI 正在继续推进 ✅");
  // Nothing was marked waiting here and the item has no session, so the approval names an empty
  // session id.
  EXPECT_EQ(sim.mcp_commands().at(0).command.dump(), R"({"action":"approve","session_id":""})");
  EXPECT_EQ(result->snapshot.items[0].resolution, std::optional<std::string>("approved"));
  EXPECT_FALSE(result->snapshot.items[1].resolved);
  EXPECT_EQ(result->snapshot.pending_confirm_count, 1u);
}

// A button names the step it showed. An id that names no open item, an item of another session
// than the one the clock waits on, or a blank id when nothing waits at all, approves nothing.
TEST_F(CopilotTurn, AStaleConfirmationSettlesNothing) {
  // clock_waiting defaults to true, so only the last row turns the clock's wait off.
  struct Case {
    const char* name;
    std::optional<std::string> item_id;
    const char* item_session;
    bool item_open;
    bool clock_waiting = true;
  };
  const Case cases[] = {
      {"unknown id", "digest_gone", "sess-now", true},
      {"already settled", "digest_x", "sess-now", false},
      {"another session", "digest_x", "sess-old", true},
      {"blank id, nothing waits", " ", "sess-now", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed is cleared, but the simulator's records are not; the final count of 2 therefore
    // also shows that no row sent anything.
    with_feed(*state, [](std::deque<AssistantFeedItem>& feed) { feed.clear(); });
    clock_waits("sess-now");
    // Clears both the clock's pending flag and the session's own wait, leaving nothing that asks
    // for permission.
    if (!c.clock_waiting)
      state->glint_state.write([](GlintState& g) {
        g.confirm_pending = false;
        g.sessions[0].awaiting_permission = false;
      });
    AssistantFeedItem item = open_item("digest_x");
    item.session_id = c.item_session;
    item.resolved = !c.item_open;
    push_feed_item(*state, item);
    auto result = say("approve", c.item_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "This confirmation is no longer waiting");
    EXPECT_TRUE(sim.mcp_commands().empty()) << "nothing was sent to the clock";
    // The feed still holds only the pushed item, unchanged: a refused turn records neither the
    // user's message nor a reply.
    EXPECT_EQ(feed_items(*state), std::vector<AssistantFeedItem>{item}) << "nothing was recorded";
  }
  // The open item of the waiting session is settled, by its id or as the newest open one.
  for (const std::string id : {"digest_x", ""}) {
    with_feed(*state, [](std::deque<AssistantFeedItem>& feed) { feed.clear(); });
    AssistantFeedItem item = open_item("digest_x");
    item.session_id = "sess-now";
    push_feed_item(*state, item);
    auto result = say("approve", id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->confirmed_on_device);
    EXPECT_EQ(result->snapshot.items[0].resolution, std::optional<std::string>("approved"));
  }
  EXPECT_EQ(sim.mcp_commands().size(), 2u);
}

// The clock's own button settled the step: its item closes without a resolution word, and a later
// "ok" in the chat is a chat message, not an approval of the step after it.
TEST_F(CopilotTurn, AStepSettledOnTheClockClosesItsItem) {
  // digest_1 belongs to the waiting session; digest_2 belongs to a session the clock is not
  // waiting on.
  clock_waits("sess-1");
  AssistantFeedItem item = open_item("digest_1");
  item.session_id = "sess-1";
  push_feed_item(*state, item);
  AssistantFeedItem other = open_item("digest_2");
  other.session_id = "sess-high-risk";  // needs confirmation without the clock waiting: stays open
  push_feed_item(*state, other);
  // While sess-1 still awaits permission, no item is closed.
  close_settled_confirmations(*state, *state->glint_state.read());
  EXPECT_EQ(feed_items(*state)[0], item) << "still waiting";

  // Simulates the clock's own button: the wait ends without any decision from the chat.
  state->glint_state.write([](GlintState& g) {
    g.confirm_pending = false;
    g.sessions[0].awaiting_permission = false;
  });
  close_settled_confirmations(*state, *state->glint_state.read());
  auto items = feed_items(*state);
  EXPECT_TRUE(items[0].resolved);
  // The item is closed, but its resolution stays empty because no approve or reject came from this
  // side.
  EXPECT_FALSE(items[0].resolution);
  EXPECT_EQ(items[1], other);

  // Removes digest_2, the last item pushed and still open, so "ok" finds nothing to confirm.
  with_feed(*state, [](std::deque<AssistantFeedItem>& feed) { feed.pop_back(); });
  auto chat = say("ok");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_TRUE(sim.mcp_commands().empty()) << "nothing approved on the clock";
  EXPECT_EQ(chat->snapshot.items.back().kind, "chat_reply");
}

TEST_F(CopilotTurn, FailedDeliveryLeavesTheStepOpen) {
  clock_waits("sess-1");
  push_feed_item(*state, open_item("digest_1"));
  // Unplugging makes the HTTP delivery fail, which the turn reports through ok and error instead
  // of a failed Result.
  sim.unplug();
  auto result = say("approve");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->ok);
  EXPECT_FALSE(result->confirmed_on_device);
  ASSERT_TRUE(result->error);
  EXPECT_EQ(result->reply, *result->error);
  EXPECT_TRUE(result->reply.starts_with(nickname() + " couldn't deliver the decision to the clock ("));
  // The step stays pending, and the newest item, the failure reply, carries no resolution.
  EXPECT_EQ(result->snapshot.pending_confirm_count, 1u);
  EXPECT_FALSE(result->snapshot.items.back().resolution);
}

TEST_F(CopilotTurn, AClockThatRefusesTheDecisionLeavesTheStepOpen) {
  clock_waits("sess-2");
  push_feed_item(*state, open_item("digest_1"));
  // The simulator answers a reject command with a refusal; the reply text does not quote the
  // clock's reason.
  test::sim_fail_mcp(sim, "reject", "busy");
  auto result = say("no");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->ok);
  EXPECT_FALSE(result->confirmed_on_device);
  EXPECT_EQ(result->reply, nickname() + " couldn't deliver the decision to the clock (the clock refused it).");
  EXPECT_EQ(result->error, std::optional<std::string>(result->reply));
  EXPECT_EQ(result->snapshot.pending_confirm_count, 1u);
}

// The chosen brain is an OpenClaw agent: instructions go to its gateway; when it does not answer
// they go to the terminal as before.
TEST_F(CopilotTurn, InstructionsGoToTheOpenClawAgent) {
  // A fake OpenAI-compatible server stands in for the agent gateway and records each chat request.
  test::FakeOpenAi gateway;
  gateway.set_chat_reply("on it");
  state->settings.write([&](DesktopSettings& s) {
    s.local_brain_target = "openclaw";
    // The trailing slash in the base URL does not double: the request target is exactly
    // /v1/chat/completions.
    s.openclaw_base_url = gateway.server.base_url() + "/";
    // The token is trimmed before it goes into the Bearer header.
    s.openclaw_api_token = " secret ";
    s.openclaw_agent_id = "main";
  });
  clock_waits("sess-3");
  auto approved = say("approve and then run the tests");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->dispatched_target, std::optional<std::string>("OpenClaw (main)"));
  EXPECT_EQ(approved->reply, nickname() + " approved this step and dispatched \"run the tests\" to OpenClaw (main) ✨");
  auto requests = gateway.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers["x-openclaw-agent-id"], "main");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer secret");
  const json body = json::parse(requests[0].body);
  // The model name is derived from the agent id, and the follow-up, without the "approve and then"
  // part, is the user message.
  EXPECT_EQ(body["model"], "openclaw:main");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"][0]["content"], "Execute or acknowledge the user's follow-up instruction concisely.");
  EXPECT_EQ(body["messages"][1]["content"], "run the tests");

  // A gateway error: the terminal is tried, and without a desktop the instruction is only kept.
  test::ServedResponse broken;
  broken.status = 502;
  broken.body = "down";
  gateway.set_chat(broken);
  clock_waits("sess-4");
  auto kept = say("approve, then deploy");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->dispatched_target);
  EXPECT_EQ(kept->reply, nickname() + " approved this step and noted \"deploy\" ✨");
  // The gateway was still tried once for the second turn before the fallback.
  EXPECT_EQ(gateway.chat_requests().size(), 2u);
}

TEST_F(CopilotTurn, ChatWithoutAServiceAnswersOffline) {
  // Nothing pending: "ok" is read as an approval but answered by the chat.
  state->settings.write([](DesktopSettings& s) {
    s.language = "zh-CN";
    // The cloud chat points at a loopback port that nothing in this test serves, so the chat model
    // cannot be reached.
    s.cloud_base_url = "http://127.0.0.1:9";
  });
  // A nickname of only spaces is set for the deva profile; the offline template reply shown below
  // does not include it.
  state->characters.write([](CharacterStore& c) {
    for (auto& p : c.profiles)
      if (p.id == "deva") p.nickname = "  ";
  });
  auto result = say("ok");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->intent.decision, AssistantDecision::approve);
  // "ok" parses as approve, but with nothing pending no command goes to the clock and the reply
  // comes from the zh-CN offline template.
  EXPECT_EQ(result->reply, "Kalvory 暂时连不上对话模型。请检查云端登录或本机模型设置。");
  EXPECT_EQ(result->source, "offline-template");
  EXPECT_EQ(result->snapshot.items.back().kind, "chat_reply");
  EXPECT_FALSE(result->snapshot.items.back().resolution);
  EXPECT_TRUE(sim.mcp_commands().empty());
}

TEST_F(CopilotTurn, ChatAnswerWithTheHistoryAsContext) {
  test::FakeOllama ollama;
  ollama.install({"llama3:8b"});
  ollama.set_chat_reply("Next, run the parser tests.");
  state->settings.write([&](DesktopSettings& s) {
    s.ai_service = "local";
    s.ollama_base_url = ollama.base_url();
    // No model is named; the fake has exactly one model installed, and the turn is still answered
    // by the local service.
    s.ollama_model = "";
  });
  // The session summary becomes current_task in the context sent to the model.
  state->glint_state.write([](GlintState& g) {
    GlintSession s;
    s.slot = 0;
    s.summary = "Refactoring the parser";
    g.sessions = {s};
  });
  ASSERT_TRUE(say("first question"));
  auto result = say("what is next?");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source, "ollama");
  EXPECT_EQ(result->reply, "Next, run the parser tests.");
  EXPECT_EQ(result->intent.decision, AssistantDecision::none);

  // Request 1 is the second turn's chat, which is the one carrying history.
  auto sent = json::parse(ollama.requests("/api/chat").at(1).body);
  const std::string system = sent["messages"][0]["content"];
  // The context JSON is the last line of the system message.
  const std::string context = system.substr(system.rfind('\n') + 1);
  auto turns = json::parse(context);
  EXPECT_EQ(turns["current_task"], "Refactoring the parser");
  ASSERT_EQ(turns["recent_turns"].size(), 2u);
  // Earlier turns are sent as [role, text] pairs, oldest first: the first question, then the
  // assistant's answer to it.
  EXPECT_EQ(turns["recent_turns"][0].dump(), R"(["user","first question"])");
  EXPECT_EQ(turns["recent_turns"][1][0], "assistant");
  EXPECT_NE(system.find("Device SKU: "), std::string::npos);
  EXPECT_EQ(sent["messages"][1]["content"], "what is next?");
}

TEST_F(CopilotTurn, PartnerTurnOnAQuietClockFailsAfterRecording) {
  state->glint_state.write([](GlintState& g) {
    g.connected = true;
    g.partner_dialogue = true;
    g.partner_dialogue_state = "WAITING";
    // The clock awaits clip 5; clip 4 is stale and is refused before anything is recorded.
    g.voice_clip_seq = 5;
  });
  CopilotTurnInput input;
  input.partner_clip = 4;
  input.text = "hello";
  auto stale = run_copilot_turn(*state, input);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The clock stopped listening");
  EXPECT_TRUE(feed_items(*state).empty()) << "nothing recorded for a clip no longer awaited";

  // With the clock muted, clip 5 is accepted and recorded, but the turn still fails.
  state->glint_state.write([](GlintState& g) { g.muted = true; });
  input.partner_clip = 5;
  auto quiet = run_copilot_turn(*state, input);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "The clock is quiet");
  // Both the user's message and the reply stay in the feed, and one event was emitted for them.
  EXPECT_EQ(feed_items(*state).size(), 2u) << "the exchange stays in the feed";
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(CopilotTurn, EmptyMessageRecordsNothing) {
  // The message normalizes to empty and is refused before anything reaches the feed.
  auto result = say(" \r\n\t ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Empty message");
  EXPECT_TRUE(feed_items(*state).empty());
}

// Pushing 61 items into a feed capped at 60 drops the oldest, so texts run from "1" to "60".
TEST(CopilotFeed, KeepsSixtyAndNumbersFromOneCounter) {
  auto state = std::make_shared<AppState>();
  for (int i = 0; i < 61; ++i) {
    AssistantFeedItem item;
    item.id = next_feed_id("usr");
    item.text = std::to_string(i);
    push_feed_item(*state, item);
  }
  auto items = feed_items(*state);
  ASSERT_EQ(items.size(), 60u);
  EXPECT_EQ(items.front().text, "1");
  EXPECT_EQ(items.back().text, "60");
  // Ids end in "_" followed by a process-wide counter that each next_feed_id call advances by one.
  auto counter_of = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
  EXPECT_EQ(counter_of(items[1].id), counter_of(items[0].id) + 1);
  // next_process_counter draws from the same counter, so it returns the value just after the last
  // feed id.
  const std::uint64_t next = next_process_counter();
  EXPECT_EQ(next, counter_of(items.back().id) + 1);
  auto j = feed_item_json(items[0]);
  // Unset optional fields serialize as null rather than being left out.
  EXPECT_TRUE(j["needs_confirmation"].is_null());
  EXPECT_TRUE(j["resolution"].is_null());
}

TEST(VoiceInbox, AppendsKeepTwentyAndSurviveDamage) {
  test::TempHome home;
  // The unreadable file is discarded, and the first append starts a fresh inbox.
  home.write(".kalvory/voice_inbox.json", "{broken");
  ASSERT_TRUE(append_voice_inbox(7, "  first\nline  ", "/clips/7.wav"));
  auto file = parse_voice_inbox(home.read(".kalvory/voice_inbox.json"));
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->messages.size(), 1u);
  // The text is trimmed at its ends, but the inner line break is kept.
  EXPECT_EQ(file->messages[0].text, "first\nline");
  EXPECT_EQ(file->messages[0].source, "rz-40-clock");
  EXPECT_TRUE(home.read(".kalvory/voice_inbox.json").ends_with("}\n"));

  // An append removes every entry with its number, a clip's as much as an instruction's.
  ASSERT_TRUE(append_voice_inbox(7, "instruction", ""));
  file = parse_voice_inbox(home.read(".kalvory/voice_inbox.json"));
  ASSERT_EQ(file->messages.size(), 1u);
  EXPECT_EQ(file->messages[0].text, "instruction");
  ASSERT_TRUE(append_voice_inbox(7, "again", "/clips/7b.wav"));
  file = parse_voice_inbox(home.read(".kalvory/voice_inbox.json"));
  ASSERT_EQ(file->messages.size(), 1u);
  EXPECT_EQ(file->messages[0].text, "again");

  // Many writers at once: nothing is lost up to the limit.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 5; ++i) (void)append_voice_inbox(100 + t * 10 + i, "w", "");
    });
  for (auto& w : writers) w.join();
  file = parse_voice_inbox(home.read(".kalvory/voice_inbox.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->messages.size(), 20u);
  for (const auto& m : file->messages) EXPECT_GE(m.seq, 100u);
}

// The first append makes the data folder private, and leaves no temporary file behind.
TEST(VoiceInbox, FirstAppendMakesAPrivateDataFolder) {
  test::TempHome home;
  // The data folder must not exist before the first append, which then creates it.
  ASSERT_FALSE(std::filesystem::exists(home.data_dir()));
  ASSERT_TRUE(append_voice_inbox(1, "hello", ""));
  // Only the owner's read, write and execute bits remain set on the folder.
  EXPECT_EQ(std::filesystem::status(home.data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir()))
    names.push_back(entry.path().filename().string());
  // The inbox file is the only entry, so no temporary file was left behind.
  EXPECT_EQ(names, std::vector<std::string>{"voice_inbox.json"});
}

// Runs a command of the table and waits for its answer.
CommandReply call_and_wait(const std::shared_ptr<AppState>& state, const std::string& name, json args) {
  // The table is built once and shared by every test that calls this helper.
  static const auto table = build_command_table();
  // The promise is shared so the callback can set it after dispatch_command returns; future.get
  // then waits for that reply.
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto future = answer->get_future();
  EXPECT_TRUE(dispatch_command(*table, state, name, {std::move(args)},
                               [answer](CommandReply r) { answer->set_value(std::move(r)); }));
  return future.get();
}

// A decision button with no item id, while the clock shows a step asking for permission, settles
// that step on the clock, and closes the newest open item of that session only.
TEST_F(CopilotTurn, ABlankDecisionSettlesTheStepTheClockWaitsOn) {
  struct Case {
    const char* name;
    bool session_awaits;
    bool confirm_pending;
    std::vector<std::pair<const char*, const char*>> open_items;  // id, session; oldest first
    const char* settled_session;
    std::vector<const char*> closed;  // the items the decision resolves
  };
  // Each row names the session the reject command must name and the digests it must close. With
  // two sess-now items open, only the newer, digest_b, closes. In every row the command names
  // sess-now, even when only another session's item is open.
  const std::vector<Case> cases = {
      {"a session awaits, no item open", true, false, {}, "sess-now", {}},
      {"a session awaits, items of two sessions open", true, true,
       {{"digest_a", "sess-now"}, {"digest_b", "sess-now"}, {"digest_c", "sess-other"}}, "sess-now", {"digest_b"}},
      {"only the clock's pending flag", false, true, {}, "sess-now", {}},
      {"only an open item", false, false, {{"digest_a", "sess-other"}}, "sess-now", {"digest_a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator's records are cleared so that each row's single command can be checked.
    sim.clear_records();
    with_feed(*state, [](std::deque<AssistantFeedItem>& feed) { feed.clear(); });
    clock_waits("sess-now");
    state->glint_state.write([&](GlintState& g) {
      g.confirm_pending = c.confirm_pending;
      g.sessions[0].awaiting_permission = c.session_awaits;
    });
    for (const auto& [id, session] : c.open_items) {
      AssistantFeedItem item = open_item(id);
      item.session_id = session;
      push_feed_item(*state, item);
    }
    auto rejected = call_and_wait(state, "assistant_resolve_confirm_cmd", json{{"itemId", ""}, {"decision", "Reject"}});
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_TRUE((*rejected)["confirmed_on_device"].get<bool>());
    ASSERT_EQ(clock_commands().size(), 1u);
    const json settle = {{"action", "reject"}, {"session_id", c.settled_session}};
    EXPECT_EQ(sim.mcp_commands()[0].command, settle);
    for (const auto& item : feed_items(*state)) {
      if (item.kind != "digest") continue;
      const bool closed = std::find(c.closed.begin(), c.closed.end(), item.id) != c.closed.end();
      EXPECT_EQ(item.resolved, closed) << item.id;
      EXPECT_EQ(item.resolution, closed ? std::optional<std::string>("rejected") : std::nullopt) << item.id;
    }
  }
}

TEST_F(CopilotTurn, CommandsThroughTheTable) {
  // An unknown decision word is refused before any turn runs, so the feed stays empty.
  auto refused = call_and_wait(state, "assistant_resolve_confirm_cmd", json{{"decision", "maybe"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown decision \"maybe\"");
  EXPECT_TRUE(feed_items(*state).empty()) << "refused before any turn";

  push_feed_item(*state, open_item("digest_7"));
  auto rejected = call_and_wait(state, "assistant_resolve_confirm_cmd",
                                json{{"itemId", "digest_7"}, {"decision", " Reject "}, {"followUp", "   "}});
  ASSERT_TRUE(rejected) << rejected.error();
  // A decision button produces a synthetic transcript, which reads "stop" for a reject.
  EXPECT_EQ((*rejected)["transcript"], "stop");
  EXPECT_EQ((*rejected)["intent"]["decision"], "reject");
  EXPECT_TRUE((*rejected)["intent"]["follow_up_instruction"].is_null());
  EXPECT_EQ((*rejected)["snapshot"]["items"][0]["resolution"], "rejected");
  EXPECT_EQ(sim.mcp_commands().at(0).command["action"], "reject");

  // 43 zero bytes are less than the 44-byte canonical WAV header, so the clip is refused before
  // any turn runs.
  auto short_wav = call_and_wait(state, "assistant_voice_ptt_turn_cmd", json{{"wavBytes", std::vector<int>(43, 0)}});
  ASSERT_FALSE(short_wav);
  EXPECT_EQ(short_wav.error(), "Recorded WAV audio is too short");

  auto feed = call_and_wait(state, "get_assistant_feed_cmd", json::object());
  ASSERT_TRUE(feed);
  // The digest and the two items the reject turn recorded; neither refusal added anything.
  EXPECT_EQ((*feed)["items"].size(), 3u);
  EXPECT_EQ((*feed)["pending_confirm_count"], 0);
}

TEST_F(CopilotTurn, ClockToolCallsAreLoggedAndAnnounced) {
  // The handler returns a bare array for the tool "array"; for any other tool it returns ok=false
  // and echoes the request body.
  sim.on_http("POST", "/api/v1/tools/exec", [](const test::ServedRequest& request) {
    json body = json::parse(request.body);
    test::ServedResponse response;
    response.body = body["tool"] == "array" ? "[1,2]" : json{{"ok", false}, {"echo", body}}.dump();
    return response;
  });
  // A body with ok=false is still returned as a successful result carrying the clock's JSON.
  auto refused = call_and_wait(state, "exec_clock_tool", json{{"tool", "set_timer"}, {"args", {{"minutes", 5}}}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["echo"]["args"]["minutes"], 5);
  auto array = call_and_wait(state, "exec_clock_tool", json{{"tool", "array"}, {"args", nullptr}});
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->dump(), "[1,2]");

  // The log lists the newest call first. It is read with a lower bound because this test does not
  // reset it.
  auto log = clock_tool_call_log().read_or({});
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].tool, "array");
  EXPECT_TRUE(log[0].ok);
  EXPECT_EQ(log[0].summary, "[1,2]");
  EXPECT_FALSE(log[1].ok);

  sim.unplug();
  // With the clock unplugged, the call fails, and the log records the failure with the error text
  // as its summary.
  auto failed = call_and_wait(state, "exec_clock_tool", json{{"tool", "get_env"}, {"args", json::object()}});
  ASSERT_FALSE(failed);
  log = clock_tool_call_log().read_or({});
  EXPECT_FALSE(log[0].ok);
  EXPECT_EQ(log[0].summary, failed.error());
  std::lock_guard lock(events_mutex);
  // Each of the three calls announced one tool-call event, whether it succeeded or not.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].first, "glint://tool-call");
  EXPECT_EQ(events[2].second["tool"], "get_env");
}

}  // namespace
}  // namespace kh
