// The comparable form of paths, names and query words, and the extension of a name.
#pragma once

#include <string>
#include <string_view>

namespace pw::core {

// True when every byte is below 0x80 (word-at-a-time scan).
bool is_ascii(std::string_view text);

// ASCII text: a copy with A-Z lower-cased and nothing else changed. Other text:
// NFC, then full Unicode lower-casing (context rules included), then
// traditional Chinese characters replaced by simplified ones, one by one.
std::string normalize(std::string_view text);
// Appends `normalize(text)` to `out`, without temporaries of its own once its
// thread has normalised text as long: for the many names of a folder
// listing. Requires `text` to be valid UTF-8, and not to lie in `out`.
void append_normalized_utf8(std::string& out, std::string_view text);
// `normalize(text)` for valid UTF-8 made the long way, with none of the
// shortcuts `normalize` takes (for ASCII, for ASCII and the common Chinese
// characters, for text already composed, the simplification table searched
// only for what it replaces): NFC, ICU's lower-casing, then every character
// looked up in the table. For tests that hold the shortcuts against it.
std::string normalize_step_by_step(std::string_view text);

// The text after the last "." of a name; empty when there is none.
std::string_view extension(std::string_view name);

}  // namespace pw::core
