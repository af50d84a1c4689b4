// Helpers shared by the directory tests: hex decoding, temporary folders
// removed at the end of a test, writing a whole file through a handle, and a
// directory that forwards to one in memory for tests to watch or break.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "tessivo/common/writer.h"
#include "tessivo/directory/directory.h"
#include "tessivo/directory/ram_directory.h"

namespace tessivo::testing_support {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A fresh folder under the temporary location, removed with its content.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("tessivo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file collecting what is written into a vector shared with the test.
class SharedVecFile final : public TerminatingWrite {
 public:
  explicit SharedVecFile(std::shared_ptr<std::vector<uint8_t>> out) : out_(std::move(out)) {}
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    out_->insert(out_->end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(AntiCallToken) override { return {}; }

 private:
  std::shared_ptr<std::vector<uint8_t>> out_;
};

// Forwards every operation to an in-memory directory (clones share its
// files); a test derives from it and overrides what it watches or breaks.
class ForwardingDirectory : public Directory {
 public:
  explicit ForwardingDirectory(RamDirectory inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "ForwardingDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override {
    return inner_.get_file_handle(path);
  }
  std::expected<FileSlice, OpenReadError> open_read(const std::string& path) const override {
    return inner_.open_read(path);
  }
  std::expected<void, DeleteError> delete_file(const std::string& path) const override {
    return inner_.delete_file(path);
  }
  std::expected<bool, OpenReadError> exists(const std::string& path) const override {
    return inner_.exists(path);
  }
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    return inner_.open_write(path);
  }
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override {
    return inner_.atomic_read(path);
  }
  IoResult<void> atomic_write(const std::string& path,
                              std::span<const uint8_t> data) const override {
    return inner_.atomic_write(path, data);
  }
  IoResult<void> sync_directory() const override { return inner_.sync_directory(); }
  Result<WatchHandle> watch(WatchCallback callback) const override {
    return inner_.watch(std::move(callback));
  }

 protected:
  const RamDirectory& inner() const { return inner_; }

 private:
  RamDirectory inner_;
};

// Writes `content` as a new file and terminates the handle.
inline void write_file(const Directory& dir, const std::string& path, std::string_view content) {
  auto w = dir.open_write(path);
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  ASSERT_TRUE((*w)->write_all(content).has_value());
  ASSERT_TRUE((*w)->terminate().has_value());
}

inline std::string read_all(const FileSlice& slice) {
  auto bytes = slice.read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(pw::as_chars(bytes->as_slice())) : std::string();
}

}  // namespace tessivo::testing_support
