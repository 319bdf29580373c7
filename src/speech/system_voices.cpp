/*
 * Turns the platform's installed-voice list into SystemVoice records, enumerating it once per
 * process and handing out copies; record_layout names the three fields for JSON records.
 */
#include "speech/system_voices.h"

#include <mutex>
#include <set>

#include "core/text.h"
#include "platform/system_speech.h"

namespace kh {

using json_record::field;

const json_record::RecordLayout<SystemVoice>& SystemVoice::record_layout() {
  using S = SystemVoice;
  static const json_record::RecordLayout<S> layout{
      "SystemVoice", {field("name", &S::name), field("locale", &S::locale), field("sample", &S::sample)}, [] { return S{}; }};
  return layout;
}

std::vector<SystemVoice> enumerate_system_voices() {
  std::vector<SystemVoice> voices;
  std::set<std::string> seen;
  for (const auto& installed : platform::list_installed_voices()) {
    // The installed description becomes the sample field.
    SystemVoice voice{trim(installed.name), trim(installed.culture), trim(installed.description)};
    // Names are checked for emptiness before insertion, so only real names enter seen; a repeated
    // name is skipped even when its culture differs.
    if (voice.name.empty() || voice.locale.empty() || !seen.insert(voice.name).second) continue;
    voices.push_back(std::move(voice));
  }
  return voices;
}

std::vector<SystemVoice> list_system_voices() {
  static std::once_flag once;
  static std::vector<SystemVoice> cached;
  std::call_once(once, [] { cached = enumerate_system_voices(); });
  // A copy of the cache is returned, so callers may change their list freely.
  return cached;
}

}  // namespace kh
