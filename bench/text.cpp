// Text helpers on the paths every store and frame passes through: the byte-limited cut of user
// text (the normaliser runs it on every field it bounds), UTF-8 repair of serial lines, and the
// Base64 that carries JSON and pictures to the clock.
#include <benchmark/benchmark.h>

#include <string>

#include "core/text.h"
#include "link/base64.h"

namespace {

// `bytes` of Chinese text (three bytes a character) with some ASCII and an ideographic space
// mixed in, framed by white space as pasted text often is.
std::string cjk_text(std::size_t bytes) {
  static const std::string pieces[] = {"时钟", "配置", "声音", "提醒", "完成", "\u3000", "OK ", "智能", "桌面"};
  std::string out = "  \u3000";
  for (std::size_t i = 0; out.size() < bytes; ++i) out += pieces[(i * 7) % std::size(pieces)];
  out += " \n\u3000 ";
  return out;
}

std::string binary_bytes(std::size_t size) {
  std::string out(size, '\0');
  unsigned state = 12345;
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

// The normaliser's limits (47, 256) on texts from a name up to a pasted document.
void BM_TrimToCharsCjk(benchmark::State& state) {
  const std::string text = cjk_text(static_cast<std::size_t>(state.range(0)));
  const auto limit = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(kh::trim_to_chars(text, limit));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TrimToCharsCjk)->ArgsProduct({{64, 1024, 64 << 10, 1 << 20}, {47, 256}});

void BM_TrimCjk(benchmark::State& state) {
  const std::string text = cjk_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kh::trim(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TrimCjk)->Range(64, 1 << 20);

// Every serial line passes through the repair; a clock log line holds ASCII and some UTF-8.
void BM_ToValidUtf8(benchmark::State& state) {
  std::string text = cjk_text(static_cast<std::size_t>(state.range(0)));
  if (state.range(1) != 0) {
    for (std::size_t i = 0; i < text.size(); i += 97) text[i] = '\xff';  // stray bytes of a noisy line
  }
  for (auto _ : state) benchmark::DoNotOptimize(kh::to_valid_utf8(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ToValidUtf8)->ArgsProduct({{128, 64 << 10}, {0, 1}});

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = binary_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kh::base64_encode(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Range(64, 1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = kh::base64_encode(binary_bytes(static_cast<std::size_t>(state.range(0))));
  if (!kh::base64_decode(text)) state.SkipWithError("decode failed");
  for (auto _ : state) benchmark::DoNotOptimize(kh::base64_decode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Range(64, 1 << 20);

}  // namespace
