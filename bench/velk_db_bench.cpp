// The database end to end against LMDB and SQLite (WAL, synchronous=FULL),
// each through its public interface in its fastest documented form for the
// workload, in one run:
//   bulk load    N u64 keys in ascending order with 100-byte values, in one
//                transaction, into a new file (LMDB with MDB_APPEND);
//   random get   100,000 look-ups of keys in random order, each value copied
//                out (LMDB hands out a pointer into its map; the copy makes
//                it do what the others do);
//   full scan    every row in key order, every byte of its key and value
//                read (velk's and LMDB's rows are views into their pages);
//   commit       a durable commit of 10 puts at random keys (half of them
//                present, half new), 100 commits per round.
// Every workload runs at two cache sizes: the catalogue's 8 MiB and 256 MiB,
// which holds the data (LMDB has no cache of its own: it reads through the
// operating system's page cache in both).
//
// Every engine's round runs in processes of its own: the bench runs itself
// again, once for the load (--work=load) and once more for the reads and
// the commits on the file the load left (--work=reads), and each child
// reports its figures as lines on its standard output. So no engine runs
// in a heap, an allocator arena or a set of mapped pages that another
// engine left behind, and no engine's reads find what its load left in the
// process (LMDB keeps the pages its write transaction freed until its
// environment closes; velk's arena keeps its page buffers). The engines
// take turns within a round, in a rotating order, and the figure is the
// median of the rounds.
//
// Beside the times, the memory each engine holds once its random gets are
// done: the resident bytes grown since just before its file was opened for
// the reads, anonymous (caches, heaps) and pages of mapped files apart
// (LMDB reads through its map; velk lends leaves from its mapping), the
// median of the rounds. Beside the elapsed time of the bulk load, the
// processor's time in the engine's code and in the system's (page faults,
// copies into the page cache); the rest is waiting, for the disk or, on a
// busy machine, for a processor.
//
// Then compaction, each engine in a process of its own too: N keys, 90% of
// them removed in random order, and the file compacted: velk's
// Database::compact on the file itself, LMDB's mdb_env_copy2 with
// MDB_CP_COMPACT into a new file. The file lengths before and after and the
// seconds taken are printed.
//
// Arguments: --keys=N (default 1,000,000), --rounds=R (default 3); for
// profiling one engine alone, --only=velk|LMDB|SQLite, --cache-mib=M (one
// cache size instead of both), --no-compaction, and --no-gets and
// --no-commits to leave those workloads out, --scan-passes=P to time P
// scans in a row (the figure is per scan). What the bench starts its
// children with, also the form to profile one engine's part of a round in:
// --child=ENGINE --work=load|reads|compaction --dir=FOLDER, with
// --cache-mib and --round (the reads of a round need the load of it in the
// same folder first).
#include <fcntl.h>
#include <lmdb.h>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "load_average.h"
#include "process_memory.h"
#include "velk/database.h"

namespace {

namespace fs = std::filesystem;
using velk::Bytes;

constexpr size_t kValueSize = 100;
constexpr int kGets = 100'000;
constexpr int kCommits = 100;
constexpr int kPutsPerCommit = 10;
constexpr const char* kTable = "bench";

uint64_t g_keys = 1'000'000;
// The one engine to run when not empty.
std::string g_only;
bool g_gets = true, g_commits = true;
int g_scan_passes = 1;

// Reads every byte of `n` at `p`, as a reader of a row's key and value
// does: eight at a time, so that the sum costs little beside the engine.
uint64_t touch(const void* p, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    sum += word;
  }
  for (; i < n; ++i) sum += bytes[i];
  return sum;
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_velk_db: {}\n", what);
  std::exit(1);
}

void value_of(uint64_t key, std::vector<uint8_t>& v) {
  v.resize(kValueSize);
  for (size_t i = 0; i < kValueSize; ++i) v[i] = static_cast<uint8_t>(key * 7 + i);
}

