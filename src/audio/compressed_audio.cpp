// Compressed audio through FFmpeg, read from memory: the container is probed with the hint as
// the file extension, the default audio track is decoded packet by packet.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "audio/toolkit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "platform/shared_library.h"

namespace kh {

namespace {

// FFmpeg is opened when the first compressed clip is decoded: linked, it would load well over a
// hundred libraries at every start of the hub. Its functions keep their declared types.
#define KH_FFMPEG_FUNCTIONS(X) \
  X(av_dict_free) \
  X(av_dict_set) \
  X(av_find_best_stream) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_unref) \
  X(av_free) \
  X(av_freep) \
  X(av_get_packed_sample_fmt) \
  X(av_log_set_level) \
  X(av_malloc) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_unref) \
  X(av_read_frame) \
  X(av_sample_fmt_is_planar) \
  X(av_strerror) \
  X(avcodec_alloc_context3) \
  X(avcodec_find_decoder) \
  X(avcodec_free_context) \
  X(avcodec_get_name) \
  X(avcodec_open2) \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame) \
  X(avcodec_send_packet) \
  X(avformat_alloc_context) \
  X(avformat_close_input) \
  X(avformat_find_stream_info) \
  X(avformat_open_input) \
  X(avio_alloc_context) \
  X(avio_context_free)

struct FfmpegFunctions {
#define KH_DECLARE(name) decltype(&::name) name = nullptr;
  KH_FFMPEG_FUNCTIONS(KH_DECLARE)
#undef KH_DECLARE
};

FfmpegFunctions ffmpeg;

