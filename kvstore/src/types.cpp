/*
 * Implements the parts of the key and value encoding that do not depend on one C++ type: type
 * names, length prefixes, tuple joining and the errors the decoders report. Encoders append to or
 * build byte vectors, and the matching decoders test sizes before they read, answering an error or
 * none for short input. Misuse by the calling code, such as an element too long for its prefix, is
 * caught by assertions instead of being reported as corruption.
 */
#include "velk/types.h"

#include <limits>

#include "messages.h"

namespace velk {

// ---- TypeName

std::string_view to_string(TypeClassification c) {
  switch (c) {
    case TypeClassification::Internal:
      return "Internal";
    case TypeClassification::UserDefined:
      return "UserDefined";
    case TypeClassification::Internal2:
      return "Internal2";
    case TypeClassification::Internal3:
      return "Internal3";
  }
  // Reached only for a value outside the cases above, which a cast from an integer could produce.
  return "Internal";
}

TypeName TypeName::user_defined(std::string_view name) {
  return TypeName(TypeClassification::UserDefined, std::string(name), std::nullopt);
}
TypeName TypeName::internal(std::string_view name) {
  return TypeName(TypeClassification::Internal, std::string(name), std::nullopt);
}
TypeName TypeName::internal2(std::string_view name) {
  return TypeName(TypeClassification::Internal2, std::string(name), std::nullopt);
}
// `legacy` is a second classification that matches_stored accepts for this type; append_to does
// not write it.
TypeName TypeName::with_legacy(TypeClassification c, std::string_view name,
                               std::optional<TypeClassification> legacy) {
  return TypeName(c, std::string(name), legacy);
}

void TypeName::append_to(std::vector<uint8_t>& out) const {
  // The stored byte is the enumerator plus one, so 0 is not a valid classification: an enumerator
  // of value 2 is written as 3. Neither a length nor a terminator follows, so a reader must
  // already know where the name ends.
  out.push_back(static_cast<uint8_t>(classification_) + 1);
  out.insert(out.end(), name_.begin(), name_.end());
}

std::vector<uint8_t> TypeName::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(1 + name_.size());
  append_to(out);
  return out;
}

std::expected<TypeName, StorageError> TypeName::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(StorageError::corrupted(msg::kEmptyTypeName));
  uint8_t c = bytes[0];
  // Accepts 1 to 4, which become 0 to 3 below; 0 and 5 are refused before the cast can form an
  // unlisted enumerator.
  if (c < 1 || c > 4)
    return std::unexpected(
        StorageError::corrupted(fmt::format(msg::kInvalidTypeClassification, c)));
  auto name = bytes.subspan(1);
  if (auto bad = pw::validate_utf8(name))
    return std::unexpected(detail::invalid_utf8("type name", *bad));
  return TypeName(static_cast<TypeClassification>(c - 1), std::string(pw::as_chars(name)),
                  std::nullopt);
}

// Call this on the type the program expects and pass the one read from the file: only this side's
// legacy classification is consulted. When that is unset it equals no stored classification, so
// nothing extra is accepted.
bool TypeName::matches_stored(const TypeName& stored) const {
  return name_ == stored.name_ &&
         (stored.classification_ == classification_ || stored.classification_ == legacy_);
}

std::string TypeName::debug_string() const {
  return fmt::format(
      "TypeName {{ classification: {}, name: {:?}, legacy_classification: {} }}",
      velk::to_string(classification_), name_,
      legacy_ ? fmt::format("Some({})", velk::to_string(*legacy_)) : std::string("None"));
}

// ---- corruption reports of the decoders

namespace detail {

// Raises an internal fault where the other helpers here build a StorageError for the caller to
// return.
void wrong_key_width(std::string_view type, size_t got, size_t want) {
  pw::internal_fault(msg::kWrongKeyWidth, type, got, want);
}

StorageError wrong_width(std::string_view type, size_t got, size_t want) {
  return StorageError::corrupted(fmt::format(msg::kWrongWidth, type, got, want));
}
StorageError invalid_utf8(std::string_view type, const pw::Utf8Error& error) {
  return StorageError::corrupted(fmt::format(msg::kInvalidUtf8, type, error.to_string()));
}
StorageError zero_non_zero(std::string_view type) {
  return StorageError::corrupted(fmt::format(msg::kZeroNonZero, type));
}
StorageError invalid_bool(uint8_t byte) {
  return StorageError::corrupted(fmt::format(msg::kInvalidBool, byte));
}
StorageError invalid_char(uint32_t value) {
  return StorageError::corrupted(fmt::format(msg::kInvalidChar, value));
}
StorageError truncated_prefix(std::string_view type) {
  return StorageError::corrupted(fmt::format(msg::kTruncatedLengthPrefix, type));
}
StorageError tuple_too_short(std::string_view type) {
  return StorageError::corrupted(fmt::format(msg::kTupleTooShort, type));
}

}  // namespace detail

