/*
 * Tests turning a transcript into Markdown meeting minutes, plus the recorder command that
 * downloads a recording, recognises it and saves the result. Summaries try the cloud chat first,
 * then Ollama, then an offline rule summary, and the engine that answered is recorded in the
 * output. Services is one loopback server that plays scripted replies per path for all three
 * remote services. The Summariser fixture points the settings at it, while MinutesCommand goes
 * through the recorder fixture's call(). The offline helpers for sentence splitting, action
 * detection and localised layout are also checked directly.
 */
#include <gtest/gtest.h>

#include "audio/toolkit.h"
#include "core/paths.h"
#include "recorder/minutes.h"
#include "recorder_fixture.h"
#include "speech/speakable_text.h"
#include "speech/temp_files.h"
#include "support/audio_tools.h"
#include "support/served_json.h"

namespace kh {
namespace {

using nlohmann::json;
using test::ServedRequest;
using test::ServedResponse;

// One loopback server stands in for the vendor cloud's chat, the Ollama server and the
// recognition service; each path answers what the test set.
struct Services {
  // The server's handler and set() both lock this, so the test can rescript replies while requests
  // are being served.
  std::mutex mutex;
  std::map<std::string, std::vector<ServedResponse>> replies;  // path -> answers in turn (last repeats)
  test::HttpServer server{[this](const ServedRequest& request) {
    std::lock_guard lock(mutex);
    // Replies are keyed by path with any query removed. to() matches the full target instead.
    std::string path = request.target.substr(0, request.target.find('?'));
    auto it = replies.find(path);
    if (it == replies.end() || it->second.empty()) return test::body_reply(404, "{}");
    ServedResponse r = it->second.front();
    // The final answer stays in place, so every later request to that path gets it again.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return r;
  }};
  void set(const std::string& path, std::vector<ServedResponse> answers) {
    std::lock_guard lock(mutex);
    replies[path] = std::move(answers);
  }
  std::vector<ServedRequest> to(const std::string& path) const {
    std::vector<ServedRequest> out;
    for (const auto& r : server.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }
};

// The surrounding spaces are there to show that the reply is trimmed before it is placed at the
// head of the minutes.
const char* kGoodReply = "  ## Summary\nShip on Friday.\n## Key Discussion\n- scope\n## Action Items\n- [ ] Ana: tests  ";

struct Summariser : ::testing::Test {
  test::TempHome home;
  Services services;
  DesktopSettings settings = default_desktop_settings();
  Summariser() {
    settings.language = "en";
    settings.cloud_base_url = services.server.base_url();
    // The token's spaces must be trimmed, as the test expects the header "Bearer tok".
    settings.cloud_api_token = " tok ";
    // The trailing slash must not double up when the path is joined; if it did, the path would not
    // match the scripted "/api/chat".
    settings.ollama_base_url = services.server.base_url() + "/";
    settings.ollama_model = "llama3";
  }
};

TEST_F(Summariser, CloudFirstWithCreditsThenOllamaThenOffline) {
  services.set("/api/v1/cloud/chat",
               {test::body_reply(200, json{{"reply", kGoodReply}, {"credits_remaining", 12}}.dump(),
                                 {{"x-credits-remaining", "7"}})});
  auto cloud = summarize_transcript("m.wav", "Ship on Friday.", settings, true);
  EXPECT_EQ(cloud.engine, "kalvory-cloud-chat");
  // The body's credits_remaining of 12 wins over the header's 7.
  EXPECT_EQ(cloud.credits, 12);
  EXPECT_EQ(cloud.markdown.rfind("## Summary\nShip on Friday.", 0), 0u) << "no title: the reply starts with #";
  EXPECT_NE(cloud.markdown.find("\n\n## Full Transcript\n\nShip on Friday.\n\n---\n*Generated: "), std::string::npos);
  EXPECT_NE(cloud.markdown.find(" · Engine: `kalvory-cloud-chat`*\n"), std::string::npos);
  auto request = services.to("/api/v1/cloud/chat").at(0);
  EXPECT_EQ(request.headers["authorization"], "Bearer tok");
  auto body = json::parse(request.body);
  // The cloud request fixes max_tokens at 1800, turns streaming off and names no model.
  EXPECT_EQ(body["max_tokens"], 1800);
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["messages"][1]["content"], "Recording file: m.wav\n\nTranscript:\nShip on Friday.");

