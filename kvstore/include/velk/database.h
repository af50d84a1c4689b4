// The store's narrow public face for its users (the catalogue): open or
// create a database file, begin write and read transactions, commit or
// abort, and typed tables with get, insert, remove, ranges and lengths.
//
// Internals stay out of this header: every table handle is an untyped
// byte-level handle (`RawTable`) over a private implementation, and the
// typed `Table<K, V>` / `ReadOnlyTable<K, V>` are thin templates that encode
// and decode with `Codec<T>` (velk/types.h). Only the key and value type
// pairs listed by `TableSchemaOf` can be opened; any other pair fails to
// compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velk/error.h"
#include "velk/types.h"

namespace velk::api {

using velk::Bytes;

// The key and value type pairs this face can open.
enum class TableSchema : uint8_t {
  U8ToSourceRow,  // u8 → (text, text, u64, u64, bool, u64, u64, u64)
  U8ToU64,        // u8 → u64
  U64ToBytes,     // u64 → byte string
  TextToStamp,    // text → (u64, i64, u32)
  TextToText,     // text → text
};

// The stored value types of those pairs. Text is stored under the type
// `std::string_view`, byte strings under `Bytes`.
using SourceRowValue = std::tuple<std::string_view, std::string_view, uint64_t, uint64_t, bool,
                                  uint64_t, uint64_t, uint64_t>;
using StampValue = std::tuple<uint64_t, int64_t, uint32_t>;

template <typename K, typename V>
struct TableSchemaOf;
template <>
struct TableSchemaOf<uint8_t, SourceRowValue> {
  static constexpr TableSchema value = TableSchema::U8ToSourceRow;
};
template <>
struct TableSchemaOf<uint8_t, uint64_t> {
  static constexpr TableSchema value = TableSchema::U8ToU64;
};
template <>
struct TableSchemaOf<uint64_t, Bytes> {
  static constexpr TableSchema value = TableSchema::U64ToBytes;
};
template <>
struct TableSchemaOf<std::string_view, StampValue> {
  static constexpr TableSchema value = TableSchema::TextToStamp;
};
template <>
struct TableSchemaOf<std::string_view, std::string_view> {
  static constexpr TableSchema value = TableSchema::TextToText;
};

// The owning form of a stored type: text becomes std::string, byte strings
// std::vector<uint8_t>, tuples element by element; integers stay.
template <typename T>
struct Owned {
  using type = T;
  static T from(const T& v) { return v; }
};
template <>
struct Owned<std::string_view> {
  using type = std::string;
  static std::string from(std::string_view v) { return std::string(v); }
};
template <>
struct Owned<Bytes> {
  using type = std::vector<uint8_t>;
  static std::vector<uint8_t> from(Bytes v) { return {v.begin(), v.end()}; }
};
template <typename... Ts>
struct Owned<std::tuple<Ts...>> {
  using type = std::tuple<typename Owned<Ts>::type...>;
  static type from(const std::tuple<Ts...>& v) {
    return std::apply([](const auto&... e) { return type{Owned<Ts>::from(e)...}; }, v);
  }
};
template <typename T>
using OwnedT = typename Owned<T>::type;

// Open settings. A plain value.
struct OpenOptions {
  // The page cache; the catalogue uses 8 MiB.
  size_t cache_size = size_t(8) << 20;
  // Called while an open repairs the file, with the progress in [0, 1);
  // answering false aborts the repair (the open then fails with
  // RepairAborted). Empty: never abort.
  std::function<bool(double progress)> on_repair;
  // A file whose creation was interrupted before its header became valid
  // (its magic number never written: the leading bytes are all zero) is
  // emptied and created anew instead of being refused.
  bool replace_unfinished = false;
};

// The rows of one table in key order, as byte strings. Holds what it needs
// of its transaction's snapshot; a range of a write table must not outlive
// the table nor see changes made while it is used.
class RawRange {
 public:
  class Impl;
  explicit RawRange(std::unique_ptr<Impl> impl);
  RawRange(RawRange&&) noexcept;
  RawRange& operator=(RawRange&&) noexcept;
  RawRange(const RawRange&) = delete;
  RawRange& operator=(const RawRange&) = delete;
  ~RawRange();

  // Copies the next row into `key` and `value` (reusing their storage) and
  // answers true; false after the last row. After a failure every later
  // call fails.
  std::expected<bool, StorageError> next(std::vector<uint8_t>& key, std::vector<uint8_t>& value);

  // One row as views into the page that holds it.
  struct RowView {
    Bytes key;
    Bytes value;
  };
  // The next row without a copy, none after the last row: the views stay
  // valid until the next call of `next` or `next_view` or the end of the
  // range. The same rows and failures as `next`.
  std::expected<std::optional<RowView>, StorageError> next_view();

  // One row as views into the page that holds it, with a share of that
  // page: the views stay valid while `page` lives, after later calls and the
  // end of the range too. For rows handed on to other threads without a
  // copy. A range is read with this call alone or without it.
  struct HeldRow {
    Bytes key;
    Bytes value;
    std::shared_ptr<const void> page;
  };
  std::expected<std::optional<HeldRow>, StorageError> next_held();

