// Streaming FST builder: keys arrive in strictly increasing byte order, each
// with a 64-bit output, and nodes are written to the sink as soon as no later
// key can change them. Memory holds the path of the last key and a bounded
// registry of recently written nodes, through which equal suffixes are
// written once and shared. Outputs are pushed toward the root, so a key's
// output is the sum of the outputs on its path plus its last node's final
// output.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/fst/error.h"
#include "tessivo/fst/fst.h"

namespace tessivo::fst {

// Where a builder's bytes go. Writes may be buffered by the sink; a failure is
// reported with its text.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, SinkError> write(std::span<const uint8_t> bytes) = 0;
  virtual std::expected<void, SinkError> flush() = 0;
};

// Appends to a byte vector the caller owns and keeps alive.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  std::expected<void, SinkError> write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, SinkError> flush() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

class Builder {
 public:
  // Writes the header (version 2 and fst_type) into the builder's buffer. The
  // sink must outlive the builder. Node addresses count from the header's
  // first byte, wherever the sink itself stands.
  explicit Builder(ByteSink& sink, uint64_t fst_type = 0);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Adds one key. Requires nothing of the order: a key equal to or below the
  // last one fails with DuplicateKey or OutOfOrderKey and changes nothing.
  // A sink failure is returned as an Io error; after it the builder refuses
  // every further call with the same error.
  std::expected<void, Error> insert(std::span<const uint8_t> key, Output value);

  // Writes the remaining nodes and the trailer and flushes the sink. The
  // builder accepts no further call afterwards.
  std::expected<void, Error> finish();

  uint64_t len() const;
  // Bytes produced so far, buffered ones included.
  uint64_t bytes_written() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Builds an FST in memory from (key, output) pairs in strictly increasing key
// order.
template <typename Range>
std::expected<std::vector<uint8_t>, Error> build_fst_bytes(const Range& pairs) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  Builder builder(sink);
  for (const auto& [key, value] : pairs) {
    std::span<const uint8_t> k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    if (auto r = builder.insert(k, value); !r) return std::unexpected(r.error());
  }
  if (auto r = builder.finish(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace tessivo::fst
