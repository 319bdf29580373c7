/*
 * Uses espeak-ng as the system voice: it finds the program, runs it with --voices and parses the
 * printed table into voices. Language codes are rewritten into culture names. Any failure of the
 * program gives an empty list.
 */
#include "platform/system_speech.h"

#include <cctype>
#include <sstream>

#include "core/text.h"
#include "platform/child_process.h"

namespace kh::platform {

std::optional<std::string> speech_synthesizer_path() { return find_program("espeak-ng"); }

// Splits on '-', lowercases the first part, and uppercases the second part only when it is exactly
// two letters. "en-gb-x-rp" becomes "en-GB-x-rp", while "es-419" keeps its digits unchanged.
std::string culture_name(const std::string& language) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(language);
  while (std::getline(in, part, '-')) parts.push_back(part);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    if (i == 0) p = ascii_lower(p);
    else if (i == 1 && p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0])) &&
             std::isalpha(static_cast<unsigned char>(p[1])))
      p = ascii_upper(p);
    if (i > 0) out += '-';
    out += p;
  }
  return out;
}

std::vector<InstalledVoice> parse_voice_table(const std::string& text) {
  std::vector<InstalledVoice> voices;
  std::istringstream lines(text);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    // Only the first line is skipped, whatever it contains.
    if (header) {  // "Pty Language Age/Gender VoiceName File Other Languages"
      header = false;
      continue;
    }
    std::istringstream cols(line);
    std::string priority, language, age_gender, name, file;
    // Lines with fewer than five columns are dropped; any columns after the file are ignored.
    if (!(cols >> priority >> language >> age_gender >> name >> file)) continue;
    // Takes the text after '/', so "--/F" gives "F"; with no '/' the whole column is used.
    std::string gender = age_gender.substr(age_gender.find('/') == std::string::npos ? 0 : age_gender.find('/') + 1);
    InstalledVoice voice;
    voice.name = name;
    voice.culture = culture_name(language);
    voice.file = file;
    // Underscores in the name become spaces, and a gender of "-" or empty is left out. For
    // example, name "a_b", file "x/y" and "--/F" give "a b (espeak-ng x/y, F)".
    voice.description = replace_all(name, "_", " ") + " (espeak-ng " + file + (gender.empty() || gender == "-" ? "" : ", " + gender) + ")";
    voices.push_back(std::move(voice));
  }
  return voices;
}

std::vector<InstalledVoice> list_installed_voices() {
  auto program = speech_synthesizer_path();
  if (!program) return {};
  ChildRun run;
  run.argv = {*program, "--voices"};
  run.deadline = std::chrono::seconds(15);
  auto done = run_child(run);
  if (!done || done->exit_code != 0) return {};
  return parse_voice_table(to_valid_utf8(done->out));
}

}  // namespace kh::platform
