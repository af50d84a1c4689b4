/*
 * Lets a sort key whose type is known only at run time work through one interface. While
 * collecting, a key is an optional 64-bit code; only afterwards is it turned back into a typed
 * document value. The column type found in the segment selects a typed computer, which is then
 * wrapped behind the erased interface. A key must be converted by the computer that made it,
 * because string and byte keys are term ordinals of one segment.
 */
#include "tessivo/collector/erased_sort_key.h"

#include "base/internal_fault.h"
#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo {
namespace {

// Ignores the document id and encodes the score itself. Widening float to double is exact, so the
// score survives the round trip through the code.
class ScoreComputer final : public ErasedSegmentSortKeyComputer {
 public:
  std::optional<uint64_t> segment_sort_key(uint32_t, float score) const override {
    return columnar::U64Code<double>::to_u64(static_cast<double>(score));
  }
  OwnedValue convert_segment_sort_key(std::optional<uint64_t> key) const override {
    // segment_sort_key above returns a code for every document, so an empty key cannot have come
    // from this computer.
    PW_ASSERT_MSG(key.has_value(), "This implementation always produces a score.");
    return OwnedValue::f64(columnar::U64Code<double>::from_u64(*key));
  }
};

// A typed column computer and its conversion to a document value.
template <typename Computer, typename ToValue>
class ColumnComputer final : public ErasedSegmentSortKeyComputer {
 public:
  ColumnComputer(Computer inner, ToValue to_value)
      : inner_(std::move(inner)), to_value_(std::move(to_value)) {}
  std::optional<uint64_t> segment_sort_key(uint32_t doc, float) const override {
    return inner_.segment_sort_key(doc);
  }
  // A key without a value becomes a default OwnedValue, so to_value_ only has to handle real
  // values.
  OwnedValue convert_segment_sort_key(std::optional<uint64_t> key) const override {
    auto value = inner_.convert_segment_sort_key(key);
    if (!value) return OwnedValue();
    return to_value_(std::move(*value));
  }

 private:
  Computer inner_;
  ToValue to_value_;
};

// The concrete computer type differs per key type, so it is deduced here and hidden behind a
// unique_ptr. An error from building the computer is passed on unchanged.
template <typename Key, typename ToValue>
Result<ErasedColumnSegmentSortKeyComputer> erase(const Key& key, const SegmentReader& reader,
                                                 ToValue to_value) {
  auto computer = key.segment_sort_key_computer(reader);
  if (!computer) return std::unexpected(std::move(computer.error()));
  using C = std::decay_t<decltype(*computer)>;
  return ErasedColumnSegmentSortKeyComputer(
      std::make_unique<ColumnComputer<C, ToValue>>(std::move(*computer), std::move(to_value)));
}

}  // namespace

Result<ErasedColumnSegmentSortKeyComputer> SortByErasedType::segment_sort_key_computer(
    const SegmentReader& reader) const {
  // Sorting by score needs no column, so this case returns before any field lookup.
  if (std::holds_alternative<Score>(key_))
    return ErasedColumnSegmentSortKeyComputer(std::make_unique<ScoreComputer>());
  const std::string& name = std::get<std::string>(key_);
  // This lookup serves only to learn the column type; the selected branch opens the column again
  // through its typed key.
  auto column = reader.fast_fields().u64_lenient_for_type(std::nullopt, name);
  if (!column) return std::unexpected(std::move(column.error()));
  // A missing column is reported as an error here, although the string and byte computers could
  // themselves run without one.
  if (!*column) return std::unexpected(sort_field_not_available(name));
  using T = columnar::ColumnType;
  // Each lambda restores the value kind of its column, so a date comes back as a date and not as
  // its integer code.
  switch ((*column)->second) {
    case T::U64:
      return erase(SortByStaticFastValue<uint64_t>::for_field(name), reader,
                   [](uint64_t v) { return OwnedValue::u64(v); });
    case T::I64:
      return erase(SortByStaticFastValue<int64_t>::for_field(name), reader,
                   [](int64_t v) { return OwnedValue::i64(v); });
    case T::F64:
      return erase(SortByStaticFastValue<double>::for_field(name), reader,
                   [](double v) { return OwnedValue::f64(v); });
    case T::Bool:
      return erase(SortByStaticFastValue<bool>::for_field(name), reader,
                   [](bool v) { return OwnedValue::boolean(v); });
    case T::DateTime:
      return erase(SortByStaticFastValue<DateTime>::for_field(name), reader,
                   [](DateTime v) { return OwnedValue::date(v); });
    case T::Bytes:
      return erase(SortByBytes::for_field(name), reader,
                   [](std::vector<uint8_t> v) { return OwnedValue::bytes(std::move(v)); });
    case T::Str:
      return erase(SortByString::for_field(name), reader,
                   [](std::string v) { return OwnedValue::str(std::move(v)); });
    // Leaves the switch for the error below. There is no default label, so a compiler that checks
    // enum switches can point out a newly added type, which would otherwise get the IpAddr
    // message.
    case T::IpAddr:
      break;
  }
  return std::unexpected(TessivoError::schema_error(
      "Field `" + name +
      "` is of type IpAddr, which is not supported for sorting by owned value yet."));
}

}  // namespace tessivo
