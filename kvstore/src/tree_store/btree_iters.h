// Range bounds, the typed entries a range step hands out, and the
// page-number iteration over a whole tree.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/internal_fault.h"
#include "tree_store/btree_cursor.h"
#include "tree_store/page_source.h"

namespace velk {

// A range over keys of type K, in one of the forms the tables use. Keys are
// copied in.
template <typename K>
struct KeyRange {
  enum class Form : uint8_t { All, From, Before, HalfOpen, Inclusive };
  Form form = Form::All;
  std::optional<K> start;
  std::optional<K> end;
  // Inclusive only: the range was already iterated to its end.
  bool exhausted = false;

  static KeyRange all() { return {}; }
  // a and above.
  static KeyRange from(K a) { return {Form::From, std::move(a), std::nullopt}; }
  // Below b.
  static KeyRange before(K b) { return {Form::Before, std::nullopt, std::move(b)}; }
  // a up to b, b excluded.
  static KeyRange half_open(K a, K b) { return {Form::HalfOpen, std::move(a), std::move(b)}; }
  // a through b, both included.
  static KeyRange inclusive(K a, K b, bool exhausted = false) {
    return {Form::Inclusive, std::move(a), std::move(b), exhausted};
  }
};

// The stored-form bounds of `range`: (start, end). An exhausted inclusive
// range ends at Excluded(a), which makes the pair empty.
template <typename K>
std::pair<Bound, Bound> encode_bounds(const KeyRange<K>& range) {
  auto encoded = [](const K& k) {
    std::vector<uint8_t> out;
    Codec<K>::encode(k, out);
    return out;
  };
  using Form = typename KeyRange<K>::Form;
  switch (range.form) {
    case Form::All:
      return {Bound::unbounded(), Bound::unbounded()};
    case Form::From:
      return {Bound::included(encoded(*range.start)), Bound::unbounded()};
    case Form::Before:
      return {Bound::unbounded(), Bound::excluded(encoded(*range.end))};
    case Form::HalfOpen:
      return {Bound::included(encoded(*range.start)), Bound::excluded(encoded(*range.end))};
    case Form::Inclusive: {
      auto a = encoded(*range.start);
      if (range.exhausted) return {Bound::included(a), Bound::excluded(a)};
      return {Bound::included(a), Bound::included(encoded(*range.end))};
    }
  }
  pw::internal_fault("unknown key range form");
}

// One pair a range step hands out, typed: the leaf page (kept alive by the
// guard) and the byte ranges of the stored key and value. Decodes nothing
// until asked; byte-string values are views into the page. Moves and copies
// share the page.
template <typename K, typename V>
class EntryGuard {
 public:
  // Requires both ranges to lie inside the page (an internal fault otherwise:
  // guards are made only from ranges a leaf reader checked).
  EntryGuard(PageImpl page, ByteRange key, ByteRange value)
      : page_(std::move(page)), key_(key), value_(value) {
    size_t size = page_.memory().size();
    PW_ASSERT(key.first <= key.second && key.second <= size);
    PW_ASSERT(value.first <= value.second && value.second <= size);
  }
  explicit EntryGuard(const EntryRef& entry)
      : EntryGuard(entry.page(), entry.key_range(), entry.value_range()) {}

  Bytes key_bytes() const { return slice(key_); }
  Bytes value_bytes() const { return slice(value_); }
  // The key and value decoded by their codecs; stored bytes that break the
  // encoding answer Corrupted.
  auto key() const { return Codec<K>::from_bytes(key_bytes()); }
  auto value() const { return Codec<V>::from_bytes(value_bytes()); }
  const PageImpl& page() const { return page_; }

 private:
  Bytes slice(ByteRange r) const { return page_.memory().subspan(r.first, r.second - r.first); }

  PageImpl page_;
  ByteRange key_;
  ByteRange value_;
};

// True when no key can lie between the bounds: start after end, or start
// equal to end with either end excluded. Unbounded ends never make a range
// empty.
template <typename KC>
bool bounds_are_empty(const Bound& start, const Bound& end) {
  if (start.kind == Bound::Kind::Unbounded || end.kind == Bound::Kind::Unbounded) return false;
  auto c = KC::compare(start.key, end.key);
  if (c > 0) return true;
  if (c < 0) return false;
  return start.kind == Bound::Kind::Excluded || end.kind == Bound::Kind::Excluded;
}

// Every page number of a tree, depth-first pre-order, children left to
// right. A page that cannot be read or typed yields its error once and the
// walk goes on with the rest. At most `page_budget` pages are handed out: a
// damaged tree that points back at its own pages yields Corrupted "Cycle
// detected in Btree pages" and then ends.
class AllPageNumbersBtreeIter {
 public:
  AllPageNumbersBtreeIter(std::optional<PageNumber> root, std::shared_ptr<PageReader> pages,
                          uint64_t page_budget);

  // The next page number, an error for one page, or none at the end.
  std::optional<std::expected<PageNumber, StorageError>> next();

 private:
  std::vector<PageNumber> stack_;
  std::shared_ptr<PageReader> pages_;
  uint64_t budget_;
};

}  // namespace velk
