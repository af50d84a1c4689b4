// The database end to end against LMDB and SQLite (WAL, synchronous=FULL)
// in the same run: 1M u64 keys with 100-byte values loaded in one
// transaction, random point reads, a full scan in key order, and a durable
// commit of 10 puts. Each engine works on its own file in a fresh temporary
// folder. After the runs the ratios velk / peer are printed.
//
// velk's file goes through a backend that records the writes and flushes of
// the last run of durable commits. A last run replays that file I/O alone
// (the same offsets and lengths, each commit's writes followed by its
// fdatasync) over a file of the same length written in full, with none of
// the store's work around it: the row "commit I/O alone" shows what the
// commits' own disk traffic costs on this machine beside the peers' whole
// commits. The row "commit I/O, one extent" is the floor of any commit of
// this format: the header and a four-page path written as one piece.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db.h"
#include "tree_store/page_store/file_backend.h"

namespace {

using namespace velk;

constexpr uint64_t kKeys = 1'000'000;
constexpr size_t kValueSize = 100;
constexpr TableDefinition<uint64_t, Bytes> kTable{"bench"};

// Seconds per operation of each (engine, workload), filled by the runs.
std::map<std::string, std::map<std::string, double>>& timings() {
  static std::map<std::string, std::map<std::string, double>> t;
  return t;
}

std::vector<uint8_t> value_of(uint64_t key) {
  std::vector<uint8_t> v(kValueSize);
  for (size_t i = 0; i < kValueSize; ++i) v[i] = static_cast<uint8_t>(key * 7 + i);
  return v;
}

std::filesystem::path folder() {
  static std::filesystem::path dir = [] {
    char name[] = "/tmp/velk-db-bench-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    return std::filesystem::path(name);
  }();
  return dir;
}

// Shuffled keys for the random reads.
const std::vector<uint64_t>& random_keys() {
  static std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> k(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) k[i] = i;
    std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
    return k;
  }();
  return keys;
}

// How `timed` sums up its iterations.
enum class Summary { Mean, Best };

// Runs `body` once per iteration and records seconds per `ops`: the mean, or
// for reads the fastest pass (on a shared machine the slower passes measure
// the other load as much as the engine; every engine is judged alike).
template <typename Body>
void timed(benchmark::State& state, const char* engine, const char* workload, uint64_t ops,
           Body body, Summary summary = Summary::Mean) {
  double total = 0, best = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    body();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += took;
    best = runs == 0 ? took : std::min(best, took);
    ++runs;
  }
  state.SetItemsProcessed(static_cast<int64_t>(runs * ops));
  double seconds = summary == Summary::Best ? best : total / static_cast<double>(runs);
  timings()[workload][engine] = seconds / static_cast<double>(ops);
}

// ---- velk

// One write (offset, length) or, with length 0, one flush to disk.
struct IoStep {
  uint64_t offset = 0;
  uint64_t len = 0;
};

// The file backend, noting every write and flush while `recording` is set.
class RecordingBackend final : public StorageBackend {
 public:
  explicit RecordingBackend(std::unique_ptr<FileBackend> file) : file_(std::move(file)) {}

  bool recording = false;
  std::vector<IoStep> steps;

  std::string debug_string() const override { return file_->debug_string(); }
  std::expected<uint64_t, IoError> len() override { return file_->len(); }
  std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override {
    return file_->read(offset, out);
  }
  std::expected<void, IoError> set_len(uint64_t len) override { return file_->set_len(len); }
  std::expected<void, IoError> sync_data() override {
    if (recording) steps.push_back({0, 0});
    return file_->sync_data();
  }
  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    if (recording) steps.push_back({offset, data.size()});
    return file_->write(offset, data);
  }
  std::expected<void, IoError> write_vectored(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
    if (recording) {
      uint64_t len = 0;
      for (const auto& part : parts) len += part.size();
      steps.push_back({offset, len});
    }
    return file_->write_vectored(offset, parts);
  }
  std::expected<void, IoError> close() override { return file_->close(); }
  std::expected<bool, BackendError> try_lock_range(const LockRange& r) override {
    return file_->try_lock_range(r);
  }
  std::expected<bool, BackendError> try_lock_shared_range(const LockRange& r) override {
    return file_->try_lock_shared_range(r);
  }
  std::expected<void, BackendError> lock_range(const LockRange& r) override {
    return file_->lock_range(r);
  }
  std::expected<void, BackendError> lock_shared_range(const LockRange& r) override {
    return file_->lock_shared_range(r);
  }
  std::expected<void, BackendError> unlock_range(const LockRange& r) override {
    return file_->unlock_range(r);
  }
  std::expected<bool, BackendError> query_lock_range(const LockRange& r) override {
    return file_->query_lock_range(r);
  }

 private:
  std::unique_ptr<FileBackend> file_;
};

