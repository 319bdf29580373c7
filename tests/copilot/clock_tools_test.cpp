/*
 * Tests the clock tool catalogue, the switches that disable tools and the model-readiness advice.
 * Disabled ids live in clock_tools.json under the temporary home. set_clock_tool_enabled rewrites
 * that file and load_disabled_clock_tools reads it. clock_tools_state_json joins the fixed
 * catalogue, those switches, a readiness verdict drawn from the settings and the recent call log.
 * SetUp empties the log returned by clock_tool_call_log() so that calls recorded by an earlier
 * test do not show.
 */
#include "copilot/clock_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "state/app_state.h"
#include "core/settings.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

class ClockTools : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    clock_tool_call_log().set({});
  }
  // Dumping and parsing again gives a plain json value that can be indexed freely.
  json tools_state() { return json::parse(clock_tools_state_json(*state).dump()); }
  // The flags come in catalogue order, one per tool, so index 4 is set_volume and index 6 is
  // start_recording.
  std::vector<bool> switches() {
    std::vector<bool> on;
    const json state_now = tools_state();
    for (const json& tool : state_now["tools"]) on.push_back(tool["enabled"].get<bool>());
    return on;
  }
  test::TempHome home;
  std::shared_ptr<AppState> state;
};

TEST_F(ClockTools, CatalogueInOrderAllOnWithoutAFile) {
  const auto ordered = clock_tools_state_json(*state);
  std::vector<std::string> ids;
  for (const auto& tool : ordered["tools"]) ids.push_back(tool["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"set_alarm", "list_alarms", "set_timer", "read_environment", "set_volume",
                                           "set_brightness", "start_recording", "stop_recording"}));
  EXPECT_EQ(ordered["tools"][0].dump(),
            R"J({"id":"set_alarm","name":"定闹钟 (set_alarm)","description":"设置单次/每天/工作日闹钟，持久化到 TF 卡与 NVS",)J"
            R"J("category":"clock","enabled":true,"sample_args":{"hour":7,"minute":30,"repeat":"once","label":"起床提醒"}})J");
  EXPECT_EQ(ordered["tools"][4]["sample_args"].dump(), R"({"volume":75,"muted":false})");
  // All eight are on because the fresh home holds no clock_tools.json.
  EXPECT_EQ(switches(), std::vector<bool>(8, true));
  EXPECT_EQ(ordered["recent_calls"], json::array());
}

TEST_F(ClockTools, SwitchingWritesTheSortedTrimmedListWithoutFinalNewline) {
  ASSERT_TRUE(set_clock_tool_enabled("start_recording", false));
  // Surrounding spaces are trimmed before storing. The file lists the ids sorted, with two-space
  // indentation and no newline at the end.
  ASSERT_TRUE(set_clock_tool_enabled(" set_volume ", false));
  EXPECT_EQ(home.read(".kalvory/clock_tools.json"), "{\n  \"disabled\": [\n    \"set_volume\",\n    \"start_recording\"\n  ]\n}");
  EXPECT_EQ(switches(), (std::vector<bool>{true, true, true, true, false, true, false, true}));
  ASSERT_TRUE(set_clock_tool_enabled("set_volume", true));
  ASSERT_TRUE(set_clock_tool_enabled("start_recording", true));
  // Turning both back on leaves an empty array; the key is still written.
  EXPECT_EQ(home.read(".kalvory/clock_tools.json"), "{\n  \"disabled\": []\n}");
  // An id outside the catalogue still succeeds and is stored, but it changes no switch.
  ASSERT_TRUE(set_clock_tool_enabled("make_coffee", false));
  EXPECT_EQ(switches(), std::vector<bool>(8, true));
  EXPECT_EQ(load_disabled_clock_tools(), (std::set<std::string>{"make_coffee"}));
}

TEST_F(ClockTools, SwitchesThrownAtTheSameTimeAreAllKept) {
  // The front end's switches arrive as command bodies running side by side.
  constexpr int kThreads = 8, kEach = 12;
  auto id = [](int t, int i) { return "tool-" + std::to_string(t) + "-" + std::to_string(i); };
  auto run_all = [&](auto body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread counts itself in and spins until all have arrived, so their writes overlap
        // as much as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) body(t, i);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  run_all([&](int t, int i) { EXPECT_TRUE(set_clock_tool_enabled(id(t, i), false)); });
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) expected.insert(id(t, i));
  EXPECT_EQ(load_disabled_clock_tools(), expected);

  // Half of them back on, each thread its own, while the others read.
  run_all([&](int t, int i) {
    // Even indexes are switched back on while odd ones only read, so reads run during writes and
    // must not disturb them.
    if (i % 2 == 0) {
      EXPECT_TRUE(set_clock_tool_enabled(id(t, i), true));
    } else {
      (void)load_disabled_clock_tools();
    }
  });
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; i += 2) expected.erase(id(t, i));
  EXPECT_EQ(load_disabled_clock_tools(), expected);
}

TEST_F(ClockTools, HandWrittenFilesAreReadAsWritten) {
  // Reading skips entries that are not strings and keeps strings as written, without trimming. A
  // disabled value that is not an array, a top-level array and text that does not parse all give
  // an empty set.
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {R"({"disabled": [3, "set_timer", null]})", {"set_timer"}},
      {R"({"disabled": [" set_volume "]})", {" set_volume "}},
      {R"({"disabled": "set_timer"})", {}},
      {R"(["set_timer"])", {}},
      {"not json", {}},
  };
  for (const auto& [text, expected] : cases) {
    home.write(".kalvory/clock_tools.json", text);
    EXPECT_EQ(load_disabled_clock_tools(), expected) << text;
  }
  home.write(".kalvory/clock_tools.json", R"({"disabled": [3, "set_timer"]})");
  // The number is skipped, and set_timer, third in the catalogue, shows as off.
  EXPECT_EQ(switches(), (std::vector<bool>{true, true, false, true, true, true, true, true}));
}

