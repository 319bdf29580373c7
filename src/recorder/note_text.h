#pragma once
// The pure text builders of recording notes: the offline note and outline written from the
// transcript alone, the Mermaid mind map of an outline, and the bookmark time format.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kh {

struct OfflineNote {
  std::string note;
  std::string outline;
};

// "mm:ss" with at least two digits each; minutes are not wrapped into hours.
std::string bookmark_time(std::uint32_t seconds);

OfflineNote build_offline_note(std::string_view file_name, std::string_view template_name, std::string_view transcript,
                               const std::vector<std::uint32_t>& bookmarks);
// Trimmed, then ( ) [ ] become blanks and " becomes '.
std::string clean_mindmap_label(std::string_view text);
std::string build_mermaid_mindmap(std::string_view outline, std::string_view stem);

}  // namespace kh
