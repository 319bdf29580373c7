#pragma once
// The clock's session rows over USB. The "status" reply lists one revision per session slot; the
// refresh keeps the rows it fetched with "session_get" and asks again only for slots whose
// revision changed, so a steady clock costs one status exchange per tick.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/result.h"
#include "state/link_state.h"

namespace kh {


// Only rows of these slots reach the snapshot; later slots are cached but never listed.
inline constexpr uint64_t kListedSessionSlots = 16;

using SessionGet = std::function<Result<nlohmann::json>(uint64_t slot)>;

// Brings `cache` up to the revision list of `status_reply` (fetching changed slots with
// `session_get`, stopping at the first failed exchange) and puts the cached rows of slots 0 to 15
// into the reply as its "sessions". A reply without a revision list resets the cache and stays as
// it came.
void merge_session_rows(UsbSessionCache& cache, const std::string& port, nlohmann::json& status_reply,
                        const SessionGet& session_get);

}  // namespace kh