TEST_F(ClockTools, FolderThatCannotBeMadeRejects) {
  // A plain file sits where the data folder should be, so the folder cannot be created. The switch
  // then fails with an error that starts with the prefix checked below.
  home.write(".kalvory", "a file where the data folder belongs");
  auto done = set_clock_tool_enabled("set_timer", false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("Failed creating data dir: ", 0), 0u) << done.error();
}

TEST(ClockToolsReadiness, ServicesAndModelSizes) {
  struct Case {
    std::string service, model;
    std::string tier, label;
    std::optional<double> params;
    unsigned tools;
    std::string advice_en;
  } cases[] = {
      {" OpenAI ", "", "optimal", "OpenAI Ownkey (gpt-4o-mini)", std::nullopt, 8,
       "OpenAI Ownkey supports full hardware tool calling with low latency."},
      {"", "", "optimal", "Kalvory Cloud", std::nullopt, 8,
       "Cloud AI natively supports all clock, timer, sensor, and recorder tools."},
      {"local", "qwen2.5:7b", "recommended", "Ollama · qwen2.5:7b", 7.0, 6,
       "Local 7B meets the recommended baseline (enable 5-6 core tools)."},
      {"local", " llama3.1:70b ", "optimal", "Ollama · llama3.1:70b", 70.0, 8,
       "Local 70B model handles full tool calling reliably (all 8 tools recommended)."},
      {"local", "phi3:3.8b", "limited", "Ollama · phi3:3.8b", 3.8, 3,
       "Local 3.8B (<7B) may miss JSON tool schemas; keep 2-3 tools or switch to 7B+ / Cloud."},
      {"LOCAL", "Mistral", "recommended", "Ollama · Mistral", std::nullopt, 6,
       "Use a 7B+ local model (e.g. qwen2.5:7b / qwen3:8b) or Cloud model for reliable tool calls."},
      {"local", "tiny:0.05b", "recommended", "Ollama · tiny:0.05b", std::nullopt, 6,
       "Use a 7B+ local model (e.g. qwen2.5:7b / qwen3:8b) or Cloud model for reliable tool calls."},
      {"local", "", "recommended", "Ollama (local)", std::nullopt, 6,
       "Use a 7B+ local model (e.g. qwen2.5:7b / qwen3:8b) or Cloud model for reliable tool calls."},
      {"local", "m:13.6b", "recommended", "Ollama · m:13.6b", 13.6, 6,
       "Local 14B meets the recommended baseline (enable 5-6 core tools)."},
      {"local", "x-3b-then-70b", "limited", "Ollama · x-3b-then-70b", 3.0, 3,
       "Local 3B (<7B) may miss JSON tool schemas; keep 2-3 tools or switch to 7B+ / Cloud."},
  };
  // Service names are trimmed and matched without regard to case, and an empty service means the
  // cloud. For a local model the size comes from the first number followed by b in the tag, so
  // x-3b-then-70b counts as 3. Sizes 3 and 3.8 are limited to 3 tools, 7 and 13.6 are recommended
  // with 6, and 70 is optimal with 8. The advice shows 13.6 as 14B. A tag with no size, or with
  // 0.05b, gets no size and the generic advice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " / " + c.model);
    const ModelReadiness r = model_readiness_for(c.service, c.model);
    EXPECT_EQ(r.tier, c.tier);
    EXPECT_EQ(r.model_label, c.label);
    EXPECT_EQ(r.params_b, c.params);
    EXPECT_EQ(r.max_recommended_tools, c.tools);
    EXPECT_EQ(r.advice_en, c.advice_en);
  }
  EXPECT_EQ(model_readiness_for("local", "phi3:3.8b").advice_zh,
            "当前本地模型仅 3.8B (<7B)，多工具易出错，建议精简为 2~3 个工具或换用 qwen2.5:7b / 云端模型。");
}

TEST_F(ClockTools, StateReadsSettingsAndTheCallLog) {
  DesktopSettings settings = default_desktop_settings();
  settings.ai_service = "local";
  settings.ollama_model = "qwen2.5:7b";
  // The readiness reads ai_service and ollama_model from these settings, so qwen2.5:7b yields 7.0
  // and the recommended tier.
  state->settings.set(settings);
  // Records 25 calls whose minutes run from 0 to 24.
  for (int i = 0; i < 25; ++i) record_clock_tool_call({"t" + std::to_string(i), "set_timer", json{{"minutes", i}}, true, "ok"});
  json got = tools_state();
  EXPECT_EQ(got["model_readiness"]["params_b"], 7.0);
  EXPECT_EQ(got["model_readiness"]["tier"], "recommended");
  // Only the newest 20 are kept, newest first. Index 0 is t24 and index 19 is t5, whose minutes is
  // 5.
  ASSERT_EQ(got["recent_calls"].size(), 20u);
  EXPECT_EQ(got["recent_calls"][0]["timestamp"], "t24");
  EXPECT_EQ(got["recent_calls"][19]["args"]["minutes"], 5);

  // A settings lock left broken gives the cloud defaults.
  state->settings.mark_broken();
  got = tools_state();
  EXPECT_EQ(got["model_readiness"]["model_label"], "Kalvory Cloud");
}

}  // namespace
}  // namespace kh
