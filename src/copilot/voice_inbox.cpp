/*
 * Reads and rewrites the voice inbox file for readers outside the program. parse_voice_inbox
 * accepts either an object with "messages" and an optional "latest", or a two-element array of the
 * same pair, and converts each entry through entry_from_json. entry_from_json in turn takes either
 * an object or a seven-element positional array. append_voice_inbox reads the current file, puts
 * the new entry first and makes it the latest, cuts the list to the limit and writes the whole
 * document back. It always writes the object form, so a file read in array form comes back as an
 * object after the next append.
 */
#include "copilot/voice_inbox.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/json_limits.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/json_record.h"

namespace kh {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Serialises appends within this process only. A separate process writing the same file is not
// held off by it.
std::mutex g_append_mutex;

// The positional form lists fields in this order: seq, clip_seq, timestamp, text, audio_path,
// source, read. A missing key or a wrong type throws inside at() or get() and is returned as an
// error that carries the library's message.
Result<VoiceInboxEntry> entry_from_json(const json& j) {
  VoiceInboxEntry e;
  try {
    if (j.is_array()) {
      if (j.size() != 7) return fail("struct VoiceInboxEntry: expected 7 elements");
      e.seq = j[0].get<std::uint64_t>();
      e.clip_seq = j[1].get<std::uint64_t>();
      e.timestamp = j[2].get<std::string>();
      e.text = j[3].get<std::string>();
      e.audio_path = j[4].get<std::string>();
      e.source = j[5].get<std::string>();
      e.read = j[6].get<bool>();
      return e;
    }
    if (!j.is_object()) return fail("invalid type: expected struct VoiceInboxEntry");
    e.seq = j.at("seq").get<std::uint64_t>();
    e.clip_seq = j.at("clip_seq").get<std::uint64_t>();
    e.timestamp = j.at("timestamp").get<std::string>();
    e.text = j.at("text").get<std::string>();
    e.audio_path = j.at("audio_path").get<std::string>();
    e.source = j.at("source").get<std::string>();
    e.read = j.at("read").get<bool>();
  } catch (const std::exception& ex) {
    return fail(std::string("struct VoiceInboxEntry: ") + ex.what());
  }
  return e;
}

// Keys come out in the same order as the positional form, because ordered_json keeps insertion
// order.
ordered_json entry_json(const VoiceInboxEntry& e) {
  ordered_json j;
  j["seq"] = e.seq;
  j["clip_seq"] = e.clip_seq;
  j["timestamp"] = e.timestamp;
  j["text"] = e.text;
  j["audio_path"] = e.audio_path;
  j["source"] = e.source;
  j["read"] = e.read;
  return j;
}

}  // namespace

fs::path voice_inbox_path() { return app_data_dir() / "voice_inbox.json"; }

Result<VoiceInboxFile> parse_voice_inbox(const std::string& text) {
  json doc = parse_outside_json(text, nullptr, false);
  if (doc.is_discarded()) return fail("struct VoiceInboxFile: invalid JSON");
  // Null means "no latest", so an explicit null "latest" and an absent one give the same result.
  json latest = nullptr;
  json messages;
  if (doc.is_array()) {
    if (doc.size() != 2) return fail("struct VoiceInboxFile: expected 2 elements");
    latest = doc[0];
    messages = doc[1];
  } else if (doc.is_object()) {
    if (!doc.contains("messages")) return fail("struct VoiceInboxFile: missing field `messages`");
    messages = doc["messages"];
    if (doc.contains("latest")) latest = doc["latest"];
  } else {
    return fail("invalid type: expected struct VoiceInboxFile");
  }
  if (!messages.is_array()) return fail("struct VoiceInboxFile: `messages` is no array");
  VoiceInboxFile file;
  if (!latest.is_null()) {
    auto entry = entry_from_json(latest);
    if (!entry) return fail(entry.error());
    file.latest = *entry;
  }
  // A single malformed message fails the whole parse, and no partial file is returned.
  for (const json& m : messages) {
    auto entry = entry_from_json(m);
    if (!entry) return fail(entry.error());
    file.messages.push_back(*entry);
  }
  return file;
}

Result<VoiceInboxEntry> append_voice_inbox(std::uint64_t seq, const std::string& text, const std::string& audio_path) {
  std::lock_guard lock(g_append_mutex);
  (void)create_dir_all(app_data_dir());
  const fs::path path = voice_inbox_path();
  if (auto made = create_dir_all(path.parent_path()); !made)
    return fail("Failed creating " + path.parent_path().string() + ": " + made.error());

  VoiceInboxFile file;
  {
    std::ifstream in(path, std::ios::binary);
    // A missing, unreadable or unparsable file leaves `file` empty. The rewrite below then holds
    // only the new entry.
    if (in) {
      std::stringstream buffer;
      buffer << in.rdbuf();
      if (auto parsed = parse_voice_inbox(buffer.str())) file = std::move(*parsed);
    }
  }

  VoiceInboxEntry entry;
  entry.seq = seq;
  entry.clip_seq = seq;
  entry.timestamp = local_timestamp();
  entry.text = trim(text);
  entry.audio_path = audio_path;
  file.latest = entry;
  // Every older message with this seq is removed, and then the new one goes first. For example,
  // with 20 stored messages and a new seq the list reaches 21, and the oldest is cut by the resize
  // below.
  std::erase_if(file.messages, [&](const VoiceInboxEntry& old) { return old.seq == seq; });
  file.messages.insert(file.messages.begin(), entry);
  if (file.messages.size() > kVoiceInboxLimit) file.messages.resize(kVoiceInboxLimit);

  ordered_json doc;
  doc["latest"] = entry_json(*file.latest);
  doc["messages"] = ordered_json::array();
  for (const auto& m : file.messages) doc["messages"].push_back(entry_json(m));
  std::string out;
  // A serialisation error returns before anything is written, so the old file stays as it was.
  try {
    out = json_record::dump_pretty(doc) + "\n";
  } catch (const std::exception& e) {
    return fail(std::string("Failed serializing voice_inbox.json: ") + e.what());
  }
  // Readers outside the program may read it at any moment: they see the old or the new file whole.
  if (auto written = write_file_atomic(path, out); !written)
    return fail("Failed writing " + path.string() + ": " + written.error());
  // The returned entry holds the trimmed text and the timestamp that was written. Its source and
  // read keep the struct defaults.
  return entry;
}

}  // namespace kh
