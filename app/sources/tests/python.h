// Runs a python3 script (standard library only) and returns what it printed:
// tests use it to make and read byte formats independently of our code.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support.h"

namespace pw::sources::testing {

inline std::string runPython(const std::string& script) {
  platform::testing::TempDir tmp;
  std::string file = tmp / "script.py";
  std::ofstream(file) << script;
  std::string out;
  FILE* pipe = ::popen(("python3 " + file).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace pw::sources::testing
