// The resident memory of this process as the system reports it, for the
// benchmarks that set memory beside their times.
#pragma once

#include <cstdint>
#include <cstdio>

namespace pw::bench {

// Resident bytes of this process: anonymous memory (heaps, the catalogue's
// blocks among them) and pages of mapped files (the catalogue's file when the
// store maps it), from /proc/self/status; 0 when unreadable.
struct Resident {
  uint64_t anonymous = 0;
  uint64_t file = 0;
};

inline Resident resident_bytes() {
  Resident out;
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1) out.anonymous = kib * 1024;
    if (std::sscanf(line, "RssFile: %llu kB", &kib) == 1) out.file = kib * 1024;
  }
  std::fclose(file);
  return out;
}

// The most resident bytes this process held (anonymous and file pages) since
// it started or since the last `reset_peak_resident`; 0 when unreadable.
inline uint64_t peak_resident() {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  uint64_t out = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) out = kib * 1024;
  }
  std::fclose(file);
  return out;
}

// Starts the peak over at the resident bytes of now (Linux: "5" written to
// clear_refs); false when the system refused.
inline bool reset_peak_resident() {
  std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return false;
  const bool written = std::fputs("5", file) >= 0;
  return std::fclose(file) == 0 && written;
}

// Resident bytes now, anonymous and file pages together.
inline uint64_t resident_total() {
  const Resident now = resident_bytes();
  return now.anonymous + now.file;
}

}  // namespace pw::bench
