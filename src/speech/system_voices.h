#pragma once
// The installed system voices the front end offers, listed once per process.
#include <string>
#include <vector>

#include "core/json_record.h"

namespace kh {

struct SystemVoice {
  std::string name;
  std::string locale;
  std::string sample;

  static const json_record::RecordLayout<SystemVoice>& record_layout();
};

// A fresh list (empty on any failure): names and cultures trimmed and non-empty, the first of
// each name kept, the synthesizer's order preserved.
std::vector<SystemVoice> enumerate_system_voices();

// The list enumerated on the first call (concurrent first callers wait for it); never refreshed.
std::vector<SystemVoice> list_system_voices();

}  // namespace kh
