/*
 * Runs the clock's chunked USB uploads and reads refusals out of its JSON replies.
 * run_chunked_transfer drives the begin, slice and commit steps through send_step, which performs
 * one MCP exchange. send_step turns either a transport error or an {"ok": false} reply into the
 * outcome's error and failed step. reply_refused and refusal_text judge a single reply, and
 * refusal_as_error applies the same reading to a finished command's data.
 */
#include "device_ops/usb_transfer.h"

#include <algorithm>

#include "link/base64.h"
#include "link/hil_protocol.h"

namespace kh {

using nlohmann::json;

bool reply_refused(const json& reply) {
  if (!reply.is_object()) return false;
  auto ok = reply.find("ok");
  // A missing "ok", or one that is not a boolean, counts as accepted; only an explicit false
  // refuses.
  return ok != reply.end() && ok->is_boolean() && !ok->get<bool>();
}

std::string refusal_text(const json& reply, const std::string& fallback) {
  if (reply.is_object()) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return error->get<std::string>();
  }
  return fallback;
}

Result<CommandResult> refusal_as_error(Result<CommandResult> result, const std::string& fallback) {
  // An error result, or one carrying no data, passes through untouched.
  if (result && result->data && reply_refused(*result->data)) return fail(refusal_text(*result->data, fallback));
  return result;
}

namespace {

// One step's exchange; a failure fills `out` and answers false.
bool send_step(const UsbSerialLink& link, const std::string& port, const ChunkedTransfer& transfer, TransferStep step,
               const json& command, std::uint64_t deadline_ms, TransferOutcome& out, json* reply_out = nullptr) {
  static constexpr const char* kStepNames[] = {"begin", "chunk", "commit"};
  auto sent = usb_mcp_exchange(link, port, command, deadline_ms, false);
  // The step is recorded before the outcome is known, so after success it holds the last step
  // sent; callers must go by ok(), not by this field.
  out.failed_step = step;
  if (!sent) {
    out.error = sent.error();
    return false;
  }
  if (reply_refused(sent->reply)) {
    // The names are indexed in the enum's order; for example, prefix "avatar" refused at a chunk
    // with no "error" text gives "avatar_chunk_failed".
    out.error = refusal_text(sent->reply, transfer.prefix + "_" + kStepNames[static_cast<int>(step)] + "_failed");
    return false;
  }
  if (reply_out) *reply_out = std::move(sent->reply);
  return true;
}

}  // namespace

TransferOutcome run_chunked_transfer(const UsbSerialLink& link, const std::string& preferred_port,
                                     std::string_view bytes, const ChunkedTransfer& transfer) {
  TransferOutcome out;
  json begin = transfer.begin_fields;
  begin["action"] = transfer.prefix + "_begin";
  if (!send_step(link, preferred_port, transfer, TransferStep::begin, begin, transfer.begin_ms, out)) return out;

  // A slice size of 0 would loop forever at offset 0, so at least one byte is sent per chunk.
  const std::size_t slice = std::max<std::size_t>(transfer.slice_bytes, 1);
  // For example, 1100 bytes in 512-byte slices go as offsets 0, 512 and 1024 carrying 512, 512 and
  // 76 bytes; empty input sends no chunk, only begin and commit.
  for (std::size_t offset = 0; offset < bytes.size(); offset += slice) {
    const json chunk = {{"action", transfer.prefix + "_chunk"},
                        {"offset", offset},
                        {"data", base64_encode(bytes.substr(offset, std::min(slice, bytes.size() - offset)))}};
    if (!send_step(link, preferred_port, transfer, TransferStep::chunk, chunk, transfer.chunk_ms, out)) return out;
  }

  json commit = transfer.commit_fields;
  commit["action"] = transfer.prefix + "_commit";
  json reply;
  if (!send_step(link, preferred_port, transfer, TransferStep::commit, commit, transfer.commit_ms, out, &reply))
    return out;
  // Only this line sets commit_reply, so ok() holds exactly when every step passed.
  out.commit_reply = std::move(reply);
  return out;
}

}  // namespace kh
