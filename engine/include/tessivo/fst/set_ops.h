// Set operations over ordered key streams: union, intersection, difference,
// symmetric difference, and plain concatenation. Each combined item is a key
// with the values the input streams hold for it, tagged with the stream's
// position. The term merger merges segment dictionaries through the union.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessivo/fst/error.h"
#include "tessivo/fst/stream.h"

namespace tessivo::fst {

struct KeyOutput {
  std::span<const uint8_t> key;  // borrowed until the next call
  Output output = 0;
};

// An input of the set operations: keys in strictly increasing byte order, each
// at most once. error() reports a damaged source once next() has ended.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::optional<KeyOutput> next() = 0;
  virtual const std::optional<Error>& error() const = 0;
};

// Adapts an FST stream to OutputStream.
template <Automaton A>
class FstOutputStream final : public OutputStream {
 public:
  explicit FstOutputStream(StreamWithState<A> stream) : stream_(std::move(stream)) {}
  std::optional<KeyOutput> next() override {
    auto item = stream_.next();
    if (!item) return std::nullopt;
    return KeyOutput{item->key, item->output};
  }
  const std::optional<Error>& error() const override { return stream_.error(); }

 private:
  StreamWithState<A> stream_;
};

struct IndexedValue {
  size_t index = 0;  // the stream's position in the builder
  uint64_t value = 0;
  friend bool operator==(const IndexedValue&, const IndexedValue&) = default;
};

struct SetItem {
  std::span<const uint8_t> key;          // borrowed until the next call
  std::span<const IndexedValue> values;  // borrowed until the next call
};

// The heads of several streams ordered by key, then output.
class StreamHeap {
 public:
  explicit StreamHeap(std::vector<std::unique_ptr<OutputStream>> streams);
  StreamHeap(StreamHeap&&) noexcept;
  StreamHeap& operator=(StreamHeap&&) noexcept;
  ~StreamHeap();

  struct Slot {
    std::vector<uint8_t> input;
    size_t index = 0;
    uint64_t output = 0;
  };

  bool empty() const { return heap_.empty(); }
  const Slot& top() const { return slots_[heap_.front()]; }
  // Removes the first slot; answers its position in slots().
  size_t pop();
  // Loads the next item of stream i into its slot and queues it, or drops the
  // stream when it has ended.
  void refill(size_t i);
  const Slot& slot(size_t i) const { return slots_[i]; }
  size_t stream_count() const { return streams_.size(); }
  // The first error of any input stream.
  const std::optional<Error>& error() const { return error_; }

 private:
  bool less(size_t a, size_t b) const;
  void sift_up(size_t pos);
  void sift_down(size_t pos);

  std::vector<std::unique_ptr<OutputStream>> streams_;
  std::vector<Slot> slots_;
  std::vector<size_t> heap_;  // binary min-heap of slot positions
  std::optional<Error> error_;
};

// How a multi-way operation keeps keys.
enum class SetOp { Union, Intersection, SymmetricDifference };

// Union, intersection or symmetric difference of its inputs.
class SetStream {
 public:
  SetStream(SetOp op, std::vector<std::unique_ptr<OutputStream>> streams);
  std::optional<SetItem> next();
  const std::optional<Error>& error() const { return heap_.error(); }

 private:
  // Pops every slot holding the smallest key; answers their count.
  size_t take_key();

  SetOp op_;
  StreamHeap heap_;
  std::vector<IndexedValue> values_;
  std::optional<size_t> current_;  // slot whose key was returned, refilled on the next call
};

// The keys of the first input that no other input holds.
class Difference {
 public:
  explicit Difference(std::vector<std::unique_ptr<OutputStream>> streams);
  std::optional<SetItem> next();
  const std::optional<Error>& error() const;

 private:
  std::unique_ptr<OutputStream> first_;
  std::vector<uint8_t> key_;
  StreamHeap rest_;
  std::vector<IndexedValue> values_;
};

// Every item of the first input, then of the second, and so on.
class Chain {
 public:
  explicit Chain(std::vector<std::unique_ptr<OutputStream>> streams);
  std::optional<KeyOutput> next();
  const std::optional<Error>& error() const { return error_; }

 private:
  std::vector<std::unique_ptr<OutputStream>> streams_;
  size_t current_ = 0;
  std::vector<uint8_t> key_;
  std::optional<Error> error_;
};

// Collects input streams; their order gives the stream indices.
class OpBuilder {
 public:
  OpBuilder& push(std::unique_ptr<OutputStream> stream) {
    streams_.push_back(std::move(stream));
    return *this;
  }
  template <Automaton A>
  OpBuilder& push(StreamWithState<A> stream) {
    return push(std::make_unique<FstOutputStream<A>>(std::move(stream)));
  }

  SetStream union_() && { return SetStream(SetOp::Union, std::move(streams_)); }
  SetStream intersection() && { return SetStream(SetOp::Intersection, std::move(streams_)); }
  SetStream symmetric_difference() && {
    return SetStream(SetOp::SymmetricDifference, std::move(streams_));
  }
  // Requires at least one input.
  Difference difference() && { return Difference(std::move(streams_)); }
  // Requires at least one input.
  Chain chain() && { return Chain(std::move(streams_)); }

 private:
  std::vector<std::unique_ptr<OutputStream>> streams_;
};

}  // namespace tessivo::fst
