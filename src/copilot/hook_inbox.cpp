#include "copilot/hook_inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/paths.h"

namespace kh {

namespace fs = std::filesystem;

fs::path hook_inbox_dir() { return app_data_dir() / "pending-completions"; }

namespace {

// The file's text when it is, at the moment it is opened, a regular file of at most 8192 bytes.
// Anyone may swap the name for a link, a FIFO or a file that keeps growing after it was looked
// at: the name is opened without following links and without waiting, the open file is checked,
// and one byte more than the limit is read at most.
std::optional<std::string> read_small_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) <= kHookFileMaxBytes) {
    std::string buffer(kHookFileMaxBytes + 1, '\0');
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        got = buffer.size();  // unreadable: no event
        break;
      }
      if (n == 0 || (got += static_cast<std::size_t>(n)) == buffer.size()) break;
    }
    if (got <= kHookFileMaxBytes) text = buffer.substr(0, got);
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<HookTaskEvent> drain_pending_completions(const fs::path& folder, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t now_s = now_ns < 0 ? 0 : static_cast<std::uint64_t>(now_ns / 1'000'000'000);
  std::vector<HookTaskEvent> events;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return events;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    struct stat info{};
    // Links are looked at, never followed: a link into elsewhere stays where it is.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // In 128 bits: a write time centuries ahead overflows 64-bit nanoseconds, and a future time
    // never makes a file stale.
    const __int128 mtime_ns = static_cast<__int128>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (mtime_ns <= now_ns && now_ns - mtime_ns > static_cast<__int128>(kHookMaxAgeSeconds) * 1'000'000'000) {
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    if (path.extension() != ".json") continue;
    std::optional<HookTaskEvent> event;
    if (static_cast<std::uintmax_t>(info.st_size) <= kHookFileMaxBytes)
      if (auto text = read_small_regular_file(path))
        if (auto parsed = parse_hook_task_event(*text)) event = std::move(*parsed);
    // Deleted before it is delivered, so that no event is ever delivered twice.
    std::error_code removed;
    if (!fs::remove(path, removed) || removed) continue;
    if (!event) continue;
    const std::uint64_t ts = event->unix_ts;
    const std::uint64_t distance = ts > now_s ? ts - now_s : now_s - ts;
    if (distance > static_cast<std::uint64_t>(kHookMaxAgeSeconds)) continue;
    events.push_back(std::move(*event));
  }
  std::stable_sort(events.begin(), events.end(), [](const HookTaskEvent& a, const HookTaskEvent& b) {
    if (a.unix_ts != b.unix_ts) return a.unix_ts < b.unix_ts;
    return a.observed_at_ms < b.observed_at_ms;
  });
  return events;
}

std::vector<HookTaskEvent> drain_pending_completions() {
  return drain_pending_completions(hook_inbox_dir(), std::chrono::system_clock::now());
}

void merge_events_into_session_table(std::vector<GlintSession>& table, const std::vector<HookTaskEvent>& events) {
  for (const HookTaskEvent& event : events) {
    const std::string key = event.session_id.empty() ? event.agent : event.session_id;
    auto found = std::find_if(table.begin(), table.end(), [&](const GlintSession& s) { return s.session_id == key; });
    std::optional<GlintSession> replaced;
    if (found != table.end()) {
      if (std::pair(found->updated_at_s, found->content_seq) > std::pair(event.unix_ts, event.observed_at_ms))
        continue;
      replaced = *found;
      table.erase(found);
    }
    GlintSession row;
    row.session_id = key;
    row.agent = event.agent;
    row.repo = event.repo;
    row.event = event.event;
    row.summary = event.summary;
    row.detail = event.detail;
    row.risk_level = event.risk_level;
    row.next_step = !event.next_step.empty() ? event.next_step : replaced ? replaced->next_step : "";
    if (!event.local_images.empty()) {
      row.local_images = event.local_images;
      row.task_workspace = event.task_workspace;
    } else if (replaced) {
      row.local_images = replaced->local_images;
      row.task_workspace = replaced->task_workspace;
    }
    row.content_seq = event.observed_at_ms;
    row.updated_at_s = event.unix_ts;
    row.awaiting_permission = event.event == "PermissionRequest";
    table.insert(table.begin(), std::move(row));
  }
  if (table.size() > kSessionTableRows) table.resize(kSessionTableRows);
  for (std::size_t i = 0; i < table.size(); ++i) table[i].slot = i;
}

}  // namespace kh
