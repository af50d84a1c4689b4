/*
 * Merges or joins streams of keys with outputs, and the merging parts need each input in ascending
 * key order. StreamHeap keeps the current item of each stream in a slot and orders the slot
 * indices in a binary min-heap; a popped stream comes back only through refill(). SetStream
 * gathers equal keys and keeps or drops them by their count, Difference moves the heap along
 * behind its first stream, and Chain reads its streams one after another.
 */
#include "tessivo/fst/set_ops.h"

#include <algorithm>

#include "base/internal_fault.h"

namespace tessivo::fst {

StreamHeap::StreamHeap(std::vector<std::unique_ptr<OutputStream>> streams)
    : streams_(std::move(streams)), slots_(streams_.size()) {
  heap_.reserve(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    slots_[i].input.reserve(64);
    slots_[i].index = i;
    refill(i);
  }
}
StreamHeap::StreamHeap(StreamHeap&&) noexcept = default;
StreamHeap& StreamHeap::operator=(StreamHeap&&) noexcept = default;
StreamHeap::~StreamHeap() = default;

// Equal keys are ordered by output, so a key held with outputs 7 and 3 surfaces with 3 first.
bool StreamHeap::less(size_t a, size_t b) const {
  const Slot& x = slots_[a];
  const Slot& y = slots_[b];
  const auto c = std::lexicographical_compare_three_way(x.input.begin(), x.input.end(),
                                                        y.input.begin(), y.input.end());
  if (c != 0) return c < 0;
  return x.output < y.output;
}

void StreamHeap::sift_up(size_t pos) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!less(heap_[pos], heap_[parent])) break;
    std::swap(heap_[pos], heap_[parent]);
    pos = parent;
  }
}

void StreamHeap::sift_down(size_t pos) {
  const size_t n = heap_.size();
  for (;;) {
    const size_t l = 2 * pos + 1;
    if (l >= n) break;
    size_t best = l;
    if (l + 1 < n && less(heap_[l + 1], heap_[l])) best = l + 1;
    if (!less(heap_[best], heap_[pos])) break;
    std::swap(heap_[pos], heap_[best]);
    pos = best;
  }
}

// The popped slot keeps its key and output until refill(i) overwrites them, so callers read it in
// between.
size_t StreamHeap::pop() {
  PW_ASSERT(!heap_.empty());
  const size_t top = heap_.front();
  heap_.front() = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) sift_down(0);
  return top;
}

// A finished or failed stream is not pushed and so leaves the merge. The others go on, and only
// the first error is kept.
void StreamHeap::refill(size_t i) {
  auto item = streams_[i]->next();
  if (!item) {
    if (!error_ && streams_[i]->error()) error_ = streams_[i]->error();
    return;
  }
  Slot& s = slots_[i];
  s.input.assign(item->key.begin(), item->key.end());
  s.output = item->output;
  heap_.push_back(i);
  sift_up(heap_.size() - 1);
}

SetStream::SetStream(SetOp op, std::vector<std::unique_ptr<OutputStream>> streams)
    : op_(op), heap_(std::move(streams)) {}

size_t SetStream::take_key() {
  if (current_) {
    heap_.refill(*current_);
    current_.reset();
  }
  if (heap_.empty()) return 0;
  const size_t first = heap_.pop();
  const auto& key = heap_.slot(first).input;
  values_.clear();
  values_.push_back({first, heap_.slot(first).output});
  size_t count = 1;
  while (!heap_.empty() && heap_.top().input == key) {
    const size_t i = heap_.pop();
    values_.push_back({i, heap_.slot(i).output});
    heap_.refill(i);
    ++count;
  }
  // The refill of this slot waits for the next call, because next() still reads its key after this
  // returns.
  current_ = first;
  return count;
}

std::optional<SetItem> SetStream::next() {
  for (;;) {
    const size_t count = take_key();
    if (count == 0) return std::nullopt;
    bool keep = true;
    switch (op_) {
      case SetOp::Union:
        break;
      case SetOp::Intersection:
        // Counts items, not streams, so this holds only if no stream repeats a key.
        keep = count == heap_.stream_count();
        break;
      case SetOp::SymmetricDifference:
        keep = count % 2 == 1;
        break;
    }
    if (keep) return SetItem{heap_.slot(*current_).input, values_};
  }
}

namespace {
std::unique_ptr<OutputStream> take_first(std::vector<std::unique_ptr<OutputStream>>& streams) {
  PW_ASSERT(!streams.empty());
  auto first = std::move(streams.front());
  streams.erase(streams.begin());
  return first;
}
}  // namespace

// Members are initialised in declaration order, so first_ must be declared before rest_:
// take_first() has to remove the front stream before the others are moved.
Difference::Difference(std::vector<std::unique_ptr<OutputStream>> streams)
    : first_(take_first(streams)), rest_(std::move(streams)) {}

const std::optional<Error>& Difference::error() const {
  return first_->error() ? first_->error() : rest_.error();
}

std::optional<SetItem> Difference::next() {
  for (;;) {
    auto item = first_->next();
    if (!item) return std::nullopt;
    key_.assign(item->key.begin(), item->key.end());
    values_.assign(1, IndexedValue{0, item->output});
    bool held_elsewhere = false;
    // Pops entries up to and including key_. With key_ "m" and entries "c", "m" and "p", the first
    // two go and "p" waits for a later key.
    while (!rest_.empty() && !std::ranges::lexicographical_compare(key_, rest_.top().input)) {
      const size_t i = rest_.pop();
      held_elsewhere |= rest_.slot(i).input == key_;
      rest_.refill(i);
    }
    if (!held_elsewhere) return SetItem{key_, values_};
  }
}

Chain::Chain(std::vector<std::unique_ptr<OutputStream>> streams) : streams_(std::move(streams)) {
  PW_ASSERT(!streams_.empty());
}

std::optional<KeyOutput> Chain::next() {
  while (current_ < streams_.size()) {
    auto item = streams_[current_]->next();
    if (item) {
      key_.assign(item->key.begin(), item->key.end());
      return KeyOutput{key_, item->output};
    }
    // A failed stream does not stop the chain; reading goes on with the next one.
    if (!error_ && streams_[current_]->error()) error_ = streams_[current_]->error();
    ++current_;
  }
  return std::nullopt;
}

}  // namespace tessivo::fst
