/*
 * Gives each character in the table a default display name per clock language and recognises any
 * of those names. default_pet_name folds the id and the language, picks the matching language
 * column and character row, and falls back to the first column and the first row.
 * is_default_pet_name compares a trimmed name against every cell of the table.
 */
#include "device_config/pet_names.h"

#include <array>
#include <utility>

#include "core/builtin_characters.h"
#include "core/language.h"
#include "core/text.h"

namespace kh {

namespace {

// Columns: en, zh-CN, zh-TW, ja, ko, es, fr, de.
constexpr std::array<const char*, 8> kLanguages = {"en", "zh-CN", "zh-TW", "ja", "ko", "es", "fr", "de"};

// clang-format off
const std::pair<const char*, std::array<const char*, 8>> kPetNames[] = {
    {"deva", {"Deva", "星诺", "星諾", "ノヴァ", "노바", "Deva", "Deva", "Deva"}},
    {"duck", {"Dr. Quack", "呱博士", "呱博士", "ダック博士", "오리박사", "Dr. Quack", "Dr. Quack", "Dr. Quack"}},
    {"neko", {"Mittens", "奈奈喵", "奈奈喵", "ミケちゃん", "나비", "Mittens", "Mittens", "Mittens"}},
    {"bmo", {"Bit-01", "比特仔", "比特仔", "ビット君", "비트군", "Bit-01", "Bit-01", "Bit-01"}},
    {"fox", {"Sparky", "暖焰狐", "暖焰狐", "カルシファー", "불꽃요정", "Sparky", "Sparky", "Sparky"}},
    {"panda", {"Mochi", "糯米团", "糯米團", "もち丸", "모찌", "Mochi", "Mochi", "Mochi"}},
    {"custom", {"Custom Pet", "自定义角色", "自訂角色", "カスタム", "커스텀", "Personalizado", "Personnalisé", "Benutzerdefiniert"}},
};
// clang-format on

}  // namespace

std::string default_pet_name(std::string_view character_id, std::string_view language) {
  std::string id = normalize_character_id(character_id);
  std::string lang = normalize_clock_language(language);
  std::size_t column = 0;
  // Column 0 (English) stays when no language matches.
  for (std::size_t i = 0; i < kLanguages.size(); ++i)
    if (lang == kLanguages[i]) column = i;
  for (const auto& [character, names] : kPetNames)
    if (id == character) return names[column];
  // A character id with no row gets the first row's name in the chosen column.
  return kPetNames[0].second[column];
}

bool is_default_pet_name(std::string_view name) {
  std::string trimmed = trim(name);
  // The match is exact after trimming, so case matters.
  if (trimmed.empty() || trimmed == "Kalvory Spark") return true;
  for (const auto& [character, names] : kPetNames)
    for (const char* pet : names)
      if (trimmed == pet) return true;
  return false;
}

}  // namespace kh
