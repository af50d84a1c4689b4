// Helpers shared by the store's tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velk::testing {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One seeded random mutation of `bytes`: flip bits, overwrite bytes with
// boundary values, truncate, or extend.
inline std::vector<uint8_t> mutate(std::vector<uint8_t> bytes, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 5);
  int kind = pick(rng);
  auto pos = [&] {
    return bytes.empty() ? size_t{0}
                         : std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
  };
  switch (kind) {
    case 0:
      if (!bytes.empty()) bytes[pos()] ^= uint8_t(1u << (rng() % 8));
      break;
    case 1:
      if (!bytes.empty()) {
        static constexpr uint8_t values[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
        bytes[pos()] = values[rng() % 6];
      }
      break;
    case 2:
      if (!bytes.empty()) bytes.resize(pos());
      break;
    case 3:
      bytes.resize(bytes.size() + 1 + rng() % 16, static_cast<uint8_t>(rng()));
      break;
    case 4:
      // A random little-endian u32 at a random place: lengths and offsets.
      if (bytes.size() >= 4) {
        size_t at = pos() % (bytes.size() - 3);
        uint32_t v = static_cast<uint32_t>(rng());
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
      }
      break;
    default:
      for (int i = 0; i < 4 && !bytes.empty(); ++i) bytes[pos()] = static_cast<uint8_t>(rng());
      break;
  }
  return bytes;
}

// A file in /tmp, removed when the test ends.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/velk-test-XXXXXX";
    fd_ = ::mkstemp(name);
    EXPECT_GE(fd_, 0);
    path_ = name;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A new open file description of the file, read-write.
  int open() const { return ::open(path_.c_str(), O_RDWR | O_CLOEXEC); }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace velk::testing
