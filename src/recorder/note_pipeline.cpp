/*
 * Produces a recording note. generate_recording_note checks the file name and template, then
 * builds the offline note and outline first. It then asks the chat target picked by chat_target to
 * replace the note. The outline becomes the Mermaid mind map, and the Markdown with its front
 * matter is written to the configured export folder. A webhook gets a JSON copy when one is
 * configured. A failed or blank chat reply leaves the offline text in place, with provider
 * "offline_fallback". list_local_recording_notes and export_mindmap_svg_file use the folder that
 * notes_export_dir resolves, which reloads the pipeline configuration on every call.
 */
#include "recorder/note_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/json_limits.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/http_client.h"
#include "recorder/note_text.h"
#include "recorder/notes_folder.h"
#include "recorder/recording_names.h"
#include "core/json_record.h"

namespace kh {
namespace {

using OJson = nlohmann::ordered_json;

// Picks the system prompt by template. Any name other than the three matched ones falls through to
// the meeting-minutes prompt, so the "meeting" template the caller normalises to lands on the last
// return.
const char* prompt_for(const std::string& template_name) {
  if (template_name == "insights")
    return "You distill key insights, quotes, and structured takeaways in concise Markdown from voice transcripts. "
           "Reply in the same language as the transcript.";
  if (template_name == "mindmap")
    return "You convert a voice transcript into a clean hierarchical Markdown mindmap outline ONLY: exactly one `# "
           "Root Topic`, 3-5 `## Branch` headings, and concise `- Leaf` bullet points under each branch (max 12 words "
           "per node). Reply in the same language as the transcript. No code fences.";
  if (template_name == "todos")
    return "You extract clear, actionable Markdown checklists (`- [ ] ...`) from voice transcripts. Reply in the same "
           "language as the transcript.";
  return "You write concise, structured Markdown meeting minutes (Topic, Key Decisions, Discussion Points, Action Items "
         "`- [ ]`) from voice transcripts. Reply in the same language as the transcript.";
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// One chat endpoint: the full completions URL, the model name sent in the request body, the label
// recorded as the note's provider, and a bearer key that is sent only when present.
struct ChatTarget {
  std::string url, model, label;
  std::optional<std::string> bearer;
};

ChatTarget chat_target(const DesktopSettings& settings) {
  std::string key = trim(settings.whisper_api_key), base = trim(settings.whisper_base_url);
  if (!key.empty() && !base.empty()) {
    base = strip_trailing_slashes(base);
    std::string url = ends_with(base, "/chat/completions") ? base : base + "/chat/completions";
    return {url, "gpt-4o-mini", "ownkey_llm", key};
  }
  std::string ollama = strip_trailing_slashes(trim(settings.ollama_base_url));
  if (ollama.empty()) ollama = "http://127.0.0.1:11434";
  std::string model = trim(settings.ollama_model);
  if (model.empty()) model = "qwen2.5:7b";
  return {ollama + "/v1/chat/completions", model, "local_ollama", std::nullopt};
}

// The trimmed first choice's content, when the reply is usable.
std::optional<std::string> ask_chat(const ChatTarget& target, const std::string& system, const std::string& user) {
  nlohmann::json body{{"messages", nlohmann::json::array({nlohmann::json{{"role", "system"}, {"content", system}},
                                                          nlohmann::json{{"role", "user"}, {"content", user}}})},
                      {"model", target.model},
                      {"temperature", 0.3}};
  // Both timeouts are 25 s. A slow model therefore ends in an error, and the caller keeps the
  // offline note.
  HttpClientConfig client;
  client.connect_timeout = std::chrono::seconds(25);
  client.total_timeout = std::chrono::seconds(25);
  HttpRequest request;
  request.method = "POST";
  request.url = target.url;
  request.body = json_record::dump_compact(body);
  request.headers.emplace_back("Content-Type", "application/json");
  if (target.bearer) request.headers.emplace_back("Authorization", "Bearer " + *target.bearer);
  auto sent = http_send(client, request);
  auto* response = std::get_if<HttpResponse>(&sent);
  // A transport error and a non-success status both give no reply.
  if (response == nullptr || !response->success()) return std::nullopt;
  try {
    // A missing key or a wrong type makes at() or get() throw a json exception, which the catch
    // below turns into no reply. Only the first choice's message content is read.
    auto reply = parse_outside_json(response->body);
    const auto& choices = reply.at("choices");
    if (!choices.is_array() || choices.empty()) return std::nullopt;
    const auto& content = choices.at(0).at("message").at("content");
    if (!content.is_string()) return std::nullopt;
    std::string text = trim(content.get<std::string>());
    // A reply made only of white space counts as none, so a blank note never replaces the offline
    // one.
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Always yields a status text: "HTTP <code>" for any response, including error statuses, else
// "ERR: " with the transport message. Its 8 s timeouts are shorter than the chat call's.
std::optional<std::string> send_webhook(const RecorderPipelineConfig& config, const nlohmann::json& payload) {
  HttpClientConfig client;
  client.connect_timeout = std::chrono::seconds(8);
  client.total_timeout = std::chrono::seconds(8);
  HttpRequest request;
  request.method = "POST";
  request.url = config.webhook_url;
  request.body = json_record::dump_compact(payload);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!config.webhook_token.empty()) request.headers.emplace_back("Authorization", "Bearer " + config.webhook_token);
  auto sent = http_send(client, request);
  if (auto* response = std::get_if<HttpResponse>(&sent)) return "HTTP " + std::to_string(response->status);
  const auto& error = std::get<HttpError>(sent);
  // The status arrived before the body failed: the receiver answered.
  if (error.status != 0) return "HTTP " + std::to_string(error.status);
  return "ERR: " + error.message;
}

}  // namespace

Result<OJson> generate_recording_note(const DesktopSettings& settings, const std::string& filename_arg,
                                      const std::string& transcript, const std::vector<std::uint32_t>& bookmarks,
                                      const std::string& template_arg) {
  auto checked = check_note_file_name(filename_arg);
  if (!checked) return fail("Invalid recording filename");
  const std::string& filename = *checked;
  std::string template_name = trim(template_arg);
  if (template_name != "meeting" && template_name != "insights" && template_name != "mindmap" && template_name != "todos")
    template_name = "meeting";
  std::string stem = recording_stem(filename);

  // The offline note is built first, so the note and outline have content even when the chat call
  // fails or is skipped.
  OfflineNote offline = build_offline_note(filename, template_name, transcript, bookmarks);
  std::string note = offline.note, outline = offline.outline, provider = "offline_fallback";
  // A blank transcript skips the chat request entirely.
  if (!trim(transcript).empty()) {
    ChatTarget target = chat_target(settings);
    std::string user = "Recording file: " + filename + "\nTranscript:\n" + transcript;
    if (auto reply = ask_chat(target, prompt_for(template_name), user)) {
      note = *reply;
      provider = target.label;
      // Only the mindmap template lets the reply replace the outline. The other templates draw
      // their mind map from the offline outline.
      if (template_name == "mindmap") outline = *reply;
    }
  }
  std::string mermaid = build_mermaid_mindmap(outline, stem);

  // The configuration is read afresh here, so a just-saved export folder or webhook applies to
  // this note. A "~/" folder is expanded against HOME.
  auto config = load_recorder_pipeline_config();
  std::filesystem::path folder(expand_export_dir(config.export_dir));
  if (auto made = create_dir_all(folder); !made)
    return fail("Failed creating export dir " + path_text(folder) + ": " + made.error());

  // The file is front matter, then the note, the Mermaid block, the optional bookmarks and the
  // trimmed transcript, in that order.
  std::string md = "---\n";
  md += "title: \"" + stem + "\"\n";
  md += "source: \"Kalvory RZ-40 Marisole\"\n";
  md += "audio: \"" + filename + "\"\n";
  md += "template: \"" + template_name + "\"\n";
  md += "provider: \"" + provider + "\"\n";
  md += "---\n\n";
  md += note;
  md += "\n\n## Mindmap (Mermaid)\n\n```mermaid\n" + mermaid + "\n```\n";
  if (!bookmarks.empty()) {
    md += "\n## Bookmarks\n\n";
    // Each bookmark is a seconds offset shown as mm:ss; for example, 125 becomes "02:05".
    for (auto b : bookmarks) md += "- \xF0\x9F\x9A\xA9 " + bookmark_time(b) + "\n";
  }
  if (!trim(transcript).empty()) md += "\n## Transcript\n\n" + trim(transcript) + "\n";

  auto md_path = folder / (stem + "_" + template_name + ".md");
  // The joined path is checked against the folder before anything is written, and a path that
  // escapes it is refused.
  if (path_leaves_folder(md_path, folder)) return fail("Failed writing note " + path_text(md_path) + ": path leaves its folder");
  if (auto written = write_whole_file(md_path, md); !written)
    return fail("Failed writing note " + path_text(md_path) + ": " + written.error());

  std::optional<std::string> webhook_status;
  // Only an http or https URL sends the webhook; any other value leaves webhook_status null. The
  // webhook's outcome is only reported and never fails the command.
  if (starts_with(config.webhook_url, "http://") || starts_with(config.webhook_url, "https://")) {
    nlohmann::json payload{{"bookmarks_sec", bookmarks},  {"event", "recording.note_ready"},
                           {"filename", filename},        {"mindmap_mermaid", mermaid},
                           {"note_markdown", note},       {"provider", provider},
                           {"saved_md_path", path_text(md_path)}, {"template", template_name},
                           {"transcript", transcript}};
    webhook_status = send_webhook(config, payload);
  }

  // ordered_json keeps the reply's keys in the insertion order below.
  OJson result = OJson::object();
  result["ok"] = true;
  result["filename"] = filename;
  result["template"] = template_name;
  result["provider_used"] = provider;
  result["saved_md_path"] = path_text(md_path);
  result["note_markdown"] = note;
  result["mindmap_outline"] = outline;
  result["mindmap_mermaid"] = mermaid;
  result["webhook_status"] = webhook_status ? OJson(*webhook_status) : OJson(nullptr);
  return result;
}

// Lists only regular .md files directly inside the export folder, sorted by file name in
// descending order. A directory iteration error stops the scan, and the files gathered so far are
// still listed.
OJson list_local_recording_notes() {
  OJson list = OJson::array();
  auto folder = notes_export_dir();
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().native() > b.filename().native(); });
  for (const auto& path : files) {
    OJson entry = OJson::object();
    entry["name"] = path_text(path.filename());
    entry["path"] = path_text(path);
    std::error_code size_ec;
    auto size = std::filesystem::file_size(path, size_ec);
    // A size that cannot be read is reported as 0.
    entry["size_bytes"] = size_ec ? 0 : static_cast<std::uint64_t>(size);
    std::string snippet;
    // A snippet is taken only when to_valid_utf8 leaves the text unchanged; any other file gets an
    // empty snippet.
    if (auto text = read_file(path); text && to_valid_utf8(*text) == *text) {
      std::size_t i = 0, chars = 0;
      // Steps by the lead byte of each UTF-8 sequence to take at most 180 characters. For example,
      // "añb" advances 1, 2 and then 1 bytes. The min below keeps the cut inside the text.
      while (i < text->size() && chars < 180) {
        auto b = static_cast<unsigned char>((*text)[i]);
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        ++chars;
      }
      snippet = text->substr(0, std::min(i, text->size()));
    }
    entry["snippet"] = snippet;
    list.push_back(std::move(entry));
  }
  return list;
}

// Writes the SVG into the notes folder, named from the recording's stem plus "_mindmap.svg". It
// returns the written path as text, and refuses an invalid name or a path that leaves the folder.
Result<std::string> export_mindmap_svg_file(const std::string& filename, const std::string& svg_content) {
  auto checked = check_note_file_name(filename);
  if (!checked) return fail("Invalid filename");
  std::string stem = recording_stem(*checked);
  auto folder = notes_export_dir();
  if (auto made = create_dir_all(folder); !made) return fail("Failed creating export dir: " + made.error());
  auto path = folder / (stem + "_mindmap.svg");
  if (path_leaves_folder(path, folder)) return fail("Failed writing SVG: path leaves its folder");
  if (auto written = write_whole_file(path, svg_content); !written) return fail("Failed writing SVG: " + written.error());
  return path_text(path);
}

}  // namespace kh