// The folder of the engines' files: --dir when given (a child works in its
// parent's), else a new one.
std::string g_dir;
const fs::path& folder() {
  static fs::path dir = [] {
    if (!g_dir.empty()) return fs::path(g_dir);
    char name[] = "/tmp/velk-db-bench-XXXXXX";
    if (!::mkdtemp(name)) die("mkdtemp");
    return fs::path(name);
  }();
  return dir;
}

// The keys of the random reads and of the commits, the same for every
// engine.
const std::vector<uint64_t>& random_keys() {
  static std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> k(g_keys);
    for (uint64_t i = 0; i < g_keys; ++i) k[i] = i;
    std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
    return k;
  }();
  return keys;
}
std::vector<uint64_t> commit_keys(int round) {
  std::mt19937_64 rng(1000 + round);
  std::vector<uint64_t> keys(kCommits * kPutsPerCommit);
  for (auto& k : keys) k = rng() % (2 * g_keys);
  return keys;
}

// Processor seconds this process spent so far, in its own code and in the
// system's on its behalf.
struct Processor {
  double user = 0, system = 0;
};
Processor processor_now() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return Processor{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double seconds_of(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One engine over one fresh file per round.
class Engine {
 public:
  virtual ~Engine() = default;
  // Closes and deletes the file, then opens a new one.
  virtual void reset() = 0;
  // Closes the file (reset opens a new one, reopen the same again).
  virtual void close_file() = 0;
  // Opens the file that close_file closed.
  virtual void reopen() = 0;
  virtual void load() = 0;
  virtual void random_get() = 0;
  virtual void scan() = 0;
  virtual void commits(const std::vector<uint64_t>& keys) = 0;
};

// ---- velk, through velk/database.h

class Velk final : public Engine {
 public:
  explicit Velk(size_t cache) : cache_(cache) {}

  void close_file() override { db_.reset(); }
  void reset() override {
    db_.reset();
    fs::remove(path());
    reopen();
  }
  void reopen() override {
    db_.reset();
    velk::api::OpenOptions options;
    options.cache_size = cache_;
    auto opened = velk::api::Database::open(path(), options);
    if (!opened) die(opened.error().to_string());
    db_ = std::move(*opened);
  }

  void load() override {
    auto txn = begin();
    {
      auto table = open(*txn);
      std::vector<uint8_t> v;
      for (uint64_t k = 0; k < g_keys; ++k) {
        value_of(k, v);
        if (!table.insert(k, Bytes(v))) die("velk insert");
      }
    }
    if (!txn->commit()) die("velk commit");
  }

  // The byte-level handle's get and range copy into buffers the caller
  // reuses: the face's fastest documented reads.
  void random_get() override {
    auto txn = db_->begin_read();
    if (!txn) die("velk read");
    auto table = (*txn)->open_table<uint64_t, Bytes>(kTable);
    if (!table) die("velk open");
    std::vector<uint8_t> key, value;
    uint64_t sum = 0;
    for (int i = 0; i < kGets; ++i) {
      key.clear();
      velk::Codec<uint64_t>::encode(random_keys()[i % g_keys], key);
      auto found = table->raw().get(Bytes(key), value);
      if (!found || !*found) die("velk get");
      sum += value[0];
    }
    if (sum == 1) fmt::print("");
  }

  void scan() override {
    auto txn = db_->begin_read();
    if (!txn) die("velk read");
    auto table = (*txn)->open_table<uint64_t, Bytes>(kTable);
    if (!table) die("velk open");
    // Rows as views into their pages, as LMDB's cursor hands them out.
    auto range = table->raw().range();
    uint64_t sum = 0, rows = 0;
    for (;;) {
      auto row = range.next_view();
      if (!row) die("velk range");
      if (!*row) break;
      sum += touch((*row)->key.data(), (*row)->key.size()) +
             touch((*row)->value.data(), (*row)->value.size());
      ++rows;
    }
    if (rows < g_keys) die("velk scan lost rows");
    if (sum == 1) fmt::print("");
  }

  void commits(const std::vector<uint64_t>& keys) override {
    std::vector<uint8_t> v;
    for (size_t at = 0; at < keys.size(); at += kPutsPerCommit) {
      auto txn = begin();
      {
        auto table = open(*txn);
        for (int i = 0; i < kPutsPerCommit; ++i) {
          value_of(keys[at + i], v);
          if (!table.insert(keys[at + i], Bytes(v))) die("velk insert");
        }
      }
      if (!txn->commit()) die("velk commit");
    }
  }

  // N keys, 90% removed at random, then compacted.
  void compaction_row() {
    reset();
    load();
    auto txn = begin();
    {
      auto table = open(*txn);
      for (uint64_t k : random_keys())
        if (k % 10 != 0 && !table.remove(k)) die("velk remove");
    }
    if (!txn->commit()) die("velk commit");
    txn.reset();
    const uint64_t before = fs::file_size(path());
    double took = seconds_of([&] {
      auto moved = db_->compact();
      if (!moved) die(moved.error().to_string());
    });
    fmt::print("{:<24}{:>14}{:>14}{:>12.3f}\n", "velk compact", before, fs::file_size(path()),
               took);
    db_.reset();
    fs::remove(path());
  }

 private:
  std::string path() const { return folder() / "bench.velk"; }
  std::unique_ptr<velk::api::WriteTransaction> begin() {
    auto txn = db_->begin_write();
    if (!txn) die("velk begin");
    return std::move(*txn);
  }
  static velk::api::Table<uint64_t, Bytes> open(velk::api::WriteTransaction& txn) {
    auto table = txn.open_table<uint64_t, Bytes>(kTable);
    if (!table) die("velk open");
    return std::move(*table);
  }

  size_t cache_;
  std::unique_ptr<velk::api::Database> db_;
};

// ---- LMDB

void check_mdb(int rc, const char* what) {
  if (rc != 0) die(fmt::format("{}: {}", what, mdb_strerror(rc)));
}

class Lmdb final : public Engine {
 public:
  ~Lmdb() override { close(); }

  void close_file() override { close(); }
  void reset() override {
    close();
    fs::remove_all(dir());
    fs::create_directory(dir());
    reopen();
  }
  void reopen() override {
    close();
    check_mdb(mdb_env_create(&env_), "mdb_env_create");
    check_mdb(mdb_env_set_mapsize(env_, size_t(8) << 30), "mdb_env_set_mapsize");
    check_mdb(mdb_env_open(env_, dir().c_str(), 0, 0644), "mdb_env_open");
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    check_mdb(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_), "mdb_dbi_open");
    check_mdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void load() override {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    std::vector<uint8_t> v;
    for (uint64_t k = 0; k < g_keys; ++k) put(txn, k, v, MDB_APPEND);
    check_mdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void random_get() override {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    std::vector<uint8_t> copy;
    uint64_t sum = 0;
    for (int i = 0; i < kGets; ++i) {
      uint64_t k = random_keys()[i % g_keys];
      MDB_val key{sizeof k, &k}, val;
      check_mdb(mdb_get(txn, dbi_, &key, &val), "mdb_get");
      const auto* p = static_cast<const uint8_t*>(val.mv_data);
      copy.assign(p, p + val.mv_size);
      sum += copy[0];
    }
    mdb_txn_abort(txn);
    if (sum == 1) fmt::print("");
  }

  void scan() override {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    MDB_cursor* cursor;
    check_mdb(mdb_cursor_open(txn, dbi_, &cursor), "mdb_cursor_open");
    MDB_val key, val;
    uint64_t sum = 0, rows = 0;
    while (mdb_cursor_get(cursor, &key, &val, MDB_NEXT) == 0) {
      sum += touch(key.mv_data, key.mv_size) + touch(val.mv_data, val.mv_size);
      ++rows;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    if (rows < g_keys) die("LMDB scan lost rows");
    if (sum == 1) fmt::print("");
  }

  void commits(const std::vector<uint64_t>& keys) override {
    std::vector<uint8_t> v;
    for (size_t at = 0; at < keys.size(); at += kPutsPerCommit) {
      MDB_txn* txn;
      check_mdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
      for (int i = 0; i < kPutsPerCommit; ++i) put(txn, keys[at + i], v, 0);
      check_mdb(mdb_txn_commit(txn), "mdb_txn_commit");
    }
  }

  void compaction_row() {
    reset();
    load();
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    for (uint64_t k : random_keys()) {
      if (k % 10 == 0) continue;
      MDB_val key{sizeof k, &k};
      check_mdb(mdb_del(txn, dbi_, &key, nullptr), "mdb_del");
    }
    check_mdb(mdb_txn_commit(txn), "mdb_txn_commit");
    const fs::path copy = folder() / "lmdb-compacted";
    fs::remove_all(copy);
    fs::create_directory(copy);
    const uint64_t before = fs::file_size(dir() / "data.mdb");
    double took = seconds_of(
        [&] { check_mdb(mdb_env_copy2(env_, copy.c_str(), MDB_CP_COMPACT), "mdb_env_copy2"); });
    fmt::print("{:<24}{:>14}{:>14}{:>12.3f}\n", "LMDB copy, compacting", before,
               fs::file_size(copy / "data.mdb"), took);
    fs::remove_all(copy);
    close();
    fs::remove_all(dir());
  }

 private:
  static fs::path dir() { return folder() / "lmdb"; }
  void close() {
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
  }
  void put(MDB_txn* txn, uint64_t k, std::vector<uint8_t>& v, unsigned flags) {
    value_of(k, v);
    MDB_val key{sizeof k, &k}, val{v.size(), v.data()};
    check_mdb(mdb_put(txn, dbi_, &key, &val, flags), "mdb_put");
  }

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---- SQLite

class Sqlite final : public Engine {
 public:
  explicit Sqlite(size_t cache) : cache_(cache) {}
  ~Sqlite() override { close(); }

  void close_file() override { close(); }
  void reset() override {
    close();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path() + suffix);
    open_file();
    exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    prepare_statements();
  }
  void reopen() override {
    close();
    open_file();
    prepare_statements();
  }

  void load() override {
    exec("BEGIN");
    std::vector<uint8_t> v;
    for (uint64_t k = 0; k < g_keys; ++k) put(k, v);
    exec("COMMIT");
  }

  void random_get() override {
    std::vector<uint8_t> copy;
    uint64_t sum = 0;
    for (int i = 0; i < kGets; ++i) {
      sqlite3_bind_int64(get_, 1, static_cast<int64_t>(random_keys()[i % g_keys]));
      if (sqlite3_step(get_) != SQLITE_ROW) die("sqlite get");
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(get_, 0));
      copy.assign(p, p + sqlite3_column_bytes(get_, 0));
      sum += copy[0];
      sqlite3_reset(get_);
    }
    if (sum == 1) fmt::print("");
  }

  void scan() override {
    uint64_t sum = 0, rows = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      sum += static_cast<uint64_t>(sqlite3_column_int64(scan_, 0)) +
             touch(sqlite3_column_blob(scan_, 1), sqlite3_column_bytes(scan_, 1));
      ++rows;
    }
    sqlite3_reset(scan_);
    if (rows < g_keys) die("SQLite scan lost rows");
    if (sum == 1) fmt::print("");
  }

  void commits(const std::vector<uint64_t>& keys) override {
    std::vector<uint8_t> v;
    for (size_t at = 0; at < keys.size(); at += kPutsPerCommit) {
      exec("BEGIN");
      for (int i = 0; i < kPutsPerCommit; ++i) put(keys[at + i], v);
      exec("COMMIT");
    }
  }

 private:
  std::string path() const { return folder() / "bench.sqlite"; }
  // Opens the file with the connection's settings (the journal mode stays
  // in the file; the others are the connection's own).
  void open_file() {
    if (sqlite3_open(path().c_str(), &db_) != SQLITE_OK) die("sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec(fmt::format("PRAGMA cache_size=-{}", cache_ >> 10).c_str());
  }
  void prepare_statements() {
    insert_ = prepare("INSERT OR REPLACE INTO t VALUES (?, ?)");
    get_ = prepare("SELECT v FROM t WHERE k = ?");
    scan_ = prepare("SELECT k, v FROM t ORDER BY k");
  }
  void close() {
    for (sqlite3_stmt* s : {insert_, get_, scan_}) sqlite3_finalize(s);
    insert_ = get_ = scan_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sql);
    return s;
  }
  void put(uint64_t k, std::vector<uint8_t>& v) {
    value_of(k, v);
    sqlite3_bind_int64(insert_, 1, static_cast<int64_t>(k));
    sqlite3_bind_blob(insert_, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) die("sqlite put");
    sqlite3_reset(insert_);
  }

  size_t cache_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// ---- the run

const char* const kWorkloads[] = {"bulk load", "random get", "full scan", "commit of 10 puts"};
const char* const kEngines[] = {"velk", "LMDB", "SQLite"};
// Operations per timed piece, to report seconds per operation.
double ops_of(const std::string& workload) {
  if (workload == "random get") return kGets;
  if (workload == "commit of 10 puts") return kCommits;
  return double(g_keys);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::unique_ptr<Engine> make_engine(const std::string& name, size_t cache) {
  if (name == "velk") return std::make_unique<Velk>(cache);
  if (name == "LMDB") return std::make_unique<Lmdb>();
  if (name == "SQLite") return std::make_unique<Sqlite>(cache);
  die(fmt::format("no engine named {} (velk, LMDB, SQLite)", name));
}

// Gives back what the process freed: the heap's free memory and velk's page
// buffers that nobody holds, so that resident bytes count what is held.
void return_freed_memory() {
  velk::api::Database::release_free_buffers();
  ::malloc_trim(0);
}

// Prints "time\t<workload>\t<seconds>\t<user seconds>\t<system seconds>"
// for `body`, which runs the workload `times` times over, each per
// operation: elapsed, then the processor's time in our code and in the
// system's.
void record(const char* workload, const std::function<void()>& body, int times = 1) {
  const Processor start = processor_now();
  const double elapsed = seconds_of(body);
  const Processor end = processor_now();
  const double ops = times * ops_of(workload);
  fmt::print("time\t{}\t{:.6e}\t{:.6e}\t{:.6e}\n", workload, elapsed / ops,
             (end.user - start.user) / ops, (end.system - start.system) / ops);
}

// The first half of one engine's round, in a process of its own: the load
// into a new file, closed after it.
void child_load(const std::string& name, size_t cache) {
  auto e = make_engine(name, cache);
  e->reset();
  record("bulk load", [&] { e->load(); });
  e->close_file();
}

// The second half, in another process: the file the load left opened anew,
// then the reads and the commits, and "resident\t<anonymous bytes>\t<file
// bytes>" for the memory the gets left, grown since just before the open.
// So no engine's reads find what its load left behind in the process (the
// pages LMDB's write transaction freed, the page buffers of velk's arena).
void child_reads(const std::string& name, size_t cache, int round) {
  auto e = make_engine(name, cache);
  random_keys();  // the bench's own memory, not the engine's
  const std::vector<uint64_t> keys = commit_keys(round);
  return_freed_memory();
  const pw::bench::Resident before = pw::bench::resident_bytes();
  e->reopen();
  if (g_gets) {
    e->random_get();  // the first pass after an open also fills the caches
    record("random get", [&] { e->random_get(); });
    ::malloc_trim(0);  // what an engine freed is not what it holds
    const pw::bench::Resident after = pw::bench::resident_bytes();
    fmt::print("resident\t{}\t{}\n", double(after.anonymous) - double(before.anonymous),
               double(after.file) - double(before.file));
  }
  record(
      "full scan",
      [&] {
        for (int pass = 0; pass < g_scan_passes; ++pass) e->scan();
      },
      g_scan_passes);
  if (g_commits) record("commit of 10 puts", [&] { e->commits(keys); });
}

// Runs this program again with `args` and answers what it printed on its
// standard output; a child that fails ends the bench (its standard error is
// ours).
std::string run_self(const std::vector<std::string>& args) {
  static const std::string self = [] {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) die("cannot find this program: " + error.message());
    return path.string();
  }();
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) die(fmt::format("cannot start {}: {}", self, std::strerror(spawned)));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(fmt::format("the child {} failed", fmt::join(args, " ")));
  return text;
}

// The arguments that carry this run's settings over to a child.
std::vector<std::string> child_settings() {
  std::vector<std::string> out = {fmt::format("--keys={}", g_keys),
                                  fmt::format("--scan-passes={}", g_scan_passes),
                                  "--dir=" + folder().string()};
  if (!g_gets) out.push_back("--no-gets");
  if (!g_commits) out.push_back("--no-commits");
  return out;
}

void run_cache_size(size_t cache, int rounds) {
  std::vector<std::string> engines;
  for (const char* name : kEngines)
    if (g_only.empty() || g_only == name) engines.push_back(name);
  if (engines.empty()) die("--only names none of velk, LMDB, SQLite");
  const std::string load_before = pw::bench::load_average();
  // workload -> engine -> seconds per operation, one per round: elapsed,
  // and the processor's in our code and in the system's.
  using Samples = std::map<std::string, std::map<std::string, std::vector<double>>>;
  Samples samples, user, system;
  // engine -> resident bytes grown by its random gets, one per round.
  std::map<std::string, std::vector<double>> grown_anonymous, grown_file;
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < engines.size(); ++turn) {
      const std::string& name = engines[(turn + round) % engines.size()];
      std::string printed;
      for (const char* work : {"load", "reads"}) {
        std::vector<std::string> args = child_settings();
        args.push_back("--child=" + name);
        args.push_back(fmt::format("--work={}", work));
        args.push_back(fmt::format("--cache-mib={}", cache >> 20));
        args.push_back(fmt::format("--round={}", round));
        printed += run_self(args);
      }
      std::istringstream lines(printed);
      std::string line;
      while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() == 5 && fields[0] == "time") {
          samples[fields[1]][name].push_back(std::stod(fields[2]));
          user[fields[1]][name].push_back(std::stod(fields[3]));
          system[fields[1]][name].push_back(std::stod(fields[4]));
        } else if (fields.size() == 3 && fields[0] == "resident") {
          grown_anonymous[name].push_back(std::stod(fields[1]));
          grown_file[name].push_back(std::stod(fields[2]));
        } else {
          die(fmt::format("the child {} printed \"{}\"", name, line));
        }
      }
    }
  }
  fmt::print("\ncache {} MiB, {} keys, median of {} rounds; load and reads in fresh processes\n",
             cache >> 20, g_keys, rounds);
  fmt::print("load average {} before, {} after\n", load_before, pw::bench::load_average());
  fmt::print("{:<22}{:>12}{:>12}{:>12}{:>11}{:>13}\n", "s/op", "velk", "LMDB", "SQLite",
             "velk/LMDB", "velk/SQLite");
  auto row = [](const std::string& label, std::map<std::string, std::vector<double>>& by) {
    auto of = [&](const char* name) { return by.count(name) ? median(by[name]) : 0.0; };
    const double v = of("velk"), l = of("LMDB"), s = of("SQLite");
    // A ratio with an engine left out (--only) is shown as 0.
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    fmt::print("{:<22}{:>12.3e}{:>12.3e}{:>12.3e}{:>11.2f}{:>13.2f}\n", label, v, l, s, ratio(v, l),
               ratio(v, s));
  };
  for (const char* workload : kWorkloads) {
    if (!samples.count(workload)) continue;
    row(workload, samples[workload]);
    // Where the load's time goes: the processor in our code and in the
    // system's; the rest of the elapsed time is waiting (for the disk, or
    // for a processor on a busy machine). The system splits the processor's
    // time by the ticks of its clock, too coarse for the commits' few
    // milliseconds of it.
    if (workload == std::string_view("bulk load")) {
      row("  processor, user", user[workload]);
      row("  processor, system", system[workload]);
    }
  }
  if (grown_anonymous.empty()) return;
  // Megabytes, the median of the rounds.
  auto mb = [](std::map<std::string, std::vector<double>>& by, const char* name) {
    return by.count(name) && !by[name].empty() ? median(by[name]) / 1e6 : 0.0;
  };
  for (auto [what, by] : {std::pair<const char*, std::map<std::string, std::vector<double>>*>{
                              "resident anon, MB", &grown_anonymous},
                          {"resident file, MB", &grown_file}})
    fmt::print("{:<22}{:>12.1f}{:>12.1f}{:>12.1f}\n", what, mb(*by, "velk"), mb(*by, "LMDB"),
               mb(*by, "SQLite"));
}

