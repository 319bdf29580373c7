/*
 * Answers the clock's requests for a task's full text or its picture, and provides the task id and
 * clock-safe text the task list also uses. When a tick sees a waiting request,
 * start_clock_task_worker sets task_request_busy and runs serve_clock_task_request as a task. The
 * worker polls the clock once, finds the row by id, and replies either with detail text or with a
 * picture sent as a begin message followed by base64 chunks. load_task_image_rgb565 reads and
 * decodes pictures on the blocking pool, keeps them inside the task workspace, and scales them to
 * fit 144 pixels before packing them as RGB565. BusyGuard clears the flag on every exit, so at
 * most one worker runs at a time.
 */
#include "copilot/clock_tasks.h"

#include <openssl/evp.h>

#include <cmath>
#include <fstream>
#include <future>
#include <iterator>

#include "state/app_state.h"
#include "core/clock_identity.h"
#include "core/text.h"
#include "link/base64.h"

// The decoders are compiled here, private to this file; their unused parts are no concern.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 4096
#include <stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>
#pragma GCC diagnostic pop

namespace kh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The file size is checked before reading. The decoded-size and side limits are checked from the
// image header before any full decode.
constexpr std::uintmax_t kMaxPictureBytes = 12u * 1024 * 1024;
constexpr std::uint64_t kMaxDecodeBytes = 64ull * 1024 * 1024;
constexpr int kMaxDecodeSide = 4096;

// The request number and the other members of the clock's poll reply, when usable.
std::optional<std::uint64_t> non_negative_integer(const json& object, const char* key) {
  // Accepts unsigned and non-negative signed JSON integers. Floats, strings and negatives give
  // nothing, so {"request": -1} is treated as missing.
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Every element of workspace must equal the picture's element at the same position. For example,
// /w/a holds /w/a/p.png, but not /w/ab/p.png, because "ab" differs from "a".
bool inside(const fs::path& workspace, const fs::path& picture) {
  auto w = workspace.begin();
  auto p = picture.begin();
  for (; w != workspace.end(); ++w, ++p) {
    if (p == picture.end() || *w != *p) return false;
  }
  return true;
}

// Clears the busy flag however the worker ends.
struct BusyGuard {
  AppState& state;
  // The destructor runs on a normal return and while an exception unwinds alike.
  ~BusyGuard() { state.task_request_busy.store(false); }
};

// Blocks the calling worker until the job finishes. The promise is shared with the job, and the
// paths are copied into it, so nothing refers to this frame. Any exception from the loader becomes
// nothing.
std::optional<TaskImage> load_on_blocking_pool(AppState& state, const fs::path& workspace, const fs::path& picture) {
  auto promise = std::make_shared<std::promise<std::optional<TaskImage>>>();
  auto future = promise->get_future();
  spawn_blocking(state, [promise, workspace, picture] {
    try {
      promise->set_value(load_task_image_rgb565(workspace, picture));
    } catch (...) {
      promise->set_value(std::nullopt);
    }
  });
  try {
    return future.get();
  } catch (...) {
    // The job was dropped before it ran.
    return std::nullopt;
  }
}

}  // namespace

std::string clock_task_id(const GlintSession& row) {
  unsigned char seq[8];
  // content_seq is written high byte first; for example, content_seq 1 gives seven zero bytes
  // followed by 0x01.
  for (int i = 0; i < 8; ++i) seq[i] = static_cast<unsigned char>(row.content_seq >> (56 - 8 * i));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, row.session_id.data(), row.session_id.size());
  EVP_DigestUpdate(ctx, seq, sizeof seq);
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string id;
  // Only the first 8 digest bytes are used, each written high nibble first.
  for (int i = 0; i < 8; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

std::string clock_safe_text(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes below 0x20 other than the line feed, and DEL, each become one space.
    if ((c < 0x20 && c != '\n') || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080 to U+009F
      // Skips the continuation byte, so each two-byte C1 sequence yields a single space.
      ++i;
    } else {
      // Every other byte, including the parts of other UTF-8 sequences, is copied unchanged.
      out += static_cast<char>(c);
    }
  }
  return trim_to_chars(out, limit);
}

