// Leak-checker suppressions for the core tests.
//
// oneTBB keeps the record of a removed arena observer alive while a worker
// still points at it as the last observer it notified, and frees it on that
// worker's next pass through the arena, which may not come before the
// process exits. The scan tests observe their arenas to drop the permission
// overrides of pool threads, so the checker sometimes sees that record.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:tbb::detail::r1::observe\n";
}
