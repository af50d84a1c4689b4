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

}  // namespace pw::core