std::optional<TaskImage> load_task_image_rgb565(const fs::path& workspace_path, const fs::path& picture_path) {
  std::error_code ec;
  // canonical resolves symlinks and "..", so the containment check compares real locations, and a
  // path that does not exist fails here.
  const fs::path workspace = fs::canonical(workspace_path, ec);
  if (ec) return std::nullopt;
  const fs::path picture = fs::canonical(picture_path, ec);
  if (ec) return std::nullopt;
  const fs::file_status status = fs::status(picture, ec);
  if (ec) return std::nullopt;
  // A root or filename-less workspace is refused, since every picture would lie inside it.
  if (workspace == workspace.root_path() || !workspace.has_filename()) return std::nullopt;
  if (!inside(workspace, picture)) return std::nullopt;
  if (!fs::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(picture, ec);
  if (ec || size > kMaxPictureBytes) return std::nullopt;

  std::ifstream in(picture, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A length that differs from the earlier size, for example because the file changed in between,
  // rejects the load. stb also takes the length as an int.
  if (bytes.size() != size || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());

  int w = 0, h = 0, channels = 0;
  // Reads only the header to learn the size and channel count before anything is decoded.
  if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return std::nullopt;
  if (w <= 0 || h <= 0 || w > kMaxDecodeSide || h > kMaxDecodeSide) return std::nullopt;
  // For example, 4000×4000 with 4 channels at 8 bits is 64,000,000 bytes, under the 67,108,864
  // limit, while the same image at 16 bits is 128,000,000 and is refused.
  const std::uint64_t sample_bytes = stbi_is_16_bit_from_memory(data, length) ? 2 : 1;
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(channels) *
          sample_bytes > kMaxDecodeBytes)
    return std::nullopt;

  // Three channels: alpha dropped without blending, grey copied, 16-bit samples cut to 8.
  std::unique_ptr<stbi_uc, void (*)(void*)> rgb(stbi_load_from_memory(data, length, &w, &h, &channels, 3),
                                                stbi_image_free);
  if (!rgb) return std::nullopt;

  // Fits inside 144×144 while keeping the aspect ratio. For example, 288×144 scales by min(0.5,
  // 1.0) = 0.5 to 144×72, and 100×50 scales by min(1.44, 2.88) = 1.44 to 144×72, which enlarges
  // it.
  const double scale = std::min(static_cast<double>(kTaskImageSide) / w, static_cast<double>(kTaskImageSide) / h);
  const int nw = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int nh = std::max(1, static_cast<int>(std::lround(h * scale)));
  std::vector<unsigned char> scaled(static_cast<std::size_t>(nw) * nh * 3);
  // Taken only when rounding yields the original size, for example a 144×100 picture.
  if (nw == w && nh == h) {
    std::copy(rgb.get(), rgb.get() + scaled.size(), scaled.begin());
  } else {
    // Shrinking averages the covered area; enlarging blends neighbours by distance.
    const stbir_filter filter = scale < 1.0 ? STBIR_FILTER_BOX : STBIR_FILTER_TRIANGLE;
    if (!stbir_resize_uint8_generic(rgb.get(), w, h, 0, scaled.data(), nw, nh, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                                    STBIR_EDGE_CLAMP, filter, STBIR_COLORSPACE_LINEAR, nullptr))
      return std::nullopt;
  }

  TaskImage image;
  image.width = nw;
  image.height = nh;
  image.pixels.reserve(scaled.size() / 3 * 2);
  for (std::size_t i = 0; i < scaled.size(); i += 3) {
    // Keeps the top 5 bits of red, 6 of green and 5 of blue. For example, white (255,255,255)
    // packs to 0xFFFF and pure red (255,0,0) to 0xF800.
    const unsigned value = ((scaled[i] & 0xF8u) << 8) | ((scaled[i + 1] & 0xFCu) << 3) | (scaled[i + 2] >> 3);
    image.pixels += static_cast<char>(value >> 8);
    image.pixels += static_cast<char>(value & 0xFF);
  }
  return image;
}

void serve_clock_task_request(std::shared_ptr<AppState> shared, std::vector<GlintSession> rows,
                              ClockIntercomLink link) {
  AppState& state = *shared;
  BusyGuard guard{state};
  auto send = [&](const json& message) { return send_clock_intercom_command(message, link, state); };

  // A single poll: without a non-negative "request" and a string "id" in the reply, the worker
  // returns and sends nothing.
  auto polled = send(json{{"action", "clock_task_image_request"}});
  if (!polled) return;
  const json& reply = *polled->data;
  const auto request = non_negative_integer(reply, "request");
  auto id = reply.find("id");
  if (!request || id == reply.end() || !id->is_string()) return;

  // row stays null when the clock asks for an id no longer among the rows.
  const GlintSession* row = nullptr;
  for (const GlintSession& candidate : rows) {
    if (clock_task_id(candidate) == id->get_ref<const std::string&>()) {
      row = &candidate;
      break;
    }
  }

  auto detail = reply.find("detail");
  // A detail request is always answered; for an unknown row, result and next are empty.
  if (detail != reply.end() && detail->is_boolean() && detail->get<bool>()) {
    std::string result, next;
    if (row) {
      result = clock_safe_text(trim(row->detail).empty() ? row->summary : row->detail, 900);
      next = clock_safe_text(row->next_step, 120);
    }
    (void)send(json{{"action", "clock_task_detail"}, {"request", *request}, {"result", result}, {"next", next}});
    return;
  }

  auto image_error = [&] { (void)send(json{{"action", "clock_task_image_error"}, {"request", *request}}); };
  const auto index = non_negative_integer(reply, "image");
  // A missing row, workspace or index, or an index past the picture list, each get an error
  // message carrying the request number.
  if (!row || !row->task_workspace || !index || *index >= row->local_images.size()) return image_error();
  auto image = load_on_blocking_pool(state, *row->task_workspace, row->local_images[*index]);
  if (!image) return image_error();

  // A failed begin or chunk send ends the transfer without an error message.
  if (!send(json{{"action", "clock_task_image_begin"},
                 {"request", *request},
                 {"width", image->width},
                 {"height", image->height}}))
    return;
  // Offsets count raw pixel bytes before base64. For example, a 144×144 picture is 41,472 bytes,
  // sent as 37 chunks of 1120 bytes and a last one of 32.
  for (std::size_t offset = 0; offset < image->pixels.size(); offset += kTaskImageChunkBytes) {
    const std::string piece = image->pixels.substr(offset, kTaskImageChunkBytes);
    if (!send(json{{"action", "clock_task_image_chunk"},
                   {"request", *request},
                   {"offset", offset},
                   {"data", base64_encode(piece)}}))
      return;
  }
}

// All three conditions must hold: the parley-clock edition, firmware 1.0.10 or later, and a
// waiting request.
bool clock_task_request_due(const GlintState& snapshot) {
  return snapshot.fw_variant == "parley-clock" && firmware_at_least(snapshot.fw_version, 1, 0, 10) &&
         snapshot.task_image_waiting;
}

bool start_clock_task_worker(AppState& state, std::vector<GlintSession> rows, ClockIntercomLink link) {
  // The shared owner keeps the state alive while the worker runs, so a state not held by a
  // shared_ptr gets no worker.
  std::shared_ptr<AppState> shared = state.weak_from_this().lock();
  if (!shared) return false;
  // exchange sets the flag and returns its old value, so of two concurrent callers only the one
  // that saw false starts a worker. The worker's BusyGuard clears the flag again.
  if (state.task_request_busy.exchange(true)) return false;
  spawn_task(state, [shared, rows = std::move(rows), link = std::move(link)]() mutable {
    serve_clock_task_request(shared, std::move(rows), std::move(link));
  });
  return true;
}

}  // namespace kh