 private:
  std::unique_ptr<Impl> impl_;
};

// One open table as encoded keys and values. A handle of a write
// transaction must be gone before that transaction commits; a handle of a
// read transaction keeps its snapshot alive, also after the transaction.
class RawTable {
 public:
  class Impl;
  explicit RawTable(std::unique_ptr<Impl> impl);
  RawTable(RawTable&&) noexcept;
  RawTable& operator=(RawTable&&) noexcept;
  RawTable(const RawTable&) = delete;
  RawTable& operator=(const RawTable&) = delete;
  ~RawTable();

  const std::string& name() const;
  // The number of rows.
  uint64_t len() const;
  // Copies the value of `key` into `value`; false when the key is absent.
  std::expected<bool, StorageError> get(Bytes key, std::vector<uint8_t>& value) const;
  // The value of `key` as a view into the page that holds it, with a share
  // of that page, as RawRange::next_held hands rows out; none when the key
  // is absent. A table of a read transaction answers from several threads
  // at once without a copy; a write table's value is copied.
  struct HeldValue {
    Bytes value;
    std::shared_ptr<const void> page;
  };
  std::expected<std::optional<HeldValue>, StorageError> get_held(Bytes key) const;
  // Stores the pair; answers whether the key was there before. Requires a
  // write table and bytes in the table's encodings (others answer
  // Corrupted). Too long a value answers ValueTooLarge and changes nothing.
  std::expected<bool, StorageError> insert(Bytes key, Bytes value);
  // Removes `key`; answers its value bytes, none when it was absent.
  // Requires a write table.
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> remove(Bytes key);
  // Every row in key order.
  RawRange range() const;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {
template <typename T>
std::vector<uint8_t> encode_value(const T& v) {
  std::vector<uint8_t> out;
  Codec<T>::encode(v, out);
  return out;
}
template <typename T>
std::expected<OwnedT<T>, StorageError> decode_owned(Bytes b) {
  auto decoded = Codec<T>::from_bytes(b);
  if (!decoded) return std::unexpected(decoded.error());
  return Owned<T>::from(*decoded);
}
}  // namespace detail

// A typed view of the rows of a table, in key order.
template <typename K, typename V>
class TypedRange {
 public:
  explicit TypedRange(RawRange raw) : raw_(std::move(raw)) {}
  // The next row, none after the last; stored bytes that do not decode
  // answer Corrupted.
  std::expected<std::optional<std::pair<OwnedT<K>, OwnedT<V>>>, StorageError> next() {
    auto step = raw_.next(key_, value_);
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::nullopt;
    auto k = detail::decode_owned<K>(key_);
    if (!k) return std::unexpected(k.error());
    auto v = detail::decode_owned<V>(value_);
    if (!v) return std::unexpected(v.error());
    return std::optional(std::pair(std::move(*k), std::move(*v)));
  }

 private:
  RawRange raw_;
  std::vector<uint8_t> key_, value_;  // reused buffers of the current row
};

// A read-only typed table of a read transaction.
template <typename K, typename V>
class ReadOnlyTable {
 public:
  explicit ReadOnlyTable(RawTable raw) : raw_(std::move(raw)) {}

  const std::string& name() const { return raw_.name(); }
  uint64_t len() const { return raw_.len(); }
  // The value of `key`, none when absent.
  std::expected<std::optional<OwnedT<V>>, StorageError> get(const K& key) const {
    std::vector<uint8_t> value;
    auto found = raw_.get(Bytes(detail::encode_value(key)), value);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    auto v = detail::decode_owned<V>(value);
    if (!v) return std::unexpected(v.error());
    return std::optional(std::move(*v));
  }
  TypedRange<K, V> range() const { return TypedRange<K, V>(raw_.range()); }
  // The byte-level handle, for callers that keep the stored bytes as they are.
  const RawTable& raw() const { return raw_; }

 protected:
  RawTable raw_;
};

// A writable typed table of a write transaction. Must be gone before the
// transaction commits.
template <typename K, typename V>
class Table : public ReadOnlyTable<K, V> {
 public:
  explicit Table(RawTable raw) : ReadOnlyTable<K, V>(std::move(raw)) {}

  // Stores the pair; answers whether the key was present before.
  std::expected<bool, StorageError> insert(const K& key, const V& value) {
    return this->raw_.insert(encoded(key, key_buffer_), encoded(value, value_buffer_));
  }
  // Removes `key`; answers its value, none when it was absent.
  std::expected<std::optional<OwnedT<V>>, StorageError> remove(const K& key) {
    auto removed = this->raw_.remove(encoded(key, key_buffer_));
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) return std::nullopt;
    auto v = detail::decode_owned<V>(**removed);
    if (!v) return std::unexpected(v.error());
    return std::optional(std::move(*v));
  }
  // The byte-level handle, for callers that write stored bytes as they are.
  RawTable& raw() { return this->raw_; }
  using ReadOnlyTable<K, V>::raw;