  struct CreditCase {
    std::string body;
    std::map<std::string, std::string> headers;
    std::optional<std::int64_t> credits;
  } credit_cases[] = {{json{{"reply", kGoodReply}}.dump(), {{"x-credits-remaining", " 7 "}}, 7},
                      {json{{"reply", kGoodReply}}.dump(), {{"x-credits-remaining", "7.5"}}, std::nullopt},
                      {json{{"reply", kGoodReply}, {"credits_remaining", 9.6}}.dump(), {}, 10}};
  for (const auto& c : credit_cases) {
    services.set("/api/v1/cloud/chat", {test::body_reply(200, c.body, c.headers)});
    EXPECT_EQ(summarize_transcript("m.wav", "x", settings, true).credits, c.credits) << c.body;
  }

  // The cloud refuses (ok false, 402, a number in "reply"): Ollama answers in its own shape.
  services.set("/api/chat", {test::body_reply(200, json{{"message", {{"content", "Short answer"}}}}.dump())});
  // Each of these cloud replies counts as a refusal: ok:false even with a good reply, a 402, or a
  // non-string "reply" with no message object.
  for (const auto& refusal :
       {test::body_reply(200, json{{"ok", false}, {"reply", kGoodReply}}.dump()), test::body_reply(402, "{}"),
        test::body_reply(200, json{{"reply", 5}, {"content", kGoodReply}}.dump())}) {
    services.set("/api/v1/cloud/chat", {refusal});
    auto local = summarize_transcript("m.wav", "We will ship. Ana must test 1.5 builds!", settings, true);
    EXPECT_EQ(local.engine, "ollama:llama3");
    EXPECT_FALSE(local.credits);
  }
  // json dumps with sorted keys, so this checks only that the Ollama body holds exactly model,
  // messages and stream:false, with no extra fields.
  auto ollama = services.to("/api/chat").back();
  EXPECT_EQ(json::parse(ollama.body).dump(),
            json({{"model", "llama3"}, {"messages", json::parse(ollama.body)["messages"]}, {"stream", false}}).dump());

  // A reply with a message object after a useless "reply" still counts.
  services.set("/api/v1/cloud/chat",
               {test::body_reply(200, json{{"reply", 5}, {"message", {{"content", "From message"}}}}.dump())});
  EXPECT_EQ(summarize_transcript("m.wav", "x", settings, true).engine, "kalvory-cloud-chat");

