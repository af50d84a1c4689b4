// Helpers of the core-side tests: hex vectors, argument buffers made the way
// the front end makes them, status inspection, temporary folders, and fresh
// in-memory services per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bridge/ffi_abi.h"
#include "core_side/wire.h"
#include "doubles/in_memory_catalogue.h"
#include "doubles/in_memory_extract.h"
#include "doubles/in_memory_nas.h"

namespace pw::bridge::testing {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A core buffer holding `bytes`, as an argument is passed.
inline ByteBuffer arg_buffer(std::span<const uint8_t> bytes) {
  CallStatus status{};
  ByteBuffer b = ffi_parrowind_ffi_buffer_from_bytes(
      ForeignByteView{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
  EXPECT_EQ(status.code, 0);
  return b;
}
inline ByteBuffer arg_text(std::string_view text) { return arg_buffer(as_bytes(text)); }
template <typename T>
ByteBuffer arg_value(const T& value) {
  return encode_value(value).release();
}

// Takes a result buffer over and returns its bytes.
inline std::vector<uint8_t> take(ByteBuffer buf) {
  OwnedBuffer owned(buf);
  auto bytes = owned.bytes();
  return {bytes.begin(), bytes.end()};
}

// The message of a code-2 status (the buffer is taken over).
inline std::string fault_message(CallStatus& status) {
  auto bytes = take(status.errorBuf);
  status.errorBuf = ByteBuffer{};
  return std::string(as_chars(bytes));
}

// The message of a code-1 status: the decoded IndexError.
inline std::string error_message(CallStatus& status) {
  auto bytes = take(status.errorBuf);
  status.errorBuf = ByteBuffer{};
  WireDecoder d(bytes);
  int32_t tag = 0;
  std::string message;
  EXPECT_TRUE(d.read(tag) && d.read(message) && d.finish());
  EXPECT_EQ(tag, 1);
  return message;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pw-bridge-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Creates a file (and its folders) with the given contents.
  void file(std::string_view rel, std::string_view contents = "x") const {
    auto p = std::filesystem::path(sub(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }

 private:
  std::string path_;
};

// Installs fresh in-memory services for one test and restores the previous
// ones afterwards.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = services::current_services();
    catalogue_ = std::make_shared<services::InMemoryCatalogue>();
    nas_ = std::make_shared<services::InMemoryNas>();
    auto s = std::make_shared<services::Services>();
    s->catalogue = catalogue_;
    s->nas = nas_;
    s->extract = std::make_shared<services::InMemoryExtract>();
    services_ = s;
    services::install_services(s);
  }
  void TearDown() override { services::install_services(previous_); }

  std::shared_ptr<const services::Services> previous_;
  std::shared_ptr<const services::Services> services_;
  std::shared_ptr<services::InMemoryCatalogue> catalogue_;
  std::shared_ptr<services::InMemoryNas> nas_;
};

}  // namespace pw::bridge::testing
