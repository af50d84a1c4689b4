// The public face over the database layer: each handle forwards to the
// store's own typed objects, chosen once per table by its schema, so that the
// face's users see byte strings and their own typed templates only.
#include "velk/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "db.h"
#include "table.h"
#include "transactions.h"
#include "tree_store/page_store/header.h"

namespace velk::api {

namespace {

template <typename T>
struct TypeTag {
  using type = T;
};

// Calls `f(TypeTag<K>{}, TypeTag<V>{})` for the types of `schema`.
template <typename F>
decltype(auto) with_schema(TableSchema schema, F&& f) {
  switch (schema) {
    case TableSchema::U8ToSourceRow:
      return f(TypeTag<uint8_t>{}, TypeTag<SourceRowValue>{});
    case TableSchema::U8ToU64:
      return f(TypeTag<uint8_t>{}, TypeTag<uint64_t>{});
    case TableSchema::U64ToBytes:
      return f(TypeTag<uint64_t>{}, TypeTag<Bytes>{});
    case TableSchema::TextToStamp:
      return f(TypeTag<std::string_view>{}, TypeTag<StampValue>{});
    case TableSchema::TextToText:
      return f(TypeTag<std::string_view>{}, TypeTag<std::string_view>{});
  }
  pw::internal_fault("unknown table schema");
}

// Copies `b` into `out`, reusing its storage: in a scan of values of one
// length the resize does nothing and the copy is one memcpy.
void assign(std::vector<uint8_t>& out, Bytes b) {
  out.resize(b.size());
  if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
}

// Empties the file at `path` when it is not empty and its leading bytes, where
// a finished file holds the magic number, are all zero: the state creation
// leaves when it stops before the header's final write. Answers whether it
// emptied the file; any failure to read or truncate answers false, so the
// store's own error stands.
bool empty_unfinished_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<uint8_t, kMagicNumber.size()> head{};
  ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  bool unfinished =
      got > 0 && std::all_of(head.begin(), head.begin() + got, [](uint8_t b) { return b == 0; });
  bool emptied = unfinished && ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  return emptied;
}

}  // namespace

// ---- ranges

class RawRange::Impl {
 public:
  virtual ~Impl() = default;
  // The next row of the table's range, stepping to another leaf when needed;
  // the rows after it in the same leaf go into `pending`.
  virtual std::expected<std::optional<RawRange::RowView>, StorageError> step() = 0;
  // The next row with a share of its page; leaves `pending` empty.
  virtual std::expected<std::optional<RawRange::HeldRow>, StorageError> held_step() = 0;

  // Rows after the last one handed out, pending[at, filled): all in the leaf
  // the range stands on, which it holds until its next step, so their views
  // stay valid. A scan takes most rows from here with one check each.
  std::array<RawRange::RowView, 64> pending;
  size_t at = 0;
  size_t filled = 0;
  // The leaf after the one the pending rows lie in, when read ahead: each
  // row handed out from `pending` asks for two more of its lines, so that
  // the next leaf streams in while this one is read (asked for all at once,
  // its lines would stall the processor instead).
  Bytes ahead;
  // Where the pending rows are lent in place from the file's mapping, its
  // mark: each row is checked again as it is handed out, so that none is
  // once the mapping failed.
  const std::atomic<bool>* lent_mark = nullptr;
};

namespace {

template <typename K, typename V>
class TypedRangeImpl final : public RawRange::Impl {
 public:
  explicit TypedRangeImpl(velk::TableRange<K, V> range) : range_(std::move(range)) {}
  std::expected<std::optional<RawRange::RowView>, StorageError> step() override {
    at = filled = 0;
    lent_mark = nullptr;
    auto step = range_.next_view();
    if (!step) [[unlikely]]
      return std::unexpected(step.error());
    if (!*step) return std::nullopt;
    RawRange::RowView row{(*step)->key_bytes(), (*step)->value_bytes()};
    filled = range_.next_views_in_leaf(std::span<RawRange::RowView>(pending));
    if (filled > 0) lent_mark = range_.lent_mark();
    ahead = range_.next_leaf_bytes();
    return row;
  }
  std::expected<std::optional<RawRange::HeldRow>, StorageError> held_step() override {
    auto step = range_.next();
    if (!step) [[unlikely]]
      return std::unexpected(step.error());
    if (!*step) return std::nullopt;
    auto entry = std::make_shared<const velk::TableEntry<K, V>>(std::move(**step));
    return RawRange::HeldRow{entry->key_bytes(), entry->value_bytes(), entry};
  }

 private:
  velk::TableRange<K, V> range_;
};

}  // namespace

RawRange::RawRange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawRange::RawRange(RawRange&&) noexcept = default;
RawRange& RawRange::operator=(RawRange&&) noexcept = default;
RawRange::~RawRange() = default;