  // No cloud wanted, no token, or nothing answering: no cloud request, then offline.
  std::size_t cloud_calls = services.to("/api/v1/cloud/chat").size();
  // With a blank token the cloud is not called at all, and with Ollama answering 500 the offline
  // summary is used.
  settings.cloud_api_token = " ";
  services.set("/api/chat", {test::body_reply(500, "{}")});
  auto offline = summarize_transcript("m.wav", "Hello team.", settings, true);
  EXPECT_EQ(offline.engine, "offline-rule-summary");
  EXPECT_EQ(services.to("/api/v1/cloud/chat").size(), cloud_calls);
}

TEST_F(Summariser, LayoutBFillsWhatTheReplyLacks) {
  // The reply has no headings, so a title, the reply as the Summary, transcript lines as Key
  // Discussion and a detected action are all added. The transcript's lines become separate
  // paragraphs.
  std::string md = compose_minutes_markdown("m.wav", "We will ship.\nThe sky is blue.", "Just a line.", "ollama:x", "en");
  std::string head = md.substr(0, md.find("- **Generated**: "));
  EXPECT_EQ(head, "# Meeting Minutes · m.wav\n\n");
  auto tail = md.substr(md.find("- **Source**: "));
  EXPECT_EQ(tail,
            "- **Source**: `m.wav`\n- **Engine**: `ollama:x`\n\n## Summary\n\nJust a line.\n\n## Key Discussion\n\n"
            "- We will ship.\n- The sky is blue.\n\n## Action Items\n\n- [ ] We will ship.\n\n## Full Transcript\n\n"
            "We will ship.\n\nThe sky is blue.\n");
  // The reply mentions a summary and a full transcript, so those two sections are left out. Key
  // Discussion is still added, and because "Blue sky." holds no action wording, the default
  // Chinese action item is added.
  std::string none = compose_minutes_markdown("m.wav", "Blue sky.", "Summary: fine. Full transcript below.", "e", "zh-CN");
  EXPECT_NE(none.find("## 关键讨论\n\n- Blue sky.\n\n## Action Items\n\n- [ ] 跟进确认会议中讨论的重点任务与负责人\n\n"),
            std::string::npos);
  EXPECT_EQ(none.find("## 会议摘要"), std::string::npos);
  EXPECT_EQ(none.find("## 原始转写正文"), std::string::npos);
}

TEST_F(Summariser, OfflineMinutesInThreeLanguages) {
  // "1.5" does not end a sentence, and the repeated "Ok." is kept by the splitter.
  std::string transcript = "我们需要在周五上线。大家好！Costs were 1.5 million. Ok. Ok. We should review docs?";
  auto sentences = split_key_sentences(transcript);
  EXPECT_EQ(sentences, (std::vector<std::string>{"我们需要在周五上线。", "大家好！", "Costs were 1.5 million.", "Ok.", "Ok.",
                                                 "We should review docs?"}));
  EXPECT_EQ(split_key_sentences("end.\xE3\x80\x80next"), (std::vector<std::string>{"end.", "next"}));
  // Matching is case-insensitive and on whole words, so "willow" does not count, and Chinese
  // sentences can also qualify.
  EXPECT_TRUE(is_action_sentence("I WILL do it"));
  EXPECT_FALSE(is_action_sentence("willow"));
  EXPECT_TRUE(is_action_sentence("每周例会"));

  auto en = compose_offline_minutes("m.wav", transcript, "offline-rule-summary", "en");
  auto body = en.substr(en.find("\n\n## Summary"));
  // The offline summary joins the first three sentences with spaces. Key Discussion drops the
  // short "Ok." lines, and Action Items keeps only the two action sentences.
  EXPECT_EQ(body,
            "\n\n## Summary\n\n我们需要在周五上线。 大家好！ Costs were 1.5 million.\n\n## Key Discussion\n\n"
            "- 我们需要在周五上线。\n- 大家好！\n- Costs were 1.5 million.\n- We should review docs?\n\n"
            "## Action Items\n\n- [ ] 我们需要在周五上线。\n- [ ] We should review docs?\n\n## Full Transcript\n\n" +
                tidy_transcript_text(transcript) + "\n");
  // An empty transcript still yields a short-content notice, an empty discussion, two default
  // action items and an empty transcript section.
  auto cn = compose_offline_minutes("m.wav", "", "offline-rule-summary", "zh-CN");
  EXPECT_NE(cn.find("# 会议纪要 · m.wav\n\n- **生成时间**: "), std::string::npos);
  EXPECT_NE(cn.find("## 会议摘要\n\n本次录音转写内容较短，请核对下方原始转写正文。\n\n## 关键讨论\n\n\n## Action Items\n\n"
                    "- [ ] 梳理并确认本次录音中的核心结论与时间节点\n- [ ] 向相关协作成员同步本份 Markdown 会议纪要\n\n"
                    "## 原始转写正文\n\n\n"),
            std::string::npos);
  // zh-HK is given the traditional Chinese labels.
  auto tw = compose_offline_minutes("m.wav", "Hi", "e", "zh-HK");
  EXPECT_NE(tw.find("# 會議紀要 · m.wav\n\n- **產生時間**: "), std::string::npos);
  EXPECT_NE(tw.find("- **來源檔案**: `m.wav`\n- **處理引擎**: `e`\n"), std::string::npos);
  auto messages = build_minutes_messages("a.wav", "t", "zh-TW");
  EXPECT_EQ(messages.user, "錄音檔名: a.wav\n\n轉寫正文:\nt");
  // The system prompt's text differs by language; only its final characters are checked here.
  EXPECT_EQ(messages.system.substr(messages.system.size() - 12), "的事實。");
}

// The whole command: the recorder edition's file, recognised in segments, summarised offline.
struct MinutesCommand : ::testing::Test, test::RecorderClock {
  Services services;
  std::atomic<int> segment{0};
  MinutesCommand() {
    // The three replies are served in turn to the segment uploads. The blank second reply tests
    // that empty segment text is dropped.
    services.set("/v1/audio/transcriptions",
                 {test::body_reply(200, R"({"text":"Part one. We must ship"})"),
                  test::body_reply(200, R"({"text":"  "})"), test::body_reply(200, R"({"text":"Part three."})")});
    state->settings.write([&](DesktopSettings& s) {
      s.asr_mode = "whisper";
      s.whisper_base_url = services.server.base_url();
      s.whisper_api_key = "k";
      // Nothing listens on port 1, so with no cloud token the summary falls through to the offline
      // rules.
      s.ollama_base_url = "http://127.0.0.1:1";
      s.language = "en";
    });
  }
};

TEST_F(MinutesCommand, LongRecordingsAreRecognisedInSegmentsAndTempFilesGo) {
  // 1121600 / 16000 = 70.1 s. Two 35 s segments take 1120000 samples, and the last 1600 samples
  // (0.1 s) are skipped, so only two uploads are made.
  std::vector<std::int16_t> samples(1121600, 0);  // 70.1 s at 16 kHz: 35 s, 35 s and a skipped 0.1 s
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 200) * 50 - 5000);
  recorder.add_recorder_file({"meeting.v2.wav", build_wav(16000, samples), 70.1});
  // A null useCloudLlm behaves as no cloud, and the file name is trimmed.
  auto reply = call("recorder_transcribe_and_summarize", {{"fileName", " meeting.v2.wav "}, {"useCloudLlm", nullptr}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(services.to("/v1/audio/transcriptions").size(), 2u);
  EXPECT_EQ((*reply)["file_name"], "meeting.v2.wav");
  EXPECT_EQ((*reply)["transcript"], "Part one. We must ship");
  EXPECT_EQ((*reply)["engine"], "whisper-api + offline-rule-summary");
  // Only the last extension is replaced, so "meeting.v2.wav" saves as "meeting.v2.md".
  EXPECT_EQ((*reply)["saved_md_path"], (minutes_dir() / "meeting.v2.md").string());
  EXPECT_EQ((*reply)["saved_wav_path"], (recordings_dir() / "meeting.v2.wav").string());
  EXPECT_EQ(home.read(".kalvory/minutes/meeting.v2.md"), (*reply)["markdown_summary"].get<std::string>());
  // "We must ship" comes from the first segment's text and is picked up as an action item.
  EXPECT_NE((*reply)["markdown_summary"].get<std::string>().find("- [ ] We must ship"), std::string::npos);
  EXPECT_EQ(targets("GET").back(), "/api/v1/recorder/download?file=meeting.v2.wav");
  // The temp folder is found through a probe path, and no klvy_seg_ segment files may remain in it
  // afterwards.
  auto temp_folder = temp_file_path("probe", "wav")->parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(temp_folder))
    EXPECT_EQ(entry.path().filename().string().rfind("klvy_seg_", 0), std::string::npos) << entry.path();
}

TEST_F(MinutesCommand, SilenceFailuresAndCredits) {
  services.set("/v1/audio/transcriptions", {test::body_reply(200, R"({"text":""})")});
  recorder.add_recorder_file({"quiet.wav", build_wav(16000, std::vector<std::int16_t>(16000, 0)), 1});
  // A silent recording whose transcript is empty fails the command. The downloaded WAV is kept,
  // but no minutes file is written.
  auto quiet = call("recorder_transcribe_and_summarize", {{"fileName", "quiet.wav"}});
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(std::filesystem::exists(recordings_dir() / "quiet.wav")) << "the WAV stays";
  EXPECT_FALSE(std::filesystem::exists(minutes_dir() / "quiet.md"));

  // Seven bytes is too small to treat as a recording.
  recorder.add_recorder_file({"tiny.wav", "RIFF123", 0});
  auto tiny = call("recorder_transcribe_and_summarize", {{"fileName", "tiny.wav"}});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error(), "下载的录音文件过小或为空: tiny.wav");
  auto bad_name = call("recorder_transcribe_and_summarize", {{"fileName", "a?b.wav"}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "非法录音文件名（包含禁止符号）: a?b.wav");

  // The cloud summary reports credits: stored in the settings and announced.
  services.set("/v1/audio/transcriptions", {test::body_reply(200, R"({"text":"Hello."})")});
  services.set("/api/v1/cloud/chat",
               {test::body_reply(200, json{{"reply", kGoodReply}, {"credits_remaining", 321}}.dump())});
  state->settings.write([&](DesktopSettings& s) {
    s.cloud_base_url = services.server.base_url();
    s.cloud_api_token = "tok";
  });
  // A name without an extension gets ".md" appended.
  recorder.add_recorder_file({"talk", build_wav(16000, test::sine_samples(200, 16000, 1)), 1});
  auto talk = call("recorder_transcribe_and_summarize", {{"fileName", "talk"}, {"useCloudLlm", true}});
  ASSERT_TRUE(talk) << talk.error();
  EXPECT_EQ((*talk)["engine"], "whisper-api + kalvory-cloud-chat");
  EXPECT_EQ((*talk)["saved_md_path"], (minutes_dir() / "talk.md").string());
  EXPECT_EQ(settings().cloud_credits_balance, 321);
  EXPECT_EQ(json::parse(home.read(".kalvory/desktop_config.json"))["cloud_credits_balance"], 321);
  bool announced = false;
  for (const auto& payload : events.payloads("glint://settings"))
    if (payload["cloud_credits_balance"] == 321) announced = true;
  EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace kh