 private:
  // The stored bytes of `v`: byte strings and text are their own encoding;
  // anything else is encoded into `buffer`, which is reused from call to
  // call (a write table is used by one thread at a time).
  template <typename T>
  static Bytes encoded(const T& v, std::vector<uint8_t>& buffer) {
    if constexpr (std::is_same_v<T, Bytes>) {
      return v;
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      return Bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    } else {
      buffer.clear();
      Codec<T>::encode(v, buffer);
      return Bytes(buffer);
    }
  }

  std::vector<uint8_t> key_buffer_, value_buffer_;
};

// The one write transaction of a database. Dropping it without `commit`
// abandons every change made in it.
class WriteTransaction {
 public:
  class Impl;
  explicit WriteTransaction(std::unique_ptr<Impl> impl);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // Opens the table, creating it empty when missing; stored types that
  // differ answer TableTypeMismatch, a table still open here
  // TableAlreadyOpen.
  template <typename K, typename V>
  std::expected<Table<K, V>, TableError> open_table(std::string_view name) {
    auto raw = open_raw(name, TableSchemaOf<K, V>::value);
    if (!raw) return std::unexpected(raw.error());
    return Table<K, V>(std::move(*raw));
  }
  // Deletes a table; answers whether it existed. Requires it not open.
  std::expected<bool, TableError> delete_table(std::string_view name);
  // The names of all tables, ascending bytewise.
  std::expected<std::vector<std::string>, StorageError> list_tables() const;
  // Makes the changes durable before it returns. Requires every table
  // handle of this transaction to be gone (else TransactionPoisoned and
  // nothing is written).
  std::expected<void, CommitError> commit();
  // Whether `commit` writes to the file (true, the default) or only makes
  // the changes the committed state of this process, to reach the file with
  // the next durable commit or the close of the database. After a crash the
  // file holds the last durable commit. A file shared with other processes
  // answers SharedNonDurableCommit and stays durable.
  std::expected<void, SetDurabilityError> set_durable(bool durable);
  // Throws the changes away.
  std::expected<void, StorageError> abort();

 private:
  std::expected<RawTable, TableError> open_raw(std::string_view name, TableSchema schema);
  std::unique_ptr<Impl> impl_;
};

// A consistent view of the last committed state.
class ReadTransaction {
 public:
  class Impl;
  explicit ReadTransaction(std::unique_ptr<Impl> impl);
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction();

  // The table of this snapshot; TableDoesNotExist when it was never
  // created, TableTypeMismatch when its stored types differ. The handle
  // keeps the snapshot alive after the transaction is gone.
  template <typename K, typename V>
  std::expected<ReadOnlyTable<K, V>, TableError> open_table(std::string_view name) const {
    auto raw = open_raw(name, TableSchemaOf<K, V>::value);
    if (!raw) return std::unexpected(raw.error());
    return ReadOnlyTable<K, V>(std::move(*raw));
  }
  // The names of all tables, ascending bytewise.
  std::expected<std::vector<std::string>, StorageError> list_tables() const;

 private:
  std::expected<RawTable, TableError> open_raw(std::string_view name, TableSchema schema) const;
  std::unique_ptr<Impl> impl_;
};

// One open database file. Owns the file; transactions keep what they need
// of it alive on their own.
class Database {
 public:
  class Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes cleanly; errors are discarded.
  ~Database();

  // Opens the database file at `path`, creating an empty database when the
  // file does not exist or is empty. A file that is no valid database or
  // cannot be opened answers the store's error.
  static std::expected<std::unique_ptr<Database>, DatabaseError> open(const std::string& path,
                                                                      const OpenOptions& options);

  // Begins the write transaction; waits while another one is live.
  std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write();
  // Begins a read transaction on the last committed state.
  std::expected<std::unique_ptr<ReadTransaction>, TransactionError> begin_read();
  // Whether the open had to repair the file.
  bool repaired() const;
  // Drops the pages the read cache holds (read from the file again when
  // needed) and gives the memory of page buffers nobody holds back to the
  // system, this database's and any other's: for a database whose reading is
  // done for a while, as a catalogue's once its blocks are loaded.
  void release_cache();
  // Drops the pages the read cache holds, as release_cache, but leaves the
  // memory of their buffers with the process's page arena for other reads:
  // for a reading that others run beside, the last of which releases it.
  void drop_cache();
  // Gives the memory of page buffers nobody holds back to the system, every
  // database's: what release_cache does beside dropping one cache's pages.
  static void release_free_buffers();
  // The bytes of page buffers nobody holds whose memory is still the
  // process's: what release_free_buffers would give back now.
  static size_t free_buffer_bytes();
  // Moves pages toward the start of the file and shrinks it, commit by
  // commit, until nothing moves; answers whether a page moved. Requires no
  // live transaction (TransactionActive).
  std::expected<bool, CompactionError> compact();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::api
