// ASCII folding: Latin letters lose their diacritics (keeping their case),
// ligatures and digraphs expand, enclosed, superscript, subscript and
// full-width forms become their plain forms, and typographic punctuation
// becomes its nearest ASCII mark. Characters outside the folding table pass
// unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessivo {

// The ASCII text (one to four characters) a character folds to, or nothing
// when the table has no row for it.
std::optional<std::string_view> fold_non_ascii_char(char32_t c);

// Empties `output`, then appends each character of `text` folded (or as it
// is). Bytes that are not valid UTF-8 are copied unchanged.
void to_ascii(std::string_view text, std::string& output);

// The number of rows of the folding table.
size_t ascii_folding_table_size();

}  // namespace tessivo