const char* flag_text(int argc, char** argv, const char* name) {
  const std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return nullptr;
}
uint64_t flag_value(int argc, char** argv, const char* name, uint64_t fallback) {
  const char* text = flag_text(argc, argv, name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}
bool has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == fmt::format("--{}", name)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  g_keys = flag_value(argc, argv, "keys", 1'000'000);
  const int rounds = static_cast<int>(flag_value(argc, argv, "rounds", 3));
  if (g_keys < 1000 || rounds < 1) die("needs --keys >= 1000 and --rounds >= 1");
  if (const char* only = flag_text(argc, argv, "only")) g_only = only;
  g_gets = !has_flag(argc, argv, "no-gets");
  g_commits = !has_flag(argc, argv, "no-commits");
  g_scan_passes = static_cast<int>(std::max<uint64_t>(1, flag_value(argc, argv, "scan-passes", 1)));
  const uint64_t cache_mib = flag_value(argc, argv, "cache-mib", 0);

  if (const char* dir = flag_text(argc, argv, "dir")) g_dir = dir;

  if (const char* child = flag_text(argc, argv, "child")) {
    const size_t cache = size_t(cache_mib ? cache_mib : 8) << 20;
    const char* given = flag_text(argc, argv, "work");
    const std::string work = given ? given : "";
    if (work == "load") {
      child_load(child, cache);
    } else if (work == "reads") {
      child_reads(child, cache, static_cast<int>(flag_value(argc, argv, "round", 0)));
    } else if (work == "compaction" && std::string_view(child) == "velk") {
      Velk(cache).compaction_row();
    } else if (work == "compaction" && std::string_view(child) == "LMDB") {
      Lmdb().compaction_row();
    } else {
      die(fmt::format("--child={} needs --work=load, reads or (velk, LMDB) compaction", child));
    }
    return 0;
  }

  std::vector<size_t> caches = {size_t(8) << 20, size_t(256) << 20};
  if (cache_mib) caches = {size_t(cache_mib) << 20};
  for (size_t cache : caches) run_cache_size(cache, rounds);
  if (has_flag(argc, argv, "no-compaction")) {
    fs::remove_all(folder());
    return 0;
  }

  fmt::print("\ncompaction: {} keys, 90% removed at random, one process per row\n", g_keys);
  fmt::print("{:<24}{:>14}{:>14}{:>12}\n", "", "bytes before", "bytes after", "seconds");
  for (size_t cache : {size_t(8) << 20, size_t(256) << 20}) {
    fmt::print("cache {} MiB\n", cache >> 20);
    std::vector<std::string> args = child_settings();
    args.insert(args.end(),
                {"--child=velk", "--work=compaction", fmt::format("--cache-mib={}", cache >> 20)});
    fmt::print("{}", run_self(args));
  }
  std::vector<std::string> args = child_settings();
  args.insert(args.end(), {"--child=LMDB", "--work=compaction"});
  fmt::print("{}", run_self(args));
  fs::remove_all(folder());
  return 0;
}
