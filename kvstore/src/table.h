// Typed table handles. `Table<K, V>` is one open table of the write
// transaction: it encodes keys and values, enforces the size limits and edits
// the table's tree; dropping it hands the tree's root back to the
// transaction, which writes it into the directory at commit.
// `ReadOnlyTable<K, V>` reads one table of a read transaction's snapshot and
// keeps the snapshot registered while it lives. `ReadOnlyUntypedTable`
// reports a table's length and page statistics without knowing its types.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tree_store/btree_cursor.h"
#include "tree_store/btree_mut.h"
#include "tree_store/multimap_btree.h"
#include "velk/error.h"
#include "velk/types.h"

namespace velk {

// A table's name with its key and value types.
template <typename K, typename V>
struct TableDefinition {
  std::string_view name;
};

// The largest key or value, and the largest key and value together.
inline constexpr uint64_t kMaxValueLength = 0xC0000000ull;
inline constexpr uint64_t kMaxPairLength = 0xF0000000ull;

// Checks the size limits in the order values, keys, then both together;
// answers ValueTooLarge with the offending length.
std::expected<void, StorageError> check_pair_size(uint64_t key_length, uint64_t value_length);

// What a write table needs of its transaction when it closes.
class TableOwner {
 public:
  // Records the table's final root and length (none when the transaction is
  // poisoned) and forgets that the table is open.
  virtual void close_table(std::string_view name, std::optional<BtreeHeader> root,
                           uint64_t length) = 0;

 protected:
  ~TableOwner() = default;
};

// Keeps a read snapshot registered; shared by a read transaction and every
// handle and range opened from it.
class ReadGuard {
 public:
  virtual ~ReadGuard() = default;
};

// One entry of a range: the key and value, decoded on demand; shares the
// entry's page.
template <typename K, typename V>
class TableEntry {
 public:
  explicit TableEntry(EntryRef entry) : entry_(std::move(entry)) {}
  auto key() const { return Codec<K>::from_bytes(entry_.key()); }
  auto value() const { return Codec<V>::from_bytes(entry_.value()); }
  Bytes key_bytes() const { return entry_.key(); }
  Bytes value_bytes() const { return entry_.value(); }

 private:
  EntryRef entry_;
};

// One entry of a range as a view into its leaf, decoded on demand; valid
// until the range's next step.
template <typename K, typename V>
class TableEntryView {
 public:
  explicit TableEntryView(EntryView entry) : entry_(entry) {}
  auto key() const { return Codec<K>::from_bytes(entry_.key); }
  auto value() const { return Codec<V>::from_bytes(entry_.value); }
  Bytes key_bytes() const { return entry_.key; }
  Bytes value_bytes() const { return entry_.value; }

 private:
  EntryView entry_;
};

// The entries of a table in key order. After its first error every later
// step answers PreviousIo.
template <typename K, typename V>
class TableRange {
 public:
  TableRange(BtreeCursorRange<Codec<K>> range, std::shared_ptr<ReadGuard> guard)
      : range_(std::move(range)), guard_(std::move(guard)) {}
  // The range over a tree's root, built in place.
  TableRange(std::optional<PageNumber> root, std::shared_ptr<PageReader> pages,
             OptWidth fixed_value, std::shared_ptr<ReadGuard> guard)
      : range_(root, std::move(pages), fixed_value), guard_(std::move(guard)) {}

  // The next entry, none at the end.
  std::expected<std::optional<TableEntry<K, V>>, StorageError> next() {
    if (failed_) return std::unexpected(StorageError::previous_io());
    auto step = range_.next();
    if (!step) {
      failed_ = true;
      return std::unexpected(step.error());
    }
    if (!*step) return std::optional<TableEntry<K, V>>();
    return std::optional<TableEntry<K, V>>(TableEntry<K, V>(std::move(**step)));
  }

