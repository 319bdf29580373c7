// libFuzzer target for the strict record reader on the two documents read from outside text: the
// desktop settings file and the clock's configuration document. What the text reader accepts must
// read alike from the parsed value and survive being written and read again; text without repeated
// keys must read as its value does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/settings.h"
#include "state/device_config.h"

namespace {

using Json = nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class ReadText, class ReadValue, class Write>
void check_reader(const std::string& text, ReadText read_text, ReadValue read_value, Write write) {
  auto from_text = read_text(text);
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto parsed = kh::json_record::parse_json_text(text);
  if (from_text) {
    check(parsed.ok() && !value.is_discarded());
    auto from_value = read_value(value);
    check(from_value && *from_value == *from_text);
    for (const std::string& written : write(*from_text)) {
      auto again = read_text(written);
      check(again && *again == *from_text);
    }
  }
  if (parsed && parsed->duplicates.empty()) {
    check(parsed->value == value);
    auto from_value = read_value(value);
    check(from_value.ok() == from_text.ok());
    if (from_value) check(*from_value == *from_text);
    else check(from_value.error() == from_text.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_reader(
        text, kh::read_desktop_settings_text, kh::read_desktop_settings, [](const kh::DesktopSettings& settings) {
          auto json = kh::desktop_settings_json(settings);
          return std::vector<std::string>{kh::json_record::dump_compact(json), kh::json_record::dump_pretty(json)};
        });
  } else {
    check_reader(
        text, kh::parse_device_config_text, kh::parse_device_config_arg, [](const kh::DeviceConfigV1& config) {
          return std::vector<std::string>{kh::device_config_to_json(config), kh::device_config_to_pretty_json(config)};
        });
  }
  return 0;
}
