/*
 * Converts a recording into a 16-bit mono PCM WAV, either all at once or as it arrives in pieces.
 * KlvyWavStream gathers the first bytes in pending_ until decide() sees either a RIFF/WAVE, which
 * is passed to the sink unchanged, or a complete 32-byte KLVY header. For KLVY input it sends a
 * placeholder WAV header with zero lengths, then hands each 256-byte block to decode_block.
 * Decoded samples collect in out_ and reach the sink in batches of at least 64 KiB. finish()
 * decodes a short last block, flushes the rest and returns the true header, which the caller
 * writes over the first 44 bytes; convert_klvy_recording does exactly that over a string sink.
 */
#include "recorder/klvy.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kh {
namespace {

// IMA ADPCM step sizes indexed by the decoder's running index; decode_block clamps that index to
// 0..88 before every lookup.
constexpr std::int32_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Index change for each 4-bit code; the sign bit (8) does not affect it, so the two halves are
// identical.
constexpr std::int32_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kBlockBytes = 256;
// One sample comes from the block header's predictor and two from each of the 252 remaining bytes:
// 1 + 504 = 505.
constexpr std::size_t kSamplesPerBlock = 505;
// decode_block passes samples to the sink only once out_ reaches this size; finish sends whatever
// is left.
constexpr std::size_t kFlushBytes = 64 * 1024;

// Little-endian read; the caller must make sure at + 4 does not exceed the size.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void put_u32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
}

constexpr const char* kHeaderError = "Invalid KLVY/WAV recording header";

// Builds the 44-byte PCM header: one channel, 16 bits, byte rate rate*2, block align 2. The RIFF
// size is the data length + 36, clamped to 32 bits. With samples 0 it yields the placeholder: RIFF
// size 36 and data length 0.
std::string wav_header(std::uint32_t rate, std::uint64_t samples) {
  std::string out(kWavHeaderBytes, '\0');
  const std::uint64_t data_len64 = samples * 2;
  const std::uint64_t riff = data_len64 + 36;
  char* h = out.data();
  std::copy_n("RIFF", 4, h);
  put_u32(h + 4, riff > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                   : static_cast<std::uint32_t>(riff));
  std::copy_n("WAVEfmt ", 8, h + 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::copy_n("data", 4, h + 36);
  put_u32(h + 40, static_cast<std::uint32_t>(data_len64));
  return out;
}

}  // namespace

// For KLVY input the sink first receives the zero-length header, so out always starts with 44
// bytes that the final header from finish() can overwrite; RIFF input comes back unchanged and
// finish gives nothing to copy.
Result<std::string> convert_klvy_recording(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= kHeaderBytes && bytes.substr(0, 4) == "KLVY") {
    // One reservation for what the blocks can yield, never for the declared count alone.
    const std::size_t body = bytes.size() - kHeaderBytes;
    // Example: a 600-byte body is 2 whole blocks (1010 samples) plus an 88-byte tail giving 1 +
    // 2*84 = 169 samples, so 44 + 2*1179 = 2402 bytes are reserved.
    const std::size_t tail = body % kBlockBytes;
    out.reserve(kWavHeaderBytes + 2 * ((body / kBlockBytes) * kSamplesPerBlock + (tail >= 4 ? 1 + 2 * (tail - 4) : 0)));
  }
  KlvyWavStream stream([&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (auto fed = stream.feed(bytes); !fed) return fail(fed.error());
  auto header = stream.finish();
  if (!header) return fail(header.error());
  if (*header) std::copy(header->value().begin(), header->value().end(), out.begin());
  return out;
}

KlvyWavStream::KlvyWavStream(Sink sink) : sink_(std::move(sink)) {}

Status KlvyWavStream::decide() {
  // Enough is known once the first 12 bytes name a WAVE or the 32-byte header of a KLVY is in;
  // a first word that is neither fails at once.
  const std::string_view head = pending_;
  if (head.size() >= 4 && head.substr(0, 4) != "RIFF" && head.substr(0, 4) != "KLVY") {
    mode_ = Mode::failed;
    return fail(kHeaderError);
  }
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF") {
    if (head.substr(8, 4) != "WAVE") {
      mode_ = Mode::failed;
      return fail(kHeaderError);
    }
    mode_ = Mode::pass_through;
    // Moving pending_ out and then clearing it leaves it empty, since pass-through mode never
    // buffers.
    std::string whole = std::move(pending_);
    pending_.clear();
    if (auto written = sink_(whole); !written) {
      mode_ = Mode::failed;
      return written;
    }
    return {};
  }
  if (head.size() >= kHeaderBytes && head.substr(0, 4) == "KLVY") {
    const std::uint32_t rate = read_u32(head, 8);
    // Any rate below 8001, including 0, becomes 8000. declared_ 0 means the sample count is not
    // limited.
    rate_ = rate < 8001 ? 8000 : rate;
    declared_ = read_u32(head, 16);
    mode_ = Mode::klvy;
    // Header-trailing bytes are copied out before pending_ is cleared, because from here on
    // pending_ holds the block being filled.
    std::string rest(head.substr(kHeaderBytes));
    pending_.clear();
    if (auto written = sink_(wav_header(rate_, 0)); !written) {
      mode_ = Mode::failed;
      return written;
    }
    return feed(rest);
  }
  return {};
}

