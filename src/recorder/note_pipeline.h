#pragma once
// Recording notes: a chat model (the user's OpenAI-compatible service, else the local Ollama
// server) or the offline builder writes the note; the Markdown file with its Mermaid mind map goes
// into the export folder, and the note-ready webhook announces it. Also the notes list and the
// mind map's SVG export.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include <nlohmann/json.hpp>

namespace kh {

struct AppState;
struct DesktopSettings;

Result<nlohmann::ordered_json> generate_recording_note(const DesktopSettings& settings, const std::string& filename,
                                                       const std::string& transcript,
                                                       const std::vector<std::uint32_t>& bookmarks,
                                                       const std::string& template_name);
// [{name, path, size_bytes, snippet}], newest name first; empty when the folder is missing.
nlohmann::ordered_json list_local_recording_notes();
Result<std::string> export_mindmap_svg_file(const std::string& filename, const std::string& svg_content);

}  // namespace kh
