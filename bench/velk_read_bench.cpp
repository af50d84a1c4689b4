// A driver for profiling the store's read path alone: loads 1M (or the given number of) u64 keys
// with 100-byte values into a fresh database, then repeats passes of 100,000 random point reads or
// full scans, printing the time per operation of each pass. Usage: bench_velk_read get|hot|scan
// [passes] [page-cache-MiB] [keys]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "db.h"

namespace {

using namespace velk;

constexpr TableDefinition<uint64_t, Bytes> kTable{"bench"};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool load(Database& db, uint64_t keys) {
  auto txn = db.begin_write();
  if (!txn) return false;
  {
    auto table = (*txn)->open_table(kTable);
    if (!table) return false;
    std::vector<uint8_t> v(100);
    for (uint64_t k = 0; k < keys; ++k) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(k * 7 + i);
      if (!table->insert(k, Bytes(v))) return false;
    }
  }
  return bool((*txn)->commit());
}

}  // namespace

int main(int argc, char** argv) {
  bool scan = argc > 1 && std::strcmp(argv[1], "scan") == 0;
  // "hot": the reads stay within the first 10,000 keys, whose pages stay in
  // the processor's caches; what is left is the read path's own work.
  bool hot = argc > 1 && std::strcmp(argv[1], "hot") == 0;
  int passes = argc > 2 ? std::atoi(argv[2]) : 20;
  size_t cache_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  uint64_t kKeys = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1'000'000;

  char name[] = "/tmp/velk-read-bench-XXXXXX";
  if (!::mkdtemp(name)) return 1;
  std::filesystem::path dir(name);
  int status = 0;
  {
    auto db = Builder().set_cache_size(cache_mib << 20).create(dir / "read.velk");
    if (!db || !load(**db, kKeys)) return 1;
    std::vector<uint64_t> keys(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) keys[i] = i;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
    if (hot) {
      for (auto& k : keys) k %= 10'000;
    }

    auto txn = (*db)->begin_read();
    auto table = (*txn)->open_table(kTable);
    if (!table) return 1;
    if (auto untyped = (*txn)->open_untyped_table(kTable.name)) {
      if (auto st = untyped->stats())
        fmt::print("height {} leaves {} branches {}\n", st->tree_height, st->leaf_pages,
                   st->branch_pages);
    }
    size_t next = 0;
    for (int pass = 0; pass < passes; ++pass) {
      auto start = std::chrono::steady_clock::now();
      uint64_t sum = 0, ops = 0;
      if (scan) {
        auto range = table->range();
        for (;;) {
          auto e = range.next_view();
          if (!e) status = 1;
          if (!e || !*e) break;
          sum += (*e)->value_bytes()[0];
          ++ops;
        }
      } else {
        for (int i = 0; i < 100'000; ++i, ++ops) {
          auto got = table->get_bytes(keys[next++ % kKeys]);
          if (!got || !*got)
            status = 1;
          else
            sum += (**got)[0];
        }
      }
      fmt::print("pass {:2}: {:7.1f} ns/op (check {})\n", pass, seconds_since(start) * 1e9 / ops,
                 sum);
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
