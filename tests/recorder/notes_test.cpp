/*
 * Runs the recorder note pipeline inside a temporary home. It covers strict loading and private
 * saving of the pipeline config, notes written by a remote chat service or a local model, the
 * offline fallback for unusable replies, the webhook report, the notes list and SVG export.
 * NotesHome unsets APPDATA and XDG_DOCUMENTS_DIR, so the default export folder is derived from the
 * temporary home's Documents folder. NotePipeline adds two loopback servers, for chat and for the
 * webhook, whose replies tests swap under one mutex. Its constructor points the settings at the
 * chat server and saves a config aimed at the webhook, so each test starts with both reachable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/settings.h"
#include "recorder/note_pipeline.h"
#include "recorder/notes_folder.h"
#include "recorder_fixture.h"
#include "support/http_server.h"
#include "support/other_account.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

struct NotesHome : ::testing::Test {
  test::TempHome home;
  // With these unset, default_export() is the only default the loader can produce, so the expected
  // values below do not depend on the machine.
  test::ScopedEnv no_appdata{"APPDATA", nullptr};
  test::ScopedEnv no_docs{"XDG_DOCUMENTS_DIR", nullptr};
  std::filesystem::path config_file() const { return home.path() / ".kalvory" / "recorder_pipeline.json"; }
  std::string default_export() const { return (home.path() / "Documents" / "Kalvory-Notes").string(); }
};

TEST_F(NotesHome, LoadingReadsStrictlyAndNeverWrites) {
  auto fresh = load_recorder_pipeline_config();
  EXPECT_EQ(fresh.export_dir, default_export());
  EXPECT_EQ(fresh.webhook_url, "");
  // A missing file gives the defaults, and loading must not create the config folder.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".kalvory"));

  // Only a complete object or a three-string array is taken. A blank export_dir falls back to the
  // default but keeps the webhook. A missing key, a repeated key, a two-element array, a number or
  // non-JSON text discards the whole file. "~/vault" stays unexpanded when loading.
  struct Case {
    std::string text, export_dir, webhook;
  } cases[] = {
      {R"({"export_dir":"~/vault","webhook_url":"http://h","webhook_token":"t"})", "~/vault", "http://h"},
      {R"(["/x","http://w","t"])", "/x", "http://w"},
      {R"({"export_dir":"  ","webhook_url":"http://keep","webhook_token":""})", default_export(), "http://keep"},
      {R"({"export_dir":"/only"})", default_export(), ""},
      {R"({"export_dir":"/a","export_dir":"/b","webhook_url":"u","webhook_token":"t"})", default_export(), ""},
      {R"(["/x","http://w"])", default_export(), ""},
      {R"({"export_dir":1,"webhook_url":"u","webhook_token":"t"})", default_export(), ""},
      {"not json", default_export(), ""},
  };
  for (const auto& c : cases) {
    home.write(".kalvory/recorder_pipeline.json", c.text);
    auto loaded = load_recorder_pipeline_config();
    EXPECT_EQ(loaded.export_dir, c.export_dir) << c.text;
    EXPECT_EQ(loaded.webhook_url, c.webhook) << c.text;
    EXPECT_EQ(home.read(".kalvory/recorder_pipeline.json"), c.text) << "loading never writes";
  }
}

TEST_F(NotesHome, SavingExpandsTrimsAndKeepsTheTokenPrivate) {
  auto saved = test::call_command(std::make_shared<AppState>(), "save_recorder_pipeline_config",
                                  json{{"config", {{"export_dir", " ~/vault/notes "}, {"webhook_url", " http://hook "},
                                                   {"webhook_token", " secret "}}}});
  ASSERT_TRUE(saved) << saved.error();
  // Saving expands "~" to the home and trims blanks from every field, the token included.
  EXPECT_EQ((*saved)["export_dir"], (home.path() / "vault/notes").string());
  EXPECT_EQ((*saved)["webhook_url"], "http://hook");
  // The file is two-space-indented JSON in field order, with no trailing newline, and the token is
  // stored in it while the reply shows only the export folder and webhook.
  EXPECT_EQ(home.read(".kalvory/recorder_pipeline.json"),
            "{\n  \"export_dir\": \"" + (home.path() / "vault/notes").string() +
                "\",\n  \"webhook_url\": \"http://hook\",\n  \"webhook_token\": \"secret\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto blank = save_recorder_pipeline_config({"", "", ""});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->export_dir, default_export());

  auto partial = test::call_command(std::make_shared<AppState>(), "save_recorder_pipeline_config",
                                    json{{"config", {{"export_dir", "/x"}, {"webhook_url", ""}}}});
  // A config without webhook_token is refused with an error naming the key. The check below shows
  // "/x" never reached the file.
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().find("webhook_token"), std::string::npos);
  EXPECT_EQ(load_recorder_pipeline_config().export_dir, default_export()) << "nothing written";
}

// A chat service and a webhook receiver on loopback; each answers what the test sets.
struct NotePipeline : NotesHome {
  // The servers answer on their own threads, so the one mutex guards both replies against set_chat
  // and direct edits in the tests.
  std::mutex mutex;
  test::ServedResponse chat_reply;
  test::ServedResponse hook_reply;
  test::HttpServer chat{[this](const test::ServedRequest&) {
    std::lock_guard lock(mutex);
    return chat_reply;
  }};
  test::HttpServer hook{[this](const test::ServedRequest&) {
    std::lock_guard lock(mutex);
    return hook_reply;
  }};
  DesktopSettings settings = default_desktop_settings();
  std::filesystem::path notes_dir = home.path() / "notes";

  NotePipeline() {
    // The trailing "/v1/" must still yield the target "/v1/chat/completions", so the pipeline
    // joins the path without doubling the slash.
    settings.whisper_base_url = chat.base_url() + "/v1/";
    settings.whisper_api_key = "sk-test";
    // The reply content has leading blanks and a trailing newline, so tests can see the pipeline
    // trim them.
    chat_reply.body = R"({"choices":[{"message":{"content":"  # Weekly\n## Plans\n- ship it\n"}}]})";
    hook_reply.body = "{}";
    EXPECT_TRUE(save_recorder_pipeline_config({notes_dir.string(), hook.base_url() + "/notes", "tok"}));
  }
  void set_chat(int status, std::string body) {
    std::lock_guard lock(mutex);
    chat_reply.status = status;
    chat_reply.body = std::move(body);
  }
  Result<nlohmann::ordered_json> note(const std::string& transcript, const std::string& template_name,
                                      std::vector<std::uint32_t> marks = {}) {
    // The file name carries blanks on both sides. They are trimmed, giving the audio name "rec
    // 1.klvy" and the stem "rec 1".
    return generate_recording_note(settings, " rec 1.klvy ", transcript, marks, template_name);
  }
};

TEST_F(NotePipeline, AcceptedReplyWritesTheNoteAndCallsTheWebhook) {
  // The template name is trimmed too, and with an API key set the remote chat service is used.
  auto result = note("hello there\nsecond line", " mindmap ", {65, 7});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["provider_used"], "ownkey_llm");
  EXPECT_EQ((*result)["template"], "mindmap");
  EXPECT_EQ((*result)["note_markdown"], "# Weekly\n## Plans\n- ship it");
  EXPECT_EQ((*result)["mindmap_outline"], "# Weekly\n## Plans\n- ship it");
  EXPECT_EQ((*result)["mindmap_mermaid"], "mindmap\n  root((Weekly))\n    Plans\n      ship it");
  EXPECT_EQ((*result)["webhook_status"], "HTTP 200");
  // The note file is named stem, underscore, template, ".md".
  auto md_path = notes_dir / "rec 1_mindmap.md";
  EXPECT_EQ((*result)["saved_md_path"], md_path.string());
  // The file has front matter, the trimmed reply, a Mermaid block, the bookmarks in minutes and
  // seconds (65 gives 01:05, 7 gives 00:07) and the transcript.
  EXPECT_EQ(home.read("notes/rec 1_mindmap.md"),
            "---\ntitle: \"rec 1\"\nsource: \"Kalvory RZ-40 Marisole\"\naudio: \"rec 1.klvy\"\ntemplate: \"mindmap\"\n"
            "provider: \"ownkey_llm\"\n---\n\n# Weekly\n## Plans\n- ship it\n\n## Mindmap (Mermaid)\n\n```mermaid\n"
            "mindmap\n  root((Weekly))\n    Plans\n      ship it\n```\n\n## Bookmarks\n\n- \xF0\x9F\x9A\xA9 01:05\n"
            "- \xF0\x9F\x9A\xA9 00:07\n\n## Transcript\n\nhello there\nsecond line\n");

  auto chat_request = chat.requests().at(0);
  EXPECT_EQ(chat_request.target, "/v1/chat/completions");
  EXPECT_EQ(chat_request.headers["authorization"], "Bearer sk-test");
  auto body = json::parse(chat_request.body);
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  EXPECT_EQ(body["temperature"], 0.3);
  // The second message is the user's: the audio name, then the transcript.
  EXPECT_EQ(body["messages"][1]["content"], "Recording file: rec 1.klvy\nTranscript:\nhello there\nsecond line");

  auto hook_request = hook.requests().at(0);
  EXPECT_EQ(hook_request.target, "/notes");
  EXPECT_EQ(hook_request.headers["authorization"], "Bearer tok");
  auto payload = json::parse(hook_request.body);
  EXPECT_EQ(payload["event"], "recording.note_ready");
  EXPECT_EQ(payload["bookmarks_sec"], json::array({65, 7}));
  EXPECT_EQ(payload["transcript"], "hello there\nsecond line");
  EXPECT_EQ(payload["saved_md_path"], md_path.string());
}

TEST_F(NotePipeline, UnusableRepliesFallBackOfflineAndTheOutlineIsOurs) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {{500, R"({"choices":[{"message":{"content":"x"}}]})"},
               {200, R"({"choices":[{"message":{"content":null}}]})"},
               {200, R"({"choices":[]})"},
               {200, "not json"},
               {200, R"({"choices":[{"message":{"content":"   "}}]})"}};
  for (const auto& c : cases) {
    set_chat(c.status, c.body);
    auto result = note("alpha\nbeta", "todos");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["provider_used"], "offline_fallback") << c.body;
    EXPECT_EQ((*result)["note_markdown"], "## Action Items (rec 1)\n\n- [ ] alpha\n- [ ] beta\n");
  }
  // An accepted reply for another template keeps the offline outline for the mind map.
  set_chat(200, R"({"choices":[{"message":{"content":"## Model headings"}}]})");
  auto meeting = note("alpha", "Todos");
  ASSERT_TRUE(meeting);
  EXPECT_EQ((*meeting)["template"], "meeting");
  EXPECT_EQ((*meeting)["note_markdown"], "## Model headings");
  EXPECT_EQ((*meeting)["mindmap_outline"], "# rec 1\n## Transcript Highlights\n- alpha\n");
}

TEST_F(NotePipeline, BlankTranscriptSendsNothingAndBadWebhooksNeverFail) {
  std::size_t before = chat.requests().size();
  {
    std::lock_guard lock(mutex);
    hook_reply.status = 500;
  }
  // A transcript of only blanks sends no chat request, and the note file then has no Transcript
  // section.
  auto blank = note("  \n ", "meeting");
  ASSERT_TRUE(blank);
  EXPECT_EQ(chat.requests().size(), before);
  // A failing webhook is only reported. The note still succeeds.
  EXPECT_EQ((*blank)["webhook_status"], "HTTP 500");
  EXPECT_EQ(home.read("notes/rec 1_meeting.md").find("## Transcript"), std::string::npos);

  // With an upper-case scheme the webhook is not called at all, and webhook_status stays null.
  ASSERT_TRUE(save_recorder_pipeline_config({notes_dir.string(), "HTTP://upper", ""}));
  auto silent = note("x", "meeting");
  ASSERT_TRUE(silent);
  EXPECT_TRUE((*silent)["webhook_status"].is_null());

  // Nothing listens on port 1, so the connection error is reported with the "ERR: " prefix.
  ASSERT_TRUE(save_recorder_pipeline_config({notes_dir.string(), "http://127.0.0.1:1/closed", ""}));
  auto refused = note("x", "meeting");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["webhook_status"].get<std::string>().rfind("ERR: ", 0), 0u);

  // A name that climbs out of the folder is refused before any request or write.
  auto bad = generate_recording_note(settings, "../x.wav", "t", {}, "meeting");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid recording filename");
  // Fractional bookmarks never reach the pipeline: the command refuses them.
  auto fractional = test::call_command(std::make_shared<AppState>(), "generate_recording_note",
                                       json{{"filename", "a.wav"}, {"transcript", ""}, {"bookmarksSec", {1.5}},
                                            {"template", "meeting"}});
  ASSERT_FALSE(fractional);
}

TEST_F(NotePipeline, OllamaIsAskedWithoutAKeyAtItsChatCompletionsPath) {
  settings.whisper_api_key = "";
  // The extra slashes must still give "/v1/chat/completions". The empty key sends no authorization
  // header, and the empty model falls back to the default model.
  settings.ollama_base_url = chat.base_url() + "//";
  settings.ollama_model = "";
  auto result = note("hello", "insights");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["provider_used"], "local_ollama");
  auto request = chat.requests().back();
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.headers.count("authorization"), 0u);
  EXPECT_EQ(json::parse(request.body)["model"], "qwen2.5:7b");
}

// A local model installed as a system service runs under a system account of its own: it writes the
// note. `nobody` and another person's account listening on the same kind of address hear nothing,
// and the note falls back to the offline text.
TEST_F(NotePipeline, ALocalModelOfASystemAccountWritesTheNoteAndOtherAccountsHearNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherAccounts accounts;
  ASSERT_TRUE(accounts.made()) << "useradd failed";
  settings.whisper_api_key = "";
  // Each account gets its own listener on a free port. A system account's listener must hear the
  // transcript and write the note. Any other account's listener must hear nothing, and the note
  // falls back offline.
  for (const auto& account : accounts.all()) {
    SCOPED_TRACE(account.who);
    test::OtherAccountListener model(0, account.uid,
                                     R"({"choices":[{"message":{"content":"## From the local model"}}]})");
    ASSERT_NE(model.port(), 0);
    settings.ollama_base_url = "http://127.0.0.1:" + std::to_string(model.port());
    auto result = note("the meeting's own words", "meeting");
    ASSERT_TRUE(result) << result.error();
    const std::string heard = model.received();
    if (account.system) {
      EXPECT_EQ((*result)["provider_used"], "local_ollama");
      EXPECT_EQ((*result)["note_markdown"], "## From the local model");
      EXPECT_NE(heard.find("the meeting's own words"), std::string::npos);
    } else {
      EXPECT_EQ((*result)["provider_used"], "offline_fallback");
      EXPECT_EQ(heard, "");
    }
  }
}

// With a proxy in the environment the note's request still goes straight to the local model on
// loopback, and so does the webhook's: the proxy never sees the transcript.
TEST_F(NotePipeline, TheLocalModelAndTheWebhookOnLoopbackAreReachedPastAProxy) {
  test::ProxyInEnvironment proxy;
  settings.whisper_api_key = "";
  settings.ollama_base_url = chat.base_url();
  auto result = note("the meeting's own words", "meeting");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["provider_used"], "local_ollama");
  EXPECT_EQ((*result)["webhook_status"], "HTTP 200");
  EXPECT_EQ(chat.requests().size(), 1u);
  EXPECT_EQ(hook.requests().size(), 1u);
  // Both requests reach the loopback servers directly, so the proxy's log stays empty.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(NotePipeline, NotesListAndSvgExport) {
  // Before any export the notes folder does not exist, and the list is an empty array.
  EXPECT_EQ(list_local_recording_notes(), nlohmann::ordered_json::array());
  ASSERT_FALSE(export_mindmap_svg_file("a/b", "<svg/>"));
  EXPECT_EQ(export_mindmap_svg_file("a/b", "<svg/>").error(), "Invalid filename");
  EXPECT_FALSE(std::filesystem::exists(notes_dir)) << "a refused export creates nothing";

  auto svg = export_mindmap_svg_file("talk.wav", "<svg>1</svg>");
  ASSERT_TRUE(svg);
  // The SVG is named stem plus "_mindmap.svg". A ".wav" and a ".klvy" recording of the same stem
  // share one file, so the empty export below overwrites it.
  EXPECT_EQ(*svg, (notes_dir / "talk_mindmap.svg").string());
  ASSERT_TRUE(export_mindmap_svg_file("talk.klvy", ""));
  EXPECT_EQ(home.read("notes/talk_mindmap.svg"), "");

  home.write("notes/a.md", std::string(200, 'x'));
  home.write("notes/b.md", "short");
  home.write("notes/c.MD", "upper");
  home.write("notes/bin.md", "\xFF\xFE");
  auto list = test::call_command(std::make_shared<AppState>(), "list_local_recording_notes", json::object());
  ASSERT_TRUE(list);
  // Only lower-case ".md" files are listed, so c.MD is left out. Bytes that are not valid UTF-8
  // give an empty snippet. The 200-byte file's snippet is cut to 180 while size_bytes keeps the
  // full size.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["name"], "bin.md");
  EXPECT_EQ((*list)[0]["snippet"], "");
  EXPECT_EQ((*list)[1]["name"], "b.md");
  EXPECT_EQ((*list)[2]["snippet"], std::string(180, 'x'));
  EXPECT_EQ((*list)[2]["size_bytes"], 200);
}

}  // namespace
}  // namespace kh
