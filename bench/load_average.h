// The machine's load beside every figure a benchmark prints: the load
// averages of 1, 5 and 15 minutes, as /proc/loadavg gives them.
#pragma once

#include <cstdio>
#include <string>

namespace pw::bench {

inline std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char one[16] = {}, five[16] = {}, fifteen[16] = {};
  const bool read = std::fscanf(f, "%15s %15s %15s", one, five, fifteen) == 3;
  std::fclose(f);
  return read ? std::string(one) + " " + five + " " + fifteen : "?";
}

}  // namespace pw::bench
