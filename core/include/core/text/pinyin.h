// Pinyin readings of Chinese characters, without tones ("ü" written "v"),
// compiled into the core from a table generated at build time.
#pragma once

#include <span>
#include <string_view>

namespace pw::core {

// Every reading of the character, the principal one first; empty when the
// table does not know the character.
std::span<const std::string_view> pinyin_readings(char32_t c);

// The principal reading, or an empty view when the character has none.
std::string_view principal_reading(char32_t c);

// True when the character has two or more distinct readings.
bool is_polyphone(char32_t c);

// The letters of all the character's readings (bit k for 'a' + k), with
// kPolyphoneBit set when it has two or more: what the catalogue's reading
// masks take of a character, worked out once per list of readings instead
// of once per character of every name.
inline constexpr uint32_t kPolyphoneBit = uint32_t{1} << 31;
uint32_t reading_letters(char32_t c);

// reading_letters, and the letters the character's readings begin with (bit
// k for 'a' + k).
struct ReadingLetters {
  uint32_t all = 0;
  uint32_t first = 0;
};
ReadingLetters reading_letters_of(char32_t c);

// What the catalogue takes of a character it reads: `principal_reading(c)`
// and `reading_letters(c)`, found with one look at the table, for the many
// characters of the names of a first build.
struct CharacterReadings {
  std::string_view principal;
  uint32_t letters = 0;
};
CharacterReadings character_readings(char32_t c);

}  // namespace pw::core
