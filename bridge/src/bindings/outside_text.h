// Texts from outside on their way into the core. File and folder names on
// Linux are bytes, and a name that is not UTF-8 (an archive unpacked from
// another system, a stick written elsewhere) reaches the front end from
// change events, folder listings, drops, mounts and settings. The core's
// argument check takes only UTF-8 and refuses anything else as a fault of
// the interface itself, so every call checks its arguments here first:
//
//   - leaving out what cannot be in a catalogue: a folder to leave out or a
//     favourite whose path is not UTF-8 is no place a catalogue holds
//     anything in (its walk skips such a name and all below it), and a
//     folder to search within that is not UTF-8 leaves every catalogue out;
//   - the typed texts of a search (query, NAS folder) with U+FFFD for their
//     bad bytes, as the NAS client sends them;
//   - any other text that is not UTF-8 refuses the call with an IndexError
//     that says so, before anything is handed to the core.
//
// The changed paths of a refresh are byte strings on the wire: the catalogue
// counts one that is not UTF-8 as skipped, as its walk counts such a name.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"
#include "bridge/bindings.h"

namespace pw::bindings {

// The message of a call refused for a text that is not UTF-8, before the
// argument's name in parentheses.
inline constexpr std::string_view kMsgNotUtf8 = "名称或路径不是有效的 UTF-8 文本";

// Whether a value of declared type T holds any text.
template <typename T>
constexpr bool carriesText() {
  if constexpr (std::is_same_v<T, Text>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsList<T>::value) {
    return carriesText<typename T::value_type>();
  } else if constexpr (Record<T>) {
    bool any = false;
    T::visit_types([&any]<typename F>() { any = any || carriesText<F>(); });
    return any;
  } else {
    return false;
  }
}

// Whether every text in `value` is UTF-8.
template <typename T>
bool allUtf8(const T& value) {
  if constexpr (!carriesText<T>()) {
    return true;
  } else if constexpr (std::is_same_v<T, Text>) {
    return is_utf8(value);
  } else if constexpr (IsOptional<T>::value) {
    return !value || allUtf8(*value);
  } else if constexpr (IsList<T>::value) {
    for (const auto& item : value) {
      if (!allUtf8(item)) return false;
    }
    return true;
  } else {
    bool all = true;
    T::visit(value, [&all](const auto& field) { all = all && allUtf8(field); });
    return all;
  }
}

// The refusal of argument `arg`.
IndexError notUtf8(std::string_view arg);

// Throws notUtf8(arg) unless every text of `value` (of declared type T) is
// UTF-8. The text itself is not quoted: it may be a NAS token.
template <typename T, typename V>
void requireUtf8(std::string_view arg, const V& value) {
  if constexpr (carriesText<T>()) {
    if (!allUtf8<T>(value)) throw notUtf8(arg);
  }
}

// `root` without the excluded and delegated paths that are not UTF-8.
ScanRoot decodableRoot(const ScanRoot& root);

// A search request as the core can take it; `catalogues` false when no
// catalogue can hold a hit (the folder to search within is not UTF-8).
struct DecodableSearch {
  SearchOptions options;
  bool catalogues = true;
};
DecodableSearch decodableSearch(const SearchOptions& options);

}  // namespace pw::bindings
