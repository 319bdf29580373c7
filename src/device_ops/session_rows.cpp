/*
 * Fills a status reply's "sessions" from a per-port cache of rows keyed by slot. Each cached entry
 * holds the row's `event_seq` and the row itself. A slot is fetched with `session_get` only when
 * the reply's revision for it differs from the cached `event_seq`. Slots the list no longer names
 * are dropped, and only the lowest `kListedSessionSlots` slots are written back.
 */
#include "device_ops/session_rows.h"

#include <optional>

namespace kh {
namespace {

using nlohmann::json;

// An integer JSON number (not 5.0, not "5") greater than zero.
std::optional<uint64_t> positive_revision(const json& v) {
  // Unsigned and signed integers are checked separately, since a positive value may be stored as
  // either.
  if (v.is_number_unsigned() && v.get<uint64_t>() > 0) return v.get<uint64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() > 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

// Zero is allowed here, unlike for revisions.
std::optional<uint64_t> whole_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

void merge_session_rows(UsbSessionCache& cache, const std::string& port, json& status_reply,
                        const SessionGet& session_get) {
  const json* revisions = nullptr;
  if (status_reply.is_object()) {
    auto it = status_reply.find("session_revisions");
    if (it != status_reply.end() && it->is_array()) revisions = &*it;
  }
  if (!revisions) {
    // No list: the cache is reset and the reply is left as it came.
    cache = UsbSessionCache{};
    return;
  }
  const auto& list = revisions->get_ref<const json::array_t&>();
  // A different port drops every entry, since its slot numbers belong to another connection.
  if (cache.port != port) {
    cache = UsbSessionCache{port, {}};
  } else {
    // Keeps only slots still on the list with a positive revision.
    std::erase_if(cache.slots,
                  [&](const auto& entry) { return entry.first >= list.size() || !positive_revision(list[entry.first]); });
  }
  for (uint64_t j = 0; j < list.size(); ++j) {
    auto revision = positive_revision(list[j]);
    if (!revision) continue;
    // Skipped when the cached row's `event_seq` equals the listed revision.
    if (auto cached = cache.slots.find(j); cached != cache.slots.end() && cached->second.first == *revision) continue;
    auto reply = session_get(j);
    // The first failed exchange stops the refresh; slots not yet reached keep their old entries.
    if (!reply) break;
    if (!reply->is_object()) continue;
    auto sessions = reply->find("sessions");
    if (sessions == reply->end() || !sessions->is_array()) continue;
    // An empty answer means the slot holds no session.
    if (sessions->empty()) {
      cache.slots.erase(j);
      continue;
    }
    const json& row = sessions->front();
    if (!row.is_object()) continue;
    auto slot = row.find("slot");
    auto seq = row.find("event_seq");
    // The row must name the same slot and carry a whole `event_seq`; otherwise it is ignored and
    // any old entry stays.
    if (slot == row.end() || seq == row.end() || whole_number(*slot) != j || !whole_number(*seq)) continue;
    cache.slots[j] = {*whole_number(*seq), row};
  }
  json rows = json::array();
  // The map is ordered, so rows come out in ascending slot order.
  for (const auto& [slot, entry] : cache.slots)
    if (slot < kListedSessionSlots) rows.push_back(entry.second);
  status_reply["sessions"] = std::move(rows);
}

}  // namespace kh