Status KlvyWavStream::feed(std::string_view bytes) {
  switch (mode_) {
    case Mode::failed:
      return fail(kHeaderError);
    case Mode::pass_through:
      if (bytes.empty()) return {};
      return sink_(bytes);
    case Mode::undecided:
      // At most 31 bytes wait here before the mode is known.
      while (!bytes.empty() && mode_ == Mode::undecided) {
        // take keeps pending_ at no more than 32 bytes, and decide runs after each append. Bytes
        // left over once the mode is known re-enter feed under that mode.
        const std::size_t take = std::min(bytes.size(), kHeaderBytes - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (auto decided = decide(); !decided) return decided;
      }
      return bytes.empty() ? Status{} : feed(bytes);
    case Mode::klvy:
      break;
  }
  while (!bytes.empty()) {
    // Whole blocks are decoded straight from the input without copying, but only while no partial
    // block is waiting, so byte order is kept.
    if (pending_.empty() && bytes.size() >= kBlockBytes) {
      if (auto done = decode_block(bytes.substr(0, kBlockBytes)); !done) return done;
      bytes.remove_prefix(kBlockBytes);
      continue;
    }
    const std::size_t take = std::min(bytes.size(), kBlockBytes - pending_.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() == kBlockBytes) {
      if (auto done = decode_block(pending_); !done) return done;
      pending_.clear();
    }
  }
  return {};
}

// Block header: a signed 16-bit little-endian predictor in bytes 0–1, the step index in byte 2
// (clamped to 88); byte 3 is not read. Each data byte gives its low nibble first. Example with
// index 0 (step 7) and nibble 5: diff = 0 + 7 + (7>>2) = 8, the predictor rises by 8 and the index
// moves to 4.
Status KlvyWavStream::decode_block(std::string_view block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  std::int32_t predictor = static_cast<std::int16_t>(p[0] | (p[1] << 8));
  std::int32_t index = std::min<std::int32_t>(p[2], 88);
  auto emit = [&](std::int32_t sample) {
    // Samples past the declared count are dropped; a short recording is never padded.
    if (declared_ != 0 && samples_ >= declared_) return;
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
    out_.push_back(static_cast<char>(v & 0xFF));
    out_.push_back(static_cast<char>(v >> 8));
    ++samples_;
  };
  out_.reserve(out_.size() + 2 * kSamplesPerBlock);
  emit(predictor);
  auto decode = [&](int nibble) {
    std::int32_t step = kStepTable[index];
    std::int32_t diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    predictor += (nibble & 8) ? -diff : diff;
    predictor = std::clamp<std::int32_t>(predictor, -32768, 32767);
    index = std::clamp<std::int32_t>(index + kIndexTable[nibble], 0, 88);
    emit(predictor);
  };
  for (std::size_t i = 4; i < block.size(); ++i) {
    decode(p[i] & 0x0F);
    decode(p[i] >> 4);
  }
  // A few blocks' worth of samples go to the sink at once.
  if (out_.size() >= kFlushBytes) return flush_samples();
  return {};
}

// A sink error switches to failed, so later feed calls fail too; out_ is emptied whether or not
// the write succeeded.
Status KlvyWavStream::flush_samples() {
  if (out_.empty()) return {};
  Status written = sink_(out_);
  out_.clear();
  if (!written) mode_ = Mode::failed;
  return written;
}

// Fails if the input stopped before a decision, i.e. fewer than 12 bytes of a RIFF or 32 of a
// KLVY. samples_ is the number actually emitted, capped at declared_ when that is nonzero.
Result<std::optional<std::string>> KlvyWavStream::finish() {
  if (mode_ == Mode::undecided || mode_ == Mode::failed) {
    mode_ = Mode::failed;
    return fail(kHeaderError);
  }
  if (mode_ == Mode::pass_through) return std::optional<std::string>();
  // A last block shorter than its 4-byte header yields nothing.
  if (pending_.size() >= 4) {
    if (auto done = decode_block(pending_); !done) return fail(done.error());
  }
  pending_.clear();
  if (auto flushed = flush_samples(); !flushed) return fail(flushed.error());
  return std::optional<std::string>(wav_header(rate_, samples_));
}

}  // namespace kh
