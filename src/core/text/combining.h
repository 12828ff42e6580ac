#pragma once
// Which code points belong with the one before them, so that text is never cut between them. Any
// thread.

namespace kivo::text {

// True for a code point drawn as part of the character before it: a combining mark (general
// categories Mn, Mc and Me, variation selectors among them), an emoji skin-tone modifier, the
// zero-width joiner and non-joiner, a tag character, and the half-width kana sound marks.
bool extends_previous(char32_t c);

// True for the regional indicator letters, two of which make one flag.
constexpr bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

inline constexpr char32_t kZeroWidthJoiner = 0x200D;

}  // namespace kivo::text