RecordingBackend* velk_recorder = nullptr;

Database& velk_db() {
  static std::unique_ptr<Database> db = [] {
    const std::string path = folder() / "bench.velk";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    auto backend = std::make_unique<RecordingBackend>(FileBackend::from_file(fd));
    velk_recorder = backend.get();
    auto opened =
        Builder().set_cache_size(size_t(256) << 20).create_with_backend(std::move(backend));
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return *db;
}

void velk_load() {
  auto txn = velk_db().begin_write();
  {
    auto table = (*txn)->open_table(kTable);
    for (uint64_t k = 0; k < kKeys; ++k) {
      auto v = value_of(k);
      if (!table->insert(k, Bytes(v))) std::abort();
    }
  }
  if (!(*txn)->commit()) std::abort();
}

void BM_VelkBulkLoad(benchmark::State& state) {
  timed(state, "velk", "bulk load", kKeys, velk_load);
}

void BM_VelkRandomGet(benchmark::State& state) {
  auto txn = velk_db().begin_read();
  auto table = (*txn)->open_table(kTable);
  size_t next = 0;
  timed(
      state, "velk", "random get", 100'000,
      [&] {
        for (int i = 0; i < 100'000; ++i) {
          auto got = table->get_bytes(random_keys()[next++ % kKeys]);
          benchmark::DoNotOptimize(got);
        }
      },
      Summary::Best);
}

void BM_VelkScan(benchmark::State& state) {
  auto txn = velk_db().begin_read();
  auto table = (*txn)->open_table(kTable);
  timed(
      state, "velk", "full scan", kKeys,
      [&] {
        auto range = table->range();
        uint64_t sum = 0;
        for (;;) {
          // A view valid until the next step, as the peer's cursor gives.
          auto e = range.next_view();
          if (!e || !*e) break;
          sum += (*e)->value_bytes()[0];
        }
        benchmark::DoNotOptimize(sum);
      },
      Summary::Best);
}

void BM_VelkCommit10(benchmark::State& state) {
  uint64_t k = kKeys;
  velk_db();
  // Each run replaces the record, so it ends up holding the run reported.
  velk_recorder->steps.clear();
  velk_recorder->recording = true;
  timed(state, "velk", "durable commit of 10 puts", 1, [&] {
    auto txn = velk_db().begin_write();
    {
      auto table = (*txn)->open_table(kTable);
      for (int i = 0; i < 10; ++i) {
        auto v = value_of(k);
        table->insert(k++, Bytes(v));
      }
    }
    if (!(*txn)->commit()) std::abort();
  });
  velk_recorder->recording = false;
}

// A file of `len` bytes written in full and synced, for replaying commit
// I/O without a write landing in a hole that the file system must allocate
// first. Closed and removed when dropped.
class ReplayFile {
 public:
  explicit ReplayFile(uint64_t len) : path_(folder() / "replay.bin") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) std::abort();
    for (uint64_t at = 0; at < len; at += bytes_.size()) {
      const size_t n = size_t(std::min<uint64_t>(bytes_.size(), len - at));
      if (::pwrite(fd_, bytes_.data(), n, off_t(at)) != ssize_t(n)) std::abort();
    }
    if (::fsync(fd_) != 0) std::abort();
  }
  ReplayFile(const ReplayFile&) = delete;
  ReplayFile& operator=(const ReplayFile&) = delete;
  ~ReplayFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }

  void write(const IoStep& s) {
    for (uint64_t done = 0; done < s.len;) {
      const size_t n = size_t(std::min<uint64_t>(bytes_.size(), s.len - done));
      if (::pwrite(fd_, bytes_.data(), n, off_t(s.offset + done)) != ssize_t(n)) std::abort();
      done += n;
    }
  }
  void sync() {
    if (::fdatasync(fd_) != 0) std::abort();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(size_t(1) << 20, 0x5a);
};

