// What a catalogue costs, as the benchmarks report it: the process's
// resident bytes and processor time, and the blocks' own accounting of their
// records and pools beside everything else they hold.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "core/catalogue/snapshot.h"
#include "process_memory.h"
#include "velk/database.h"

namespace pw::bench {

// Processor time (user and system) of this process, and with `children` also
// of its waited-for children, in seconds.
inline double processor_seconds(bool children = false) {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (who == RUSAGE_CHILDREN && !children) continue;
    struct rusage usage {};
    ::getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime})
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }
  return total;
}

// Gives the memory the benchmark itself freed back to the system, so that a
// difference of resident bytes counts only what is still held.
inline void return_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// The blocks' records and pools (their sizes), and everything else the
// blocks account for: capacity slack, sketches, per-block bookkeeping.
struct BlockBytes {
  uint64_t records_and_pools = 0;
  uint64_t beside = 0;
};

inline BlockBytes block_bytes(const core::Index& index) {
  BlockBytes out;
  uint64_t total = 0;
  for (size_t k = 0; k < index.block_count(); ++k) {
    const core::Block& block = index.block(k);
    out.records_and_pools += block.size() * sizeof(core::Record) + block.pool().size();
    total += block.memory_bytes();
  }
  out.beside = total - out.records_and_pools;
  return out;
}

// Prints one line: resident bytes grown since `base`, per record (anonymous
// memory, then pages of mapped files), beside the records and pools per
// record and the blocks' other bytes per record.
inline void print_resident(const char* when, const Resident& base, const core::Index& index) {
  const double records = static_cast<double>(index.count() == 0 ? 1 : index.count());
  const Resident now = resident_bytes();
  const auto grown = [&](uint64_t after, uint64_t before) {
    return static_cast<double>(after > before ? after - before : 0) / records;
  };
  const BlockBytes blocks = block_bytes(index);
  std::printf(
      "   resident %-22s %6.1f B/record (+ %.1f of mapped files); blocks: records and pools "
      "%.1f, beside them %.1f\n",
      when, grown(now.anonymous, base.anonymous), grown(now.file, base.file),
      static_cast<double>(blocks.records_and_pools) / records,
      static_cast<double>(blocks.beside) / records);
}

// A load leaves the blocks' search sketches to a thread of low priority.
// How long after a point that thread was done, and the processor time the
// process spent meanwhile.
struct SketchWait {
  double wall_ms = 0;
  double processor_ms = 0;
};

// Waits until every block of `index` has its search sketch, and then for the
// thread that made them to give the store's free page buffers back (for at
// most a second: it does not while a load runs); measured from `since`,
// with `processor` the processor_seconds() of then.
inline SketchWait wait_for_sketches(const core::Index& index,
                                    std::chrono::steady_clock::time_point since, double processor) {
  for (size_t k = 0; k < index.block_count(); ++k)
    while (!index.block(k).sketched()) std::this_thread::sleep_for(std::chrono::microseconds(250));
  const auto sketched = std::chrono::steady_clock::now();
  while (velk::api::Database::free_buffer_bytes() > 0 &&
         std::chrono::steady_clock::now() - sketched < std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  return SketchWait{
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count(),
      (processor_seconds() - processor) * 1000.0};
}

}  // namespace pw::bench