// ---- length prefixes and tuple helpers

void encode_varint_len(size_t length, std::vector<uint8_t>& out) {
  // Lengths up to 253 are their own single byte; 254 and 255 announce a two-byte or four-byte
  // length. For example 253 takes one byte, while 300 becomes 254, 44, 1.
  if (length < 254) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length <= std::numeric_limits<uint16_t>::max()) {
    out.push_back(254);
    detail::append_int(out, static_cast<uint16_t>(length));
  } else {
    PW_ASSERT_MSG(length <= std::numeric_limits<uint32_t>::max(), msg::kElementTooLong, length);
    out.push_back(255);
    detail::append_int(out, static_cast<uint32_t>(length));
  }
}

// The second field is the size of the prefix itself: 1, 3 or 5 bytes. The decoded length is not
// compared with the bytes that remain, so the caller must do that before slicing. Longer forms
// than needed are accepted: 254, 5, 0 gives length 5.
std::optional<VarintLen> decode_varint_len(Bytes bytes) {
  pw::ByteReader r(bytes);
  auto first = r.u8();
  if (!first) return std::nullopt;
  if (*first < 254) return VarintLen{*first, 1};
  if (*first == 254) {
    auto v = r.le<uint16_t>();
    if (!v) return std::nullopt;
    return VarintLen{*v, 3};
  }
  auto v = r.le<uint32_t>();
  if (!v) return std::nullopt;
  return VarintLen{*v, 5};
}

std::vector<uint8_t> serialize_tuple_elements_fixed(std::span<const Bytes> elements) {
  size_t total = 0;
  for (Bytes e : elements) total += e.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (Bytes e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::optional<std::vector<uint8_t>> encode_if_shorter(std::span<const std::optional<size_t>> widths,
                                                      std::span<const Bytes> elements,
                                                      size_t limit) {
  PW_ASSERT(widths.size() == elements.size());
  std::vector<uint8_t> out;
  out.reserve(limit);
  // The last element gets no prefix, since it runs to the end. Writing `i + 1 <` keeps an empty
  // list from wrapping around.
  for (size_t i = 0; i + 1 < elements.size(); ++i)
    if (!widths[i]) encode_varint_len(elements[i].size(), out);
  size_t total = out.size();
  for (Bytes e : elements) {
    // The sum sticks at the maximum instead of wrapping, so an overflowing total fails the limit
    // test below.
    total = total > std::numeric_limits<size_t>::max() - e.size()
                ? std::numeric_limits<size_t>::max()
                : total + e.size();
  }
  // Equal length is refused too. Variable elements of 3 and 5 bytes around a fixed one of 4 need
  // one prefix byte, 13 in all: limit 13 answers none, limit 14 the encoding.
  if (total >= limit) return std::nullopt;
  for (Bytes e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::optional<uint32_t> array_end_offset(Bytes bytes, size_t index) {
  // The division comes first so that `4 * index` can neither overflow nor exceed the size. With 10
  // bytes, index 1 leaves 6 and is read; index 2 leaves 2 and answers none.
  if (index > (bytes.size() / 4) || bytes.size() - 4 * index < 4) return std::nullopt;
  return pw::load_le<uint32_t>(bytes.data() + 4 * index);
}

std::optional<Bytes> ElementType::between(Bytes left, Bytes right) const {
  Bytes s = separator(left, right);
  // A separator equal to `left` is no use between the two, so it answers none; it is not compared
  // with `right` here.
  if (compare(left, s) == std::strong_ordering::less) return s;
  return std::nullopt;
}

Bytes ElementType::smallest_or(Bytes bytes) const {
  if (smallest != nullptr) {
    if (auto s = smallest(bytes)) return *s;
  }
  return bytes;
}

}  // namespace velk
