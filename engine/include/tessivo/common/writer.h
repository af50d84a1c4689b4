// The engine's byte writers. `Write` is a sink that may accept fewer bytes
// than offered; `TerminatingWrite` is the writer of an index file, finished
// explicitly exactly once (finishing lets a directory append the footer and
// force the file to disk). `CountingWriter` counts accepted bytes so that
// serializers can record offsets, `Counter` only counts, `VecWriter` appends
// to a vector and `BufWriter` buffers in front of a terminating writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tessivo/common/io_error.h"

namespace tessivo {

class Write {
 public:
  virtual ~Write() = default;
  // Writes some of `bytes` (at least one unless `bytes` is empty) and returns
  // how many were accepted.
  virtual IoResult<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual IoResult<void> flush() = 0;
  // Writes all of `bytes`, retrying after short writes. A sink that accepts
  // nothing fails with WriteZero "failed to write whole buffer".
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes);
  IoResult<void> write_all(std::string_view s) {
    return write_all(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

class TerminatingWrite;

// Proof that `terminate_ref` is called by the terminating code: only
// `TerminatingWrite` and the wrappers that pass termination through create it.
class AntiCallToken {
 private:
  AntiCallToken() = default;
  friend class TerminatingWrite;
};

class TerminatingWrite : public Write {
 public:
  // Finishes the writer. Called once, through `terminate`.
  virtual IoResult<void> terminate_ref(AntiCallToken token) = 0;
  // Finishes the writer; it must not be used afterwards.
  IoResult<void> terminate() { return terminate_ref(AntiCallToken()); }

 protected:
  // For wrappers that terminate what they wrap.
  static IoResult<void> terminate_inner(TerminatingWrite& inner) { return inner.terminate(); }
};

// Counts the bytes that the wrapped writer accepted. Does not own it.
template <typename W>
class CountingWriter final : public TerminatingWrite {
 public:
  explicit CountingWriter(W& inner) : inner_(inner) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    auto n = inner_.write(bytes);
    if (n) written_ += *n;
    return n;
  }
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    auto r = inner_.write_all(bytes);
    if (r) written_ += bytes.size();
    return r;
  }
  using Write::write_all;
  IoResult<void> flush() override { return inner_.flush(); }
  IoResult<void> terminate_ref(AntiCallToken) override {
    if constexpr (std::is_base_of_v<TerminatingWrite, W>) {
      return terminate_inner(inner_);
    } else {
      return inner_.flush();
    }
  }
  uint64_t written_bytes() const { return written_; }

 private:
  W& inner_;
  uint64_t written_ = 0;
};

// Stores nothing; adds up the lengths written (to measure an encoding).
class Counter final : public Write {
 public:
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    count_ += bytes.size();
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Appends to a vector it does not own; never fails.
class VecWriter final : public TerminatingWrite {
 public:
  explicit VecWriter(std::vector<uint8_t>& out) : out_(out) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(AntiCallToken) override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

// An 8192-byte buffer in front of an owned terminating writer: the write
// handle a directory returns for a new file. Terminating it flushes the
// buffer, flushes and terminates the inner writer.
class BufWriter final : public TerminatingWrite {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit BufWriter(std::unique_ptr<TerminatingWrite> inner, size_t capacity = kCapacity)
      : inner_(std::move(inner)), capacity_(capacity) {
    buffer_.reserve(capacity_);
  }
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;
  // Hands the buffered bytes to the inner writer (errors ignored) without
  // flushing or terminating it: an unterminated file stays incomplete.
  ~BufWriter() override;

  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  IoResult<void> terminate_ref(AntiCallToken) override;
  // Writes out the buffer and hands over the inner writer.
  IoResult<std::unique_ptr<TerminatingWrite>> into_inner();
  // Bytes waiting in the buffer.
  size_t buffered() const { return buffer_.size(); }

 private:
  IoResult<void> flush_buffer();
  std::unique_ptr<TerminatingWrite> inner_;
  size_t capacity_;
  std::vector<uint8_t> buffer_;
};

// The write handle of a file being written.
using WritePtr = std::unique_ptr<BufWriter>;

}  // namespace tessivo