std::expected<bool, StorageError> RawRange::next(std::vector<uint8_t>& key,
                                                 std::vector<uint8_t>& value) {
  auto row = next_view();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  assign(key, (*row)->key);
  assign(value, (*row)->value);
  return true;
}

std::expected<std::optional<RawRange::RowView>, StorageError> RawRange::next_view() {
  Impl& impl = *impl_;
  if (impl.at < impl.filled) [[likely]] {
    if (const size_t line = impl.at * 128; line < impl.ahead.size()) {
      prefetch_line(impl.ahead.data() + line);
      prefetch_line(impl.ahead.data() + line + 64);
    }
    const RowView& row = impl.pending[impl.at];
    if (impl.lent_mark == nullptr || velk::lent_row_sound(row.key, row.value, *impl.lent_mark))
        [[likely]] {
      ++impl.at;
      return row;
    }
    // The mapping failed: the range's next step answers its error.
  }
  return impl.step();
}

std::expected<std::optional<RawRange::HeldRow>, StorageError> RawRange::next_held() {
  Impl& impl = *impl_;
  if (impl.at < impl.filled) pw::internal_fault("a range read by views and by held rows at once");
  return impl.held_step();
}

// ---- tables

class RawTable::Impl {
 public:
  virtual ~Impl() = default;
  virtual const std::string& name() const = 0;
  virtual uint64_t len() const = 0;
  virtual std::expected<bool, StorageError> get(Bytes key, std::vector<uint8_t>& value) const = 0;
  virtual std::expected<std::optional<RawTable::HeldValue>, StorageError> get_held(
      Bytes key) const = 0;
  virtual std::expected<bool, StorageError> insert(Bytes key, Bytes value) = 0;
  virtual std::expected<std::optional<std::vector<uint8_t>>, StorageError> remove(Bytes key) = 0;
  virtual RawRange range() const = 0;
};

namespace {

// What a write table and a read table share: the name, the length, look-ups
// and ranges over the store's typed table `T`.
template <typename K, typename V, typename T>
class TableImplBase : public RawTable::Impl {
 public:
  explicit TableImplBase(T table) : table_(std::move(table)) {}
  const std::string& name() const override { return table_.name(); }
  uint64_t len() const override { return table_.len(); }
  std::expected<bool, StorageError> get(Bytes key, std::vector<uint8_t>& value) const override {
    auto k = Codec<K>::from_bytes(key);
    if (!k) return std::unexpected(k.error());
    return table_.get_into(*k, value);
  }
  // A copy, shared: the default, for tables whose pages may change.
  std::expected<std::optional<RawTable::HeldValue>, StorageError> get_held(
      Bytes key) const override {
    auto copy = std::make_shared<std::vector<uint8_t>>();
    auto found = get(key, *copy);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return RawTable::HeldValue{Bytes(*copy), copy};
  }
  RawRange range() const override {
    return RawRange(std::make_unique<TypedRangeImpl<K, V>>(table_.range()));
  }

 protected:
  T table_;
};

template <typename K, typename V>
class WriteTableImpl final : public TableImplBase<K, V, velk::Table<K, V>> {
 public:
  using TableImplBase<K, V, velk::Table<K, V>>::TableImplBase;
  std::expected<bool, StorageError> insert(Bytes key, Bytes value) override {
    auto k = Codec<K>::from_bytes(key);
    if (!k) return std::unexpected(k.error());
    auto v = Codec<V>::from_bytes(value);
    if (!v) return std::unexpected(v.error());
    return this->table_.insert(*k, *v);
  }
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> remove(Bytes key) override {
    auto k = Codec<K>::from_bytes(key);
    if (!k) return std::unexpected(k.error());
    return this->table_.remove(*k);
  }
};

template <typename K, typename V>
class ReadTableImpl final : public TableImplBase<K, V, velk::ReadOnlyTable<K, V>> {
 public:
  using TableImplBase<K, V, velk::ReadOnlyTable<K, V>>::TableImplBase;
  // The snapshot's pages never change: the value stays in its leaf.
  std::expected<std::optional<RawTable::HeldValue>, StorageError> get_held(
      Bytes key) const override {
    auto k = Codec<K>::from_bytes(key);
    if (!k) return std::unexpected(k.error());
    auto found = this->table_.find(*k);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    auto leaf = std::make_shared<const PageImpl>(std::move((*found)->page));
    const auto range = (*found)->range;
    return RawTable::HeldValue{leaf->memory().subspan(range.first, range.second - range.first),
                               leaf};
  }
  std::expected<bool, StorageError> insert(Bytes, Bytes) override {
    pw::internal_fault("insert into a table of a read transaction");
  }
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> remove(Bytes) override {
    pw::internal_fault("remove from a table of a read transaction");
  }
};

}  // namespace

RawTable::RawTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawTable::RawTable(RawTable&&) noexcept = default;
RawTable& RawTable::operator=(RawTable&&) noexcept = default;
RawTable::~RawTable() = default;

