// The name under which a key or value type is recorded in the table
// directory, so that a table is reopened only with the types it was made for.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

class StorageError;

// How a type's name is to be read. The stored byte is the position plus one.
enum class TypeClassification : uint8_t {
  Internal = 0,     // the store's own types and the plain types
  UserDefined = 1,  // types an embedding program defines itself
  Internal2 = 2,    // older files' class of the variable-width tuples
  Internal3 = 3,    // tuples
};

std::string_view to_string(TypeClassification c);

class TypeName {
 public:
  // A program-defined type.
  static TypeName user_defined(std::string_view name);
  static TypeName internal(std::string_view name);
  static TypeName internal2(std::string_view name);
  // A name with an explicit classification and the classification older
  // files may have recorded for it (never stored).
  static TypeName with_legacy(TypeClassification c, std::string_view name,
                              std::optional<TypeClassification> legacy);

  TypeClassification classification() const { return classification_; }
  const std::string& name() const { return name_; }
  std::optional<TypeClassification> legacy_classification() const { return legacy_; }

  // Stored form: the classification byte, then the name's UTF-8 bytes.
  std::vector<uint8_t> to_bytes() const;
  void append_to(std::vector<uint8_t>& out) const;
  // Reads the stored form. Damaged bytes (an empty field, a classification
  // byte outside 1..4, invalid UTF-8) answer Corrupted. The legacy
  // classification is left absent.
  static std::expected<TypeName, StorageError> from_bytes(std::span<const uint8_t> bytes);

  // True when `stored` names this type: equal names and a stored
  // classification equal to ours or to our legacy one.
  bool matches_stored(const TypeName& stored) const;

  // "TypeName { classification: Internal, name: \"u64\", legacy_classification: None }"
  std::string debug_string() const;

  friend bool operator==(const TypeName&, const TypeName&) = default;

 private:
  TypeName(TypeClassification c, std::string name, std::optional<TypeClassification> legacy)
      : classification_(c), name_(std::move(name)), legacy_(legacy) {}

  TypeClassification classification_;
  std::string name_;
  std::optional<TypeClassification> legacy_;
};

}  // namespace velk
