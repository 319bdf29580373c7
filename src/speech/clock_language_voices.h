#pragma once
// The clock languages' completion phrases, their default voice names, and the espeak-ng voice
// that speaks each language. Shared by the desktop voice and the build step that renders the
// built-in completion clips, so both always speak a language with the same voice.
#include <array>
#include <string_view>

namespace kh {

struct ClockLanguageVoice {
  std::string_view language;    // clock language
  std::string_view voice_name;  // the language's default voice name
  std::string_view phrase;      // the completion phrase
  // espeak-ng's voice file for the language (its --voices "File" column). A file, not a language
  // name: espeak-ng ignores a "+variant" after a language name. Chinese uses the pinyin voice:
  // the plain Mandarin voice and the "zh" alias read Chinese with English digit names.
  std::string_view espeak_file;
  // The phrase as that voice reads it whole, where it differs: espeak-ng's Japanese voice spells
  // kanji out as "Japanese letter", so the Japanese phrase is given in kana.
  std::string_view spoken_form;
  // What the voice is given to say.
  constexpr std::string_view spoken() const { return spoken_form.empty() ? phrase : spoken_form; }
  std::array<std::string_view, 3> cultures;  // searched, in order, for a family's installed voice
};

inline constexpr std::array<ClockLanguageVoice, 8> kClockLanguageVoices{{
    {"en", "Samantha", "The build settles cleanly; your craft is ready for the next spark.", "gmw/en-US", "",
     {"en-us", "en-gb", "en"}},
    {"de", "Anna", "Alles ist sauber vollendet und bereit für deinen nächsten Funken.", "gmw/de", "",
     {"de-de", "de", ""}},
    {"fr", "Thomas", "L'ouvrage s'achève avec élégance ; votre prochaine étincelle peut naître.", "roa/fr", "",
     {"fr-fr", "fr-ca", "fr"}},
    {"es", "Paulina", "El trabajo ha quedado listo en calma; tu siguiente idea te espera.", "roa/es", "",
     {"es-mx", "es-es", "es"}},
    {"ko", "Yuna", "빌드가 고요히 마무리되었습니다. 다음 영감을 기다릴게요.", "ko", "",
     {"ko-kr", "ko", ""}},
    {"ja", "Kyoko", "ビルドが静かに整いました。次のひらめきをどうぞ。", "jpx/ja",
     "ビルドが しずかに ととのいました。つぎの ひらめきを どうぞ。", {"ja-jp", "ja", ""}},
    {"zh-TW", "Meijia", "程式塵埃落定，靜候你的下一束靈感。", "sit/cmn-Latn-pinyin", "",
     {"zh-tw", "zh-hk", "zh-mo"}},
    {"zh-CN", "Tingting", "代码尘埃落定，静候你的下一束灵感。", "sit/cmn-Latn-pinyin", "",
     {"zh-cn", "zh-sg", ""}},
}};

// The four built-in voice ids (canonical form) and the espeak-ng variant that colours each.
struct BuiltinVoiceVariant {
  std::string_view id;
  std::string_view variant;
};

inline constexpr std::array<BuiltinVoiceVariant, 4> kBuiltinVoiceVariants{{
    {"builtin:warm_female", "f2"},
    {"builtin:deep_male", "m6"},
    {"builtin:bright_female", "f4"},
    {"builtin:clear_male", "m3"},
}};

}  // namespace kh
