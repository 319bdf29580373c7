// A one-hour clock recording (16 kHz KLVY) to a 16-bit WAV. FFmpeg's IMA ADPCM (WAV) decoder on
// the same 256-byte blocks, in the same run, is the yardstick; the goal is at most 1.5 times its
// time.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "recorder/klvy.h"
#include "support/sim_clock_recorder.h"

namespace {

// Built once on first use, through a function-local static, so both rows decode the very same
// bytes and the cost of building them stays out of every timing. That is 16000 × 3600 = 57,600,000
// samples. The peak is 8000 + 3000 = 11000, which fits in int16 before the cast.
const std::string& one_hour() {
  static const std::string klvy = [] {
    const std::uint32_t rate = 16000;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(rate) * 3600);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      samples[i] = static_cast<std::int16_t>(
          std::lround(8000 * std::sin(2 * std::numbers::pi * 220 * t) + 3000 * std::sin(2 * std::numbers::pi * 1900 * t)));
    }
    return kh::test::encode_klvy(samples, rate);
  }();
  return klvy;
}

void BM_ConvertKlvyOneHour(benchmark::State& state) {
  const auto& klvy = one_hour();
  for (auto _ : state) {
    auto wav = kh::convert_klvy_recording(klvy);
    if (!wav) state.SkipWithError(wav.error().c_str());
    benchmark::DoNotOptimize(wav->data());
  }
  // Counts the KLVY input bytes, not the WAV output, so this row's throughput matches the FFmpeg
  // row's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * klvy.size()));
}
BENCHMARK(BM_ConvertKlvyOneHour)->Unit(benchmark::kMillisecond);

// The same blocks through libavcodec, samples copied out as 16-bit PCM like ours.
void BM_FfmpegImaWavOneHour(benchmark::State& state) {
  const auto& klvy = one_hour();
  // Set up as a mono 16 kHz stream with 4-bit samples; block_align of 256 makes each 256-byte
  // packet decode as one block.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 16000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->block_align = 256;
  ctx->bits_per_coded_sample = 4;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("ffmpeg decoder did not open");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Skips the first 32 bytes and cuts the rest into whole 256-byte blocks; a shorter tail is
  // dropped.
  const std::size_t blocks = (klvy.size() - 32) / 256;
  std::string out;
  for (auto _ : state) {
    // The 44 zero bytes stand where a plain WAV header sits. Each mono 256-byte block gives 505
    // samples, one from its 4-byte header plus two per byte of the other 252, at 2 bytes each.
    out.assign(44, '\0');
    out.reserve(44 + blocks * 505 * 2);
    for (std::size_t b = 0; b < blocks; ++b) {
      av_new_packet(packet, 256);
      std::memcpy(packet->data, klvy.data() + 32 + b * 256, 256);
      avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      // Takes every frame the packet produced before the next packet is sent.
      while (avcodec_receive_frame(ctx, frame) == 0) {
        // Mono, so plane 0 holds all of the frame's samples at two bytes each.
        out.append(reinterpret_cast<const char*>(frame->data[0]), static_cast<std::size_t>(frame->nb_samples) * 2);
        av_frame_unref(frame);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * klvy.size()));
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegImaWavOneHour)->Unit(benchmark::kMillisecond);

}  // namespace