const std::string& RawTable::name() const { return impl_->name(); }
uint64_t RawTable::len() const { return impl_->len(); }
std::expected<bool, StorageError> RawTable::get(Bytes key, std::vector<uint8_t>& value) const {
  return impl_->get(key, value);
}
std::expected<bool, StorageError> RawTable::insert(Bytes key, Bytes value) {
  return impl_->insert(key, value);
}
std::expected<std::optional<std::vector<uint8_t>>, StorageError> RawTable::remove(Bytes key) {
  return impl_->remove(key);
}
std::expected<std::optional<RawTable::HeldValue>, StorageError> RawTable::get_held(
    Bytes key) const {
  return impl_->get_held(key);
}
RawRange RawTable::range() const { return impl_->range(); }

// ---- transactions

class WriteTransaction::Impl {
 public:
  std::unique_ptr<velk::WriteTransaction> txn;
};

WriteTransaction::WriteTransaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WriteTransaction::~WriteTransaction() = default;

std::expected<RawTable, TableError> WriteTransaction::open_raw(std::string_view name,
                                                               TableSchema schema) {
  return with_schema(
      schema,
      [&]<typename K, typename V>(TypeTag<K>, TypeTag<V>) -> std::expected<RawTable, TableError> {
        auto table = impl_->txn->open_table(TableDefinition<K, V>{name});
        if (!table) return std::unexpected(table.error());
        return RawTable(std::make_unique<WriteTableImpl<K, V>>(std::move(*table)));
      });
}

std::expected<bool, TableError> WriteTransaction::delete_table(std::string_view name) {
  return impl_->txn->delete_table(name);
}
std::expected<std::vector<std::string>, StorageError> WriteTransaction::list_tables() const {
  return impl_->txn->list_tables();
}
std::expected<void, CommitError> WriteTransaction::commit() { return impl_->txn->commit(); }
std::expected<void, SetDurabilityError> WriteTransaction::set_durable(bool durable) {
  return impl_->txn->set_durability(durable ? Durability::Immediate : Durability::NonDurable);
}
std::expected<void, StorageError> WriteTransaction::abort() { return impl_->txn->abort(); }

class ReadTransaction::Impl {
 public:
  std::unique_ptr<velk::ReadTransaction> txn;
};

ReadTransaction::ReadTransaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadTransaction::~ReadTransaction() = default;

std::expected<RawTable, TableError> ReadTransaction::open_raw(std::string_view name,
                                                              TableSchema schema) const {
  return with_schema(
      schema,
      [&]<typename K, typename V>(TypeTag<K>, TypeTag<V>) -> std::expected<RawTable, TableError> {
        auto table = impl_->txn->open_table(TableDefinition<K, V>{name});
        if (!table) return std::unexpected(table.error());
        return RawTable(std::make_unique<ReadTableImpl<K, V>>(std::move(*table)));
      });
}

std::expected<std::vector<std::string>, StorageError> ReadTransaction::list_tables() const {
  return impl_->txn->list_tables();
}

// ---- the database

class Database::Impl {
 public:
  std::unique_ptr<velk::Database> db;
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

std::expected<std::unique_ptr<Database>, DatabaseError> Database::open(const std::string& path,
                                                                       const OpenOptions& options) {
  Builder builder;
  builder.set_cache_size(options.cache_size);
  if (options.on_repair) {
    builder.set_repair_callback([callback = options.on_repair](RepairSession& session) {
      if (!callback(session.progress)) session.aborted = true;
    });
  }
  auto db = builder.create(path);
  if (!db && options.replace_unfinished && db.error().kind() == DatabaseError::Kind::Storage &&
      empty_unfinished_file(path))
    db = builder.create(path);
  if (!db) return std::unexpected(db.error());
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  return std::make_unique<Database>(std::move(impl));
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  auto txn = impl_->db->begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto impl = std::make_unique<WriteTransaction::Impl>();
  impl->txn = std::move(*txn);
  return std::make_unique<WriteTransaction>(std::move(impl));
}

std::expected<std::unique_ptr<ReadTransaction>, TransactionError> Database::begin_read() {
  auto txn = impl_->db->begin_read();
  if (!txn) return std::unexpected(txn.error());
  auto impl = std::make_unique<ReadTransaction::Impl>();
  impl->txn = std::move(*txn);
  return std::make_unique<ReadTransaction>(std::move(impl));
}

bool Database::repaired() const { return impl_->db->repaired(); }

void Database::release_cache() {
  impl_->db->memory()->clear_read_cache();
  return_free_page_buffers();
}

void Database::drop_cache() { impl_->db->memory()->clear_read_cache(); }

void Database::release_free_buffers() { return_free_page_buffers(); }

size_t Database::free_buffer_bytes() { return free_page_buffer_bytes(); }

std::expected<bool, CompactionError> Database::compact() { return impl_->db->compact(); }

}  // namespace velk::api
