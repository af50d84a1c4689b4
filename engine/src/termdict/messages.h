// The texts of the term dictionary's errors.
#pragma once

namespace tessivo::termdict_messages {

inline constexpr const char* kEof = "failed to fill whole buffer";
inline constexpr const char* kBadBlockMeta = "Failed to deserialize terminfoblockmeta";
// {ordinal}, {number of terms}
inline constexpr const char* kOrdinalOutOfStore =
    "Term ordinal {} lies outside the term info store of {} terms";
// {width}
inline constexpr const char* kWidthTooLarge = "Term info block width {} exceeds 56 bits";
// {stated length}, {available bytes}
inline constexpr const char* kBlockMetaTooLong =
    "Term info store block-meta length {} exceeds the {} bytes after its header";
// {postings length}, {positions length}
inline constexpr const char* kRangeTooLong =
    "Term postings of {} bytes or positions of {} bytes do not fit the term info store";
inline constexpr const char* kOffsetTooLarge =
    "Term offsets within a term info block must stay below 2^56";
// {built-in type}, {type read}
inline constexpr const char* kUnsupportedDictType =
    "Unsupported dictionary type, compiled tessivo with {:?}, but got {:?}";
// {type read}
inline constexpr const char* kUnknownDictType = "Unsupported dictionary type, found {}";
// {expected}, {found}
inline constexpr const char* kUnsupportedFstVersion =
    "Unsupported fst version, expected {}, found {}";
// {FST error debug form}
inline constexpr const char* kFstCorrupted = "Fst data is corrupted: {:?}";
// {store length}, {available bytes}
inline constexpr const char* kStoreTooLong =
    "Term info store length {} exceeds the {} bytes before the dictionary footer";

}  // namespace tessivo::termdict_messages

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessivo::termdict_messages {

// Fills the placeholders ("{}" or "{:?}") of a message template in order with
// already formatted values.
inline std::string fill(std::string_view tmpl, std::initializer_list<std::string> values) {
  std::string out;
  auto it = values.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    const bool plain = tmpl.substr(i, 2) == "{}";
    const bool debug = tmpl.substr(i, 4) == "{:?}";
    if ((plain || debug) && it != values.end()) {
      out += *it++;
      i += plain ? 2 : 4;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace tessivo::termdict_messages