  // The next entry as a view valid until the next step, none at the end:
  // the same entries and errors as `next`, without holding the page per
  // entry.
  std::expected<std::optional<TableEntryView<K, V>>, StorageError> next_view() {
    if (failed_) return std::unexpected(StorageError::previous_io());
    auto step = range_.next_view();
    if (!step) [[unlikely]] {
      failed_ = true;
      return std::unexpected(step.error());
    }
    if (!*step) return std::optional<TableEntryView<K, V>>();
    return std::optional<TableEntryView<K, V>>(TableEntryView<K, V>(**step));
  }
  // The rows next_view would hand out next that lie in the leaf it stands
  // on, up to out.size(), as {key bytes, value bytes}: valid until the next
  // step of this range. None when the next row needs a step (see
  // BtreeCursorRange::next_views_in_leaf).
  template <typename View>
  size_t next_views_in_leaf(std::span<View> out) {
    return failed_ ? 0 : range_.next_views_in_leaf(out);
  }
  // The mark of the mapping the rows of next_views_in_leaf are lent from;
  // null when they are not (see BtreeCursorRange::front_lent_mark).
  const std::atomic<bool>* lent_mark() const { return range_.front_lent_mark(); }
  // The bytes of the leaf the range steps to next when they are at hand,
  // for prefetching (see BtreeCursorRange::next_leaf_bytes).
  Bytes next_leaf_bytes() const { return range_.next_leaf_bytes(); }

 private:
  BtreeCursorRange<Codec<K>> range_;
  std::shared_ptr<ReadGuard> guard_;
  bool failed_ = false;
};

template <typename T>
std::vector<uint8_t> encode(const T& value) {
  std::vector<uint8_t> out;
  Codec<T>::encode(value, out);
  return out;
}

// Calls `f` with the stored encoding of a key or value. Byte strings and
// text are stored as they are and passed without a copy; integers are
// encoded into a buffer on the stack; everything else into a vector.
template <typename T, typename F>
decltype(auto) with_encoded(const T& item, F&& f) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return f(item);
  } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
    return f(Bytes(reinterpret_cast<const uint8_t*>(item.data()), item.size()));
  } else if constexpr (kIntKey<Codec<T>>) {
    uint8_t buffer[sizeof(T)];
    detail::store_int(buffer, item);
    return f(Bytes(buffer, sizeof(T)));
  } else {
    return f(Bytes(encode(item)));
  }
}

// A copy of the value a look-up found, none when it found nothing.
template <typename Found>
std::expected<std::optional<std::vector<uint8_t>>, StorageError> copy_value(
    const std::expected<std::optional<Found>, StorageError>& found) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<uint8_t>>();
  Bytes b = (*found)->bytes();
  return std::optional<std::vector<uint8_t>>(std::in_place, b.begin(), b.end());
}

// Copies the value a look-up found into `out` (reusing its storage); false
// when it found nothing.
template <typename Found>
std::expected<bool, StorageError> assign_value(
    const std::expected<std::optional<Found>, StorageError>& found, std::vector<uint8_t>& out) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  Bytes b = (*found)->bytes();
  out.assign(b.begin(), b.end());
  return true;
}

// A copy of the bytes a look-up or removal found, none when it found nothing.
inline std::expected<std::optional<std::vector<uint8_t>>, StorageError> copy_found(
    const std::expected<std::optional<AccessGuard>, StorageError>& found) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<uint8_t>>();
  Bytes b = (*found)->bytes();
  return std::optional<std::vector<uint8_t>>(std::in_place, b.begin(), b.end());
}

template <typename K, typename V>
class Table {
 public:
  Table(std::string name, BtreeMut<Codec<K>> tree, TableOwner& owner)
      : name_(std::move(name)), tree_(std::move(tree)), owner_(&owner) {}
  Table(Table&& other) noexcept
      : name_(std::move(other.name_)), tree_(std::move(other.tree_)), owner_(other.owner_) {
    other.owner_ = nullptr;
  }
  Table& operator=(Table&&) = delete;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    if (owner_) owner_->close_table(name_, tree_.get_root(), tree_.len());
  }

  const std::string& name() const { return name_; }
  uint64_t len() const { return tree_.len(); }

  // Stores the pair; answers whether the key was present before. Too long a
  // key or value changes nothing and answers ValueTooLarge.
  std::expected<bool, StorageError> insert(const K& key, const V& value) {
    return with_encoded(value, [&](Bytes v) {
      return with_encoded(key, [&](Bytes k) -> std::expected<bool, StorageError> {
        if (auto ok = check_pair_size(k.size(), v.size()); !ok) return std::unexpected(ok.error());
        auto replaced = tree_.insert(k, v);
        if (!replaced) return std::unexpected(replaced.error());
        return replaced->has_value();
      });
    });
  }

  // The stored value bytes of `key`, copied, or none.
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> get_bytes(const K& key) const {
    return with_encoded(key, [&](Bytes k) { return copy_value(tree_.get(k)); });
  }
  // Copies the value bytes of `key` into `out`; false when absent.
  std::expected<bool, StorageError> get_into(const K& key, std::vector<uint8_t>& out) const {
    return with_encoded(key, [&](Bytes k) { return assign_value(tree_.get(k), out); });
  }

  // Removes `key` at once; answers a copy of its value bytes, none when it
  // was absent.
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> remove(const K& key) {
    return copy_found(tree_.remove(encode(key)));
  }

  // Every entry in key order, over the table as it is now. The table must
  // not be changed while the range is used.
  TableRange<K, V> range() const { return TableRange<K, V>(tree_.range(), nullptr); }

 private:
  std::string name_;
  BtreeMut<Codec<K>> tree_;
  TableOwner* owner_;  // none once moved from
};

