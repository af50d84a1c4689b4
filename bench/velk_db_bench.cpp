// The database end to end against LMDB and SQLite (WAL, synchronous=FULL)
// in the same run: 1M u64 keys with 100-byte values loaded in one
// transaction, random point reads, a full scan in key order, and a durable
// commit of 10 puts. Each engine works on its own file in a fresh temporary
// folder. After the runs the ratios velk / peer are printed.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db.h"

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

Database& velk_db() {
  static std::unique_ptr<Database> db = [] {
    auto opened = Builder().set_cache_size(size_t(256) << 20).create(folder() / "bench.velk");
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  fmt::print("\n{:<28}{:>14}{:>14}{:>14}{:>12}{:>12}\n", "s/op (reads: best pass)", "velk", "LMDB",
             "SQLite", "velk/LMDB", "velk/SQLite");
  for (const auto& [workload, by_engine] : timings()) {
    auto at = [&](const char* e) {
      auto it = by_engine.find(e);
      return it == by_engine.end() ? 0.0 : it->second;
    };
    double v = at("velk"), l = at("LMDB"), s = at("SQLite");
    fmt::print("{:<28}{:>14.3e}{:>14.3e}{:>14.3e}{:>12.2f}{:>12.2f}\n", workload, v, l, s,
               l > 0 ? v / l : 0.0, s > 0 ? v / s : 0.0);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(folder());
  return 0;
}