// libavformat's own dependencies (libavcodec, libavutil) answer the symbols it does not hold.
Status load_ffmpeg() {
  static const Status loaded = [] () -> Status {
    auto library = platform::open_shared_library("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
    if (!library) return Error{library.error()};
    FfmpegFunctions found;
#define KH_RESOLVE(name) \
  if (auto resolved = platform::resolve_function(*library, #name, found.name); !resolved) return resolved;
    KH_FFMPEG_FUNCTIONS(KH_RESOLVE)
#undef KH_RESOLVE
    ffmpeg = found;
    return {};
  }();
  return loaded;
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ffmpeg.av_strerror(code, text, sizeof text);
  return text;
}

// Outside audio reaches only the containers and codecs its senders use (MP3, Ogg Vorbis, WAV,
// FLAC, MP4/M4A with AAC). Playlists, concat lists and the like would open further inputs named
// inside the payload; no protocol is allowed at all, since every byte comes from memory.
constexpr const char* kFormatWhitelist = "mp3,ogg,wav,flac,mov,mp4,m4a";
constexpr const char* kCodecWhitelist =
    "mp3,mp3float,vorbis,flac,aac,aac_fixed,pcm_u8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s32le,pcm_f32le,pcm_f64le,"
    "pcm_alaw,pcm_mulaw,adpcm_ima_wav,adpcm_ms";
constexpr const char* kNoProtocol = "none";

// Options handed to FFmpeg's open calls, which leave in them only what they did not consume.
struct Options {
  AVDictionary* dictionary = nullptr;
  Options(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    for (const auto& [key, value] : pairs) ffmpeg.av_dict_set(&dictionary, key, value, 0);
  }
  ~Options() { ffmpeg.av_dict_free(&dictionary); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
};

struct MemorySource {
  std::string bytes;
  std::size_t at = 0;
};

int read_memory(void* opaque, std::uint8_t* buf, int size) {
  auto* source = static_cast<MemorySource*>(opaque);
  const std::size_t left = source->bytes.size() - source->at;
  if (left == 0) return AVERROR_EOF;
  const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
  std::memcpy(buf, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<MemorySource*>(opaque);
  const auto size = static_cast<std::int64_t>(source->bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(source->at); break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  const std::int64_t target = base + offset;
  if (target < 0 || target > size) return AVERROR(EINVAL);
  source->at = static_cast<std::size_t>(target);
  return target;
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    ffmpeg.av_freep(&io->buffer);
    ffmpeg.avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* format) const { ffmpeg.avformat_close_input(&format); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { ffmpeg.avcodec_free_context(&codec); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { ffmpeg.av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { ffmpeg.av_frame_free(&frame); }
};

// One sample of a decoded buffer as 16 bits: integers by shifting, floats clamped and truncated
// (NaN as 0).
std::int16_t sample_16(const AVFrame& frame, AVSampleFormat format, int channel, int index, int channels) {
  const bool planar = ffmpeg.av_sample_fmt_is_planar(format) != 0;
  const int plane = planar ? channel : 0;
  const int at = planar ? index : index * channels + channel;
  const std::uint8_t* data = frame.extended_data[plane];
  auto from_float = [](double v) -> std::int16_t {
    if (std::isnan(v)) return 0;  // a damaged float stream: silence, never a cast of NaN
    v = std::clamp(v, -1.0, 1.0) * 32768.0;
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  };
  switch (ffmpeg.av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return static_cast<std::int16_t>((static_cast<int>(data[at]) - 128) * 256);
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const std::int16_t*>(data)[at];
    case AV_SAMPLE_FMT_S32: return static_cast<std::int16_t>(reinterpret_cast<const std::int32_t*>(data)[at] >> 16);
    case AV_SAMPLE_FMT_S64: return static_cast<std::int16_t>(reinterpret_cast<const std::int64_t*>(data)[at] >> 48);
    case AV_SAMPLE_FMT_FLT: return from_float(reinterpret_cast<const float*>(data)[at]);
    case AV_SAMPLE_FMT_DBL: return from_float(reinterpret_cast<const double*>(data)[at]);
    default: return 0;
  }
}

void append_frame(const AVFrame& frame, PcmClip& clip) {
  if (frame.sample_rate > 0) clip.sample_rate = static_cast<std::uint32_t>(frame.sample_rate);
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int channels = std::max(1, frame.ch_layout.nb_channels);
  // Averaging each frame's channels is the same as averaging consecutive interleaved groups.
  for (int i = 0; i < frame.nb_samples; ++i) {
    std::int32_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += sample_16(frame, format, c, i, channels);
    clip.samples.push_back(static_cast<std::int16_t>(sum / channels));
  }
}

void drain_frames(AVCodecContext& codec, AVFrame& frame, PcmClip& clip) {
  while (ffmpeg.avcodec_receive_frame(&codec, &frame) >= 0) {
    append_frame(frame, clip);
    ffmpeg.av_frame_unref(&frame);
  }
}

}  // namespace

Result<PcmClip> decode_compressed_audio(std::string_view bytes, const std::optional<std::string>& hint,
                                        std::optional<std::size_t> keep_16k) {
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE") {
    if (auto clip = parse_wav(bytes)) return clip;
  }
  if (auto loaded = load_ffmpeg(); !loaded) return fail("Audio format probe failed: " + loaded.error());
  ffmpeg.av_log_set_level(AV_LOG_QUIET);
  MemorySource source{std::string(bytes), 0};
  constexpr int kBufferSize = 32768;
  auto* buffer = static_cast<unsigned char*>(ffmpeg.av_malloc(kBufferSize));
  if (buffer == nullptr) return fail("Audio format probe failed: out of memory");
  std::unique_ptr<AVIOContext, IoContextFree> io(
      ffmpeg.avio_alloc_context(buffer, kBufferSize, 0, &source, read_memory, nullptr, seek_memory));
  if (!io) {
    ffmpeg.av_free(buffer);
    return fail("Audio format probe failed: out of memory");
  }
  AVFormatContext* raw_format = ffmpeg.avformat_alloc_context();
  if (raw_format == nullptr) return fail("Audio format probe failed: out of memory");
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The name only carries the extension the probe weighs; nothing is opened by it.
  const std::string name = hint && !hint->empty() ? "memory." + *hint : "memory";
  Options format_options{{"format_whitelist", kFormatWhitelist},
                         {"codec_whitelist", kCodecWhitelist},
                         {"protocol_whitelist", kNoProtocol}};
  if (int rc = ffmpeg.avformat_open_input(&raw_format, name.c_str(), nullptr, &format_options.dictionary); rc < 0)
    return fail("Audio format probe failed: " + av_error_text(rc));
  std::unique_ptr<AVFormatContext, FormatClose> format(raw_format);
  ffmpeg.avformat_find_stream_info(format.get(), nullptr);

  const int track = ffmpeg.av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return fail("Audio stream has no default track");
  const AVCodecParameters* params = format->streams[track]->codecpar;
  PcmClip clip;
  clip.sample_rate = params->sample_rate > 0 ? static_cast<std::uint32_t>(params->sample_rate) : 24000;

  const AVCodec* decoder = ffmpeg.avcodec_find_decoder(params->codec_id);
  if (decoder == nullptr) return fail("Audio codec init failed: no decoder for " + std::string(ffmpeg.avcodec_get_name(params->codec_id)));
  std::unique_ptr<AVCodecContext, CodecFree> codec(ffmpeg.avcodec_alloc_context3(decoder));
  if (!codec) return fail("Audio codec init failed: out of memory");
  if (int rc = ffmpeg.avcodec_parameters_to_context(codec.get(), params); rc < 0)
    return fail("Audio codec init failed: " + av_error_text(rc));
  Options codec_options{{"codec_whitelist", kCodecWhitelist}};
  if (int rc = ffmpeg.avcodec_open2(codec.get(), decoder, &codec_options.dictionary); rc < 0)
    return fail("Audio codec init failed: " + av_error_text(rc));

  std::unique_ptr<AVPacket, PacketFree> packet(ffmpeg.av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(ffmpeg.av_frame_alloc());
  if (!packet || !frame) return fail("Audio codec init failed: out of memory");
  // The decoders only look back, so the samples decoded so far stay what they would be in a whole
  // decode; once the kept part is covered the rest of the stream is not decoded at all.
  auto covered = [&] { return keep_16k && clip.samples.size() >= resample_input_for(clip.sample_rate, *keep_16k); };
  // The end of the stream and a read error both end decoding; a bad packet costs only itself.
  while (!covered() && ffmpeg.av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == track && ffmpeg.avcodec_send_packet(codec.get(), packet.get()) >= 0)
      drain_frames(*codec, *frame, clip);
    ffmpeg.av_packet_unref(packet.get());
  }
  if (!covered() && ffmpeg.avcodec_send_packet(codec.get(), nullptr) >= 0) drain_frames(*codec, *frame, clip);
  if (clip.samples.empty()) return fail("Decoded audio stream produced 0 samples");
  if (clip.sample_rate < kMinAudioSampleRate || clip.sample_rate > kMaxAudioSampleRate)
    return fail(fmt::format("Unsupported audio sample rate {}", clip.sample_rate));
  return clip;
}

}  // namespace kh
