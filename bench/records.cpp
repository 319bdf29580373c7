// The strict JSON record reader and writer on the hub's three stores: the desktop settings (read
// and written on every save from the UI), the clock configuration document (read back from the
// clock, normalised, stored and sent on every change) and the character store (whose custom
// pictures make it the largest file the hub keeps).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/character_store.h"
#include "core/character_store_file.h"
#include "core/json_record.h"
#include "core/settings.h"
#include "core/settings_file.h"
#include "state/device_config.h"
#include "device_config/normalizer.h"
#include "link/base64.h"
#include "support/link_fixtures.h"

namespace {

// A fixed-seed xorshift generator, so every run builds identical, pattern-free bytes and the
// Base64 sizes stay the same. Each byte is the low 8 bits of the state after the three shifts.
std::string noise_bytes(std::size_t size) {
  std::string out(size, '\0');
  unsigned state = 2463534242u;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return out;
}

// Runs a writer once a round; the bytes of its text count as processed.
template <class Write>
void measure_writer(benchmark::State& state, Write&& write) {
  // Holds the size of the last round's text. The count below assumes every round writes text of
  // that same size.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// Settings as a user who filled in every service would have them.
kh::DesktopSettings filled_settings() {
  // Starts from the defaults, so any field not set here keeps its default value. The Chinese user
  // name puts multi-byte UTF-8 text through the writer and the reader.
  kh::DesktopSettings s = kh::default_desktop_settings();
  s.clock_url = "http://rz40-clock.local";
  s.preferred_usb_port = "/dev/ttyACM0";
  s.whisper_api_key = "sk-" + std::string(48, 'w');
  s.openai_tts_api_key = "sk-" + std::string(48, 'o');
  s.cloud_api_token = std::string(64, 'c');
  s.cloud_user_email = "someone@example.com";
  s.cloud_user_name = "张小明";
  s.ollama_model = "qwen2.5:7b";
  s.openclaw_agent_id = "agent-0123456789";
  s.cli_bin_path = "/usr/local/bin/claude";
  return s;
}

void BM_SettingsWrite(benchmark::State& state) {
  const auto settings = filled_settings();
  measure_writer(state, [&] { return kh::settings_file_text(settings); });
}
BENCHMARK(BM_SettingsWrite);

void BM_SettingsRead(benchmark::State& state) {
  const std::string text = kh::settings_file_text(filled_settings());
  // Checked once before timing, so a text that fails to parse is reported instead of timed as a
  // fast failure.
  if (!kh::read_desktop_settings_text(text)) state.SkipWithError("settings do not read back");
  for (auto _ : state) benchmark::DoNotOptimize(kh::read_desktop_settings_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SettingsRead);

void BM_SettingsNormalize(benchmark::State& state) {
  const auto settings = filled_settings();
  for (auto _ : state) benchmark::DoNotOptimize(kh::normalize_desktop_settings(settings));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsNormalize);

// A document with every part set; `chime_bytes` of imported clip (Base64 in the document).
kh::DeviceConfigV1 filled_config(std::size_t chime_bytes) {
  // The mixed-script names and the note list fill the nested parts. The document is normalised at
  // the end, so writers and readers get it in the form the hub stores.
  kh::DeviceConfigV1 c = kh::default_device_config();
  c.device.device_id = "A1B2C3D4E5F6";
  c.persona.custom_name = "小钟";
  c.persona.custom_names = {{"en", "Ticky"}, {"zh-CN", "小钟"}, {"zh-TW", "小鐘"}, {"ja", "チッキー"}};
  c.audio.poetic_custom_text = "任务完成了，休息一下吧。Time for a short break.";
  c.audio.custom_signature_notes = {523, 587, 659, 698, 784, 880, 988, 1047};
  // With zero bytes the imported clip stays at its default. 48 << 10 is 49152 bytes, which Base64
  // turns into 65536 characters, most of the document.
  if (chime_bytes > 0) c.imported_chime = kh::base64_encode(noise_bytes(chime_bytes));
  c.sync_via = "usb";
  c.synced_from_device = true;
  c.updated_at = "2024-05-01T10:20:30";
  return kh::normalize_device_config(std::move(c));
}

void BM_DeviceConfigWritePretty(benchmark::State& state) {
  const auto config = filled_config(static_cast<std::size_t>(state.range(0)));
  measure_writer(state, [&] { return kh::device_config_to_pretty_json(config); });
}
BENCHMARK(BM_DeviceConfigWritePretty)->Arg(0)->Arg(48 << 10);

void BM_DeviceConfigRead(benchmark::State& state) {
  const std::string text = kh::device_config_to_pretty_json(filled_config(static_cast<std::size_t>(state.range(0))));
  if (!kh::parse_device_config_text(text)) state.SkipWithError("document does not read back");
  for (auto _ : state) benchmark::DoNotOptimize(kh::parse_device_config_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DeviceConfigRead)->Arg(0)->Arg(48 << 10);

// The document as the clock's reply carries it: a JSON value, not text.
void BM_DeviceConfigReadValue(benchmark::State& state) {
  // The text is parsed into a JSON value once, before the loop, so the timing covers only the
  // conversion from that value.
  const auto value = nlohmann::json::parse(kh::device_config_to_json(filled_config(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kh::parse_device_config_arg(value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceConfigReadValue);

void BM_DeviceConfigNormalize(benchmark::State& state) {
  auto config = filled_config(0);
  // Untidy input so every rule has work: blanks, case, out-of-range values.
  config.device.device_id = " a1:b2:c3:d4:e5:f6 ";
  config.audio.sound_mode = " HUMAN ";
  config.audio.volume_pct = 250;
  // Spaces around 120 bytes of 0xE5, a UTF-8 lead byte that is never followed by continuation
  // bytes here.
  config.persona.custom_name = std::string(30, ' ') + std::string(40 * 3, '\xE5') + "  ";
  config.audio.poetic_custom_text = std::string(600, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(kh::normalize_device_config(config));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceConfigNormalize);

// The built-in characters plus `custom` characters of the user's own, each with a picture.
kh::CharacterStore filled_store(int custom, std::size_t picture_bytes) {
  // With picture_bytes of 16384, each custom profile carries 21848 Base64 characters of PNG and
  // 5464 of RLE (from 4096 bytes), besides an 800-character prompt.
  kh::CharacterStore store = kh::default_character_store("zh-CN");
  for (int i = 0; i < custom; ++i) {
    kh::CharacterProfile p;
    p.id = "custom-" + std::to_string(i);
    p.nickname = "角色 " + std::to_string(i);
    p.greeting = "你好！今天想做点什么？";
    p.tts_voice = "builtin:warm_female";
    p.custom_png_b64 = kh::base64_encode(noise_bytes(picture_bytes));
    p.custom_rle_b64 = kh::base64_encode(noise_bytes(picture_bytes / 4));
    p.system_prompt = std::string(800, 'p');
    p.skills = {"search", "summarize", "code-review"};
    store.profiles.push_back(std::move(p));
  }
  for (int i = 0; i < 4; ++i)
    store.local_roles.push_back({"role-" + std::to_string(i), "角色", std::string(200, 'q'), std::string(120, 's')});
  // Normalised so that serializing and reading start from the form a load would leave.
  kh::normalize_character_store(store, "zh-CN");
  return store;
}

std::string compact_store(const kh::CharacterStore& store) {
  std::ostringstream out;
  (void)kh::serialize_character_store(store, out);
  return out.str();
}

void BM_CharacterStoreSerialize(benchmark::State& state) {
  const auto store = filled_store(static_cast<int>(state.range(0)), 16 << 10);
  measure_writer(state, [&] { return compact_store(store); });
}
BENCHMARK(BM_CharacterStoreSerialize)->Arg(0)->Arg(8)->Arg(32);

void BM_CharacterStoreRead(benchmark::State& state) {
  // Pretty-printed, as the file is stored, while the serialize row above times the compact writer.
  const std::string text =
      kh::json_record::dump_pretty(kh::character_store_json(filled_store(static_cast<int>(state.range(0)), 16 << 10)));
  if (!kh::read_character_store_text(text)) state.SkipWithError("store does not read back");
  for (auto _ : state) benchmark::DoNotOptimize(kh::read_character_store_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CharacterStoreRead)->Arg(0)->Arg(8)->Arg(32);

void BM_CharacterStoreNormalize(benchmark::State& state) {
  const auto store = filled_store(8, 16 << 10);
  for (auto _ : state) {
    // Normalising works in place, so each round works on a fresh copy; copying 8 profiles is part
    // of the measured time.
    auto copy = store;
    kh::normalize_character_store(copy, "zh-CN");
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CharacterStoreNormalize);

// The start-up load: file, UTF-8 check, strict read, normalising.
void BM_CharacterStoreLoadFile(benchmark::State& state) {
  kh::test::ScratchDir scratch;
  const auto path = scratch.path() / "characters.json";
  const std::string text =
      kh::json_record::dump_pretty(kh::character_store_json(filled_store(static_cast<int>(state.range(0)), 16 << 10)));
  // Written once; each round reads the file again, checks it and normalises the result.
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) benchmark::DoNotOptimize(kh::load_character_store(path, "zh-CN"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CharacterStoreLoadFile)->Arg(8);

}  // namespace