// How many commits the last run of BM_VelkCommit10 recorded, and the end of
// the furthest write; none, and the benchmark marked skipped, when that run
// was left out (a filter).
std::optional<std::pair<uint64_t, uint64_t>> recorded_commits(benchmark::State& state) {
  uint64_t commits = 0, end = 0;
  if (velk_recorder != nullptr) {
    for (const IoStep& s : velk_recorder->steps) {
      if (s.len == 0) ++commits;
      end = std::max(end, s.offset + s.len);
    }
  }
  if (commits == 0) {
    state.SkipWithError("needs BM_VelkCommit10 in the same run");
    return std::nullopt;
  }
  return std::pair{commits, end};
}

// The recorded I/O of the last run of BM_VelkCommit10 again, alone.
void BM_VelkCommitIoAlone(benchmark::State& state) {
  const auto recorded = recorded_commits(state);
  if (!recorded) return;
  const auto [commits, end] = *recorded;
  const std::vector<IoStep> steps = velk_recorder->steps;
  ReplayFile file(end);
  timed(state, "velk", "commit I/O alone", commits, [&] {
    for (const IoStep& s : steps) {
      if (s.len == 0)
        file.sync();
      else
        file.write(s);
    }
  });
  state.counters["commits"] = double(commits);
}

// The least a commit of this file format can write, as many times: the
// header page and the four pages of the changed path (leaf, two branch
// levels, table directory) in one extent right behind it, then a flush. The
// store never gets all of them adjacent to the header (the pages a commit
// replaces stay in use until the next one), so this is a floor, not a goal.
void BM_CommitIoOneExtent(benchmark::State& state) {
  const auto recorded = recorded_commits(state);
  if (!recorded) return;
  const auto [commits, end] = *recorded;
  ReplayFile file(end);
  timed(state, "velk", "commit I/O, one extent", commits, [&] {
    for (uint64_t i = 0; i < commits; ++i) {
      file.write({0, 5 * 4096});
      file.sync();
    }
  });
}

// ---- LMDB

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb() {
    std::filesystem::create_directory(folder() / "lmdb");
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(4) << 30);
    if (mdb_env_open(env, (folder() / "lmdb").c_str(), 0, 0644) != 0) std::abort();
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi);
    mdb_txn_commit(txn);
  }
  void put(MDB_txn* txn, uint64_t k) {
    auto v = value_of(k);
    MDB_val key{sizeof k, &k}, val{v.size(), v.data()};
    if (mdb_put(txn, dbi, &key, &val, 0) != 0) std::abort();
  }
};

Lmdb& lmdb() {
  static Lmdb db;
  return db;
}

void BM_LmdbBulkLoad(benchmark::State& state) {
  timed(state, "LMDB", "bulk load", kKeys, [] {
    MDB_txn* txn;
    mdb_txn_begin(lmdb().env, nullptr, 0, &txn);
    for (uint64_t k = 0; k < kKeys; ++k) lmdb().put(txn, k);
    mdb_txn_commit(txn);
  });
}

void BM_LmdbRandomGet(benchmark::State& state) {
  MDB_txn* txn;
  mdb_txn_begin(lmdb().env, nullptr, MDB_RDONLY, &txn);
  size_t next = 0;
  timed(
      state, "LMDB", "random get", 100'000,
      [&] {
        for (int i = 0; i < 100'000; ++i) {
          uint64_t k = random_keys()[next++ % kKeys];
          MDB_val key{sizeof k, &k}, val;
          // A copy of the value, as velk's get_bytes makes one.
          if (mdb_get(txn, lmdb().dbi, &key, &val) == 0) {
            std::vector<uint8_t> copy(static_cast<uint8_t*>(val.mv_data),
                                      static_cast<uint8_t*>(val.mv_data) + val.mv_size);
            benchmark::DoNotOptimize(copy);
          }
        }
      },
      Summary::Best);
  mdb_txn_abort(txn);
}

void BM_LmdbScan(benchmark::State& state) {
  MDB_txn* txn;
  mdb_txn_begin(lmdb().env, nullptr, MDB_RDONLY, &txn);
  timed(
      state, "LMDB", "full scan", kKeys,
      [&] {
        MDB_cursor* cursor;
        mdb_cursor_open(txn, lmdb().dbi, &cursor);
        MDB_val key, val;
        uint64_t sum = 0;
        while (mdb_cursor_get(cursor, &key, &val, MDB_NEXT) == 0)
          sum += static_cast<uint8_t*>(val.mv_data)[0];
        mdb_cursor_close(cursor);
        benchmark::DoNotOptimize(sum);
      },
      Summary::Best);
  mdb_txn_abort(txn);
}

