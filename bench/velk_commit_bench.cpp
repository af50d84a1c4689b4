// A loop of small durable commits, for profiling the commit path: a fresh
// database file (optionally loaded with a number of keys in one transaction
// first), then a number of write transactions that each put 10 new u64 keys
// with 100-byte values into one table and commit durably. Prints the mean
// wall and process CPU time per commit. Meant to run under `perf record -g`
// or `perf stat`; arguments: [commits] [preloaded keys] [durable: 1 or 0].
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db.h"

namespace {

using namespace velk;

constexpr TableDefinition<uint64_t, Bytes> kTable{"bench"};
constexpr size_t kValueSize = 100;

void fill_value(uint64_t key, std::vector<uint8_t>& v) {
  v.resize(kValueSize);
  for (size_t i = 0; i < kValueSize; ++i) v[i] = static_cast<uint8_t>(key * 7 + i);
}

// User and system CPU seconds of the process so far.
std::pair<double, double> process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return {sec(u.ru_utime), sec(u.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t commits = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const uint64_t preload = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  const bool durable = argc > 3 ? std::strtoull(argv[3], nullptr, 10) != 0 : true;

  char name[] = "/tmp/velk-commit-bench-XXXXXX";
  if (!::mkdtemp(name)) return 1;
  std::filesystem::path dir(name);
  {
    auto opened = Builder().set_cache_size(size_t(256) << 20).create(dir / "bench.velk");
    if (!opened) return 1;
    Database& db = **opened;
    std::vector<uint8_t> v;
    uint64_t k = 0;
    if (preload > 0) {
      auto txn = db.begin_write();
      {
        auto table = (*txn)->open_table(kTable);
        for (; k < preload; ++k) {
          fill_value(k, v);
          if (!table->insert(k, Bytes(v))) return 1;
        }
      }
      if (!(*txn)->commit()) return 1;
    }
    auto wall0 = std::chrono::steady_clock::now();
    auto cpu0 = process_cpu_seconds();
    for (uint64_t c = 0; c < commits; ++c) {
      auto txn = db.begin_write();
      if (!durable && !(*txn)->set_durability(Durability::NonDurable)) return 1;
      {
        auto table = (*txn)->open_table(kTable);
        for (int i = 0; i < 10; ++i) {
          fill_value(k, v);
          if (!table->insert(k++, Bytes(v))) return 1;
        }
      }
      if (!(*txn)->commit()) return 1;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    auto cpu = process_cpu_seconds();
    const double per = 1e6 / double(commits);
    fmt::print(
        "{} commits of 10 puts after {} keys: {:.1f} us wall, {:.1f} us CPU ({:.1f} user, {:.1f} "
        "system) per commit\n",
        commits, preload, wall * per, (cpu.first - cpu0.first + cpu.second - cpu0.second) * per,
        (cpu.first - cpu0.first) * per, (cpu.second - cpu0.second) * per);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