template <typename K, typename V>
class ReadOnlyTable {
 public:
  ReadOnlyTable(std::string name, std::optional<BtreeHeader> root,
                std::shared_ptr<PageReader> pages, std::shared_ptr<ReadGuard> guard)
      : name_(std::move(name)),
        root_(root),
        pages_(std::move(pages)),
        // The snapshot's pages never change while the guard lives, so its
        // branch pages may be kept at hand.
        tree_(root, pages_, Codec<V>::fixed_width, root ? std::make_shared<PageMemo>() : nullptr),
        guard_(std::move(guard)) {}

  const std::string& name() const { return name_; }
  uint64_t len() const { return tree_.len(); }

  // The stored value bytes of `key`, copied, or none. The value is copied
  // straight out of its cached page, without a reference to the page.
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> get_bytes(const K& key) const {
    using Result = std::expected<std::optional<std::vector<uint8_t>>, StorageError>;
    return with_encoded(key, [&](Bytes k) -> Result {
      std::optional<std::vector<uint8_t>> out;
      auto found = tree_.find_value(k, [&](Bytes v) { out.emplace(v.begin(), v.end()); });
      if (!found) return std::unexpected(std::move(found.error()));
      return out;
    });
  }
  // Copies the value bytes of `key` into `out`, reusing its storage; false
  // when absent.
  std::expected<bool, StorageError> get_into(const K& key, std::vector<uint8_t>& out) const {
    return with_encoded(key, [&](Bytes k) {
      return tree_.find_value(k, [&](Bytes v) { out.assign(v.begin(), v.end()); });
    });
  }

  TableRange<K, V> range() const {
    return TableRange<K, V>(root_ ? std::optional(root_->root) : std::nullopt, pages_,
                            Codec<V>::fixed_width, guard_);
  }

  // The leaf holding the value of `key` and the value's place in it, or
  // none: the value's bytes stay valid while the leaf's page lives. Safe
  // from several threads at once.
  std::expected<std::optional<typename Btree<Codec<K>>::Found>, StorageError> find(
      const K& key) const {
    return with_encoded(key, [&](Bytes k) { return tree_.find(k); });
  }

 private:
  std::string name_;
  std::optional<BtreeHeader> root_;
  std::shared_ptr<PageReader> pages_;
  Btree<Codec<K>> tree_;
  std::shared_ptr<ReadGuard> guard_;
};

// A table of a read snapshot seen without its types: its length and page
// statistics, those of a multimap table with its value subtrees. Keeps the
// snapshot registered while it lives; reads no page until stats is asked.
class ReadOnlyUntypedTable {
 public:
  ReadOnlyUntypedTable(std::string name, std::optional<BtreeHeader> root, OptWidth fixed_key,
                       OptWidth fixed_value, bool multimap, std::shared_ptr<PageReader> pages,
                       std::shared_ptr<ReadGuard> guard)
      : name_(std::move(name)),
        root_(root),
        fixed_key_(fixed_key),
        fixed_value_(fixed_value),
        multimap_(multimap),
        pages_(std::move(pages)),
        guard_(std::move(guard)) {}

  const std::string& name() const { return name_; }
  // The entry count recorded in the root, 0 for an empty table.
  uint64_t len() const { return root_ ? root_->length : 0; }
  // Height, page counts and byte figures; all zero for an empty table.
  std::expected<BtreeStats, StorageError> stats() const {
    if (multimap_) return multimap_btree_stats(*pages_, root_, fixed_key_, fixed_value_);
    return btree_stats(*pages_, root_, fixed_key_, fixed_value_);
  }

 private:
  std::string name_;
  std::optional<BtreeHeader> root_;
  OptWidth fixed_key_;
  OptWidth fixed_value_;
  bool multimap_;
  std::shared_ptr<PageReader> pages_;
  std::shared_ptr<ReadGuard> guard_;
};

}  // namespace velk