void BM_LmdbCommit10(benchmark::State& state) {
  uint64_t k = kKeys;
  timed(state, "LMDB", "durable commit of 10 puts", 1, [&] {
    MDB_txn* txn;
    mdb_txn_begin(lmdb().env, nullptr, 0, &txn);
    for (int i = 0; i < 10; ++i) lmdb().put(txn, k++);
    mdb_txn_commit(txn);
  });
}

// ---- SQLite

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() {
    if (sqlite3_open((folder() / "bench.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  void put(sqlite3_stmt* insert, uint64_t k) {
    auto v = value_of(k);
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(k));
    sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
};

Sqlite& sqlite() {
  static Sqlite db;
  return db;
}

void BM_SqliteBulkLoad(benchmark::State& state) {
  timed(state, "SQLite", "bulk load", kKeys, [] {
    sqlite3_stmt* insert = sqlite().prepare("INSERT OR REPLACE INTO t VALUES (?, ?)");
    sqlite().exec("BEGIN");
    for (uint64_t k = 0; k < kKeys; ++k) sqlite().put(insert, k);
    sqlite().exec("COMMIT");
    sqlite3_finalize(insert);
  });
}

void BM_SqliteRandomGet(benchmark::State& state) {
  sqlite3_stmt* get = sqlite().prepare("SELECT v FROM t WHERE k = ?");
  size_t next = 0;
  timed(
      state, "SQLite", "random get", 100'000,
      [&] {
        for (int i = 0; i < 100'000; ++i) {
          sqlite3_bind_int64(get, 1, static_cast<int64_t>(random_keys()[next++ % kKeys]));
          if (sqlite3_step(get) == SQLITE_ROW) {
            auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(get, 0));
            std::vector<uint8_t> copy(p, p + sqlite3_column_bytes(get, 0));
            benchmark::DoNotOptimize(copy);
          }
          sqlite3_reset(get);
        }
      },
      Summary::Best);
  sqlite3_finalize(get);
}

void BM_SqliteScan(benchmark::State& state) {
  sqlite3_stmt* scan = sqlite().prepare("SELECT v FROM t ORDER BY k");
  timed(
      state, "SQLite", "full scan", kKeys,
      [&] {
        uint64_t sum = 0;
        while (sqlite3_step(scan) == SQLITE_ROW)
          sum += static_cast<const uint8_t*>(sqlite3_column_blob(scan, 0))[0];
        sqlite3_reset(scan);
        benchmark::DoNotOptimize(sum);
      },
      Summary::Best);
  sqlite3_finalize(scan);
}

void BM_SqliteCommit10(benchmark::State& state) {
  sqlite3_stmt* insert = sqlite().prepare("INSERT OR REPLACE INTO t VALUES (?, ?)");
  uint64_t k = kKeys;
  timed(state, "SQLite", "durable commit of 10 puts", 1, [&] {
    sqlite().exec("BEGIN");
    for (int i = 0; i < 10; ++i) sqlite().put(insert, k++);
    sqlite().exec("COMMIT");
  });
  sqlite3_finalize(insert);
}

BENCHMARK(BM_VelkBulkLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbBulkLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteBulkLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
// Reads: five passes each (the first ones also fill the caches).
BENCHMARK(BM_VelkRandomGet)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbRandomGet)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRandomGet)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelkScan)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbScan)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelkCommit10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbCommit10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCommit10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelkCommitIoAlone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitIoOneExtent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  fmt::print("\n{:<28}{:>14}{:>14}{:>14}{:>12}{:>12}\n", "s/op (reads: best pass)", "velk", "LMDB",
             "SQLite", "velk/LMDB", "velk/SQLite");
  for (const auto& [workload, by_engine] : timings()) {
    auto at = [&](const std::map<std::string, double>& m, const char* e) {
      auto it = m.find(e);
      return it == m.end() ? 0.0 : it->second;
    };
    // The I/O alone of velk's commits is set beside the peers' whole commits.
    const std::map<std::string, double> none;
    const auto commits = timings().find("durable commit of 10 puts");
    const bool io_row = workload.starts_with("commit I/O");
    const auto& peers = !io_row ? by_engine : commits != timings().end() ? commits->second : none;
    double v = at(by_engine, "velk"), l = at(peers, "LMDB"), s = at(peers, "SQLite");
    fmt::print("{:<28}{:>14.3e}{:>14.3e}{:>14.3e}{:>12.2f}{:>12.2f}\n", workload, v, l, s,
               l > 0 ? v / l : 0.0, s > 0 ? v / s : 0.0);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(folder());
  return 0;
}
