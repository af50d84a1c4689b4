// Ordered enumeration of an FST's keys: a depth-first walk that yields every
// key between an optional lower and upper bound that an automaton accepts,
// each with its output, in ascending or descending byte order. Keys are not
// copied out: each returned key borrows the stream's buffer until the next
// call. A node that does not decode ends the stream with a queryable error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/fst/automaton.h"
#include "tessivo/fst/error.h"
#include "tessivo/fst/fst.h"

namespace tessivo::fst {

// One side of a key range. The key is an owned copy.
struct Bound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;

  static Bound unbounded() { return {}; }
  static Bound included(std::span<const uint8_t> k) {
    return {Kind::Included, {k.begin(), k.end()}};
  }
  static Bound excluded(std::span<const uint8_t> k) {
    return {Kind::Excluded, {k.begin(), k.end()}};
  }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
  bool is_empty_key() const { return kind != Kind::Unbounded && key.empty(); }

  // As an upper bound: true when k lies above it.
  bool exceeded_by(std::span<const uint8_t> k) const {
    switch (kind) {
      case Kind::Unbounded:
        return false;
      case Kind::Included:
        return std::ranges::lexicographical_compare(key, k);
      case Kind::Excluded:
        return !std::ranges::lexicographical_compare(k, key);
    }
    return false;
  }
  // As a lower bound: true when k lies below it.
  bool subceeded_by(std::span<const uint8_t> k) const {
    switch (kind) {
      case Kind::Unbounded:
        return false;
      case Kind::Included:
        return std::ranges::lexicographical_compare(k, key);
      case Kind::Excluded:
        return !std::ranges::lexicographical_compare(key, k);
    }
    return false;
  }
};

// The key under construction. Popping keeps the popped byte in place, so the
// key as it was before the pop can still be returned.
class KeyBuffer {
 public:
  KeyBuffer() : bytes_(128) {}
  void push(uint8_t b) {
    if (len_ == bytes_.size()) bytes_.resize(bytes_.size() * 2);
    bytes_[len_++] = b;
  }
  // The key before the pop; valid until the next push.
  std::span<const uint8_t> pop() { return {bytes_.data(), len_--}; }
  std::span<const uint8_t> view() const { return {bytes_.data(), len_}; }
  size_t size() const { return len_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t len_ = 0;
};

template <Automaton A>
struct StreamItem {
  std::span<const uint8_t> key;  // borrowed until the next call
  Output output = 0;
  typename A::State state;
};

// A depth-first stream over one FST. Not restartable; once next() answers
// nothing it keeps answering nothing. error() tells a normal end from one
// caused by a damaged node.
template <Automaton A>
class StreamWithState {
 public:
  StreamWithState(Fst fst, A aut, Bound min, Bound max, bool descending)
      : fst_(std::move(fst)),
        aut_(std::move(aut)),
        min_(std::move(min)),
        max_(std::move(max)),
        descending_(descending) {
    seek();
  }

  std::optional<StreamItem<A>> next() {
    if (!descending_ && empty_output_) {
      const Output out = *empty_output_;
      empty_output_.reset();
      return StreamItem<A>{{}, out, aut_.start()};
    }
    while (!stack_.empty()) {
      Frame f = stack_.back();
      stack_.pop_back();
      if (f.exhausted || !aut_.can_match(f.state)) {
        if (stack_.empty()) continue;  // the root: no byte of its own
        if (descending_ && f.node.is_final && aut_.is_match(f.state)) {
          const auto key = buffer_.view();
          if (!min_.subceeded_by(key) && !max_.exceeded_by(key)) {
            return StreamItem<A>{buffer_.pop(), f.output + f.node.final_output, f.state};
          }
        }
        buffer_.pop();
        continue;
      }
      const Transition t = f.node.transition(f.next_transition);
      typename A::State next_state = aut_.accept(f.state, t.input);
      Frame child;
      if (!fst_.node(t.addr, child.node)) return fail(t.addr);
      buffer_.push(t.input);
      advance(f);
      const Output out = f.output + t.output;
      stack_.push_back(f);
      child.output = out;
      child.state = next_state;
      start_frame(child);
      stack_.push_back(child);
      if (!descending_ && max_.exceeded_by(buffer_.view())) {
        stack_.clear();
        return std::nullopt;
      }
      if (!descending_ && child.node.is_final && aut_.is_match(child.state)) {
        return StreamItem<A>{buffer_.view(), out + child.node.final_output, child.state};
      }
    }
    if (descending_ && empty_output_) {
      const Output out = *empty_output_;
      empty_output_.reset();
      return StreamItem<A>{{}, out, aut_.start()};
    }
    return std::nullopt;
  }

  // Set when the stream ended at a node that does not decode.
  const std::optional<Error>& error() const { return error_; }

 private:
  struct Frame {
    Node node;
    uint32_t next_transition = 0;
    Output output = 0;
    typename A::State state{};
    bool exhausted = false;
  };

  void start_frame(Frame& f) const {
    f.exhausted = f.node.ntrans == 0;
    f.next_transition = descending_ && f.node.ntrans > 0 ? f.node.ntrans - 1 : 0;
  }
  // Moves f past the transition at next_transition.
  void advance(Frame& f) const { set_followed(f, f.next_transition); }
  void set_followed(Frame& f, uint32_t i) const {
    if (!descending_) {
      if (i + 1 < f.node.ntrans) {
        f.next_transition = i + 1;
        f.exhausted = false;
      } else {
        f.next_transition = 0;
        f.exhausted = true;
      }
    } else if (i > 0) {
      f.next_transition = i - 1;
      f.exhausted = false;
    } else {
      f.next_transition = 0;
      f.exhausted = true;
    }
  }

  std::nullopt_t fail(uint64_t addr) {
    error_ = Error::from(FstError::damaged_node(addr));
    stack_.clear();
    empty_output_.reset();
    return std::nullopt;
  }

  void seek() {
    const bool min_admits_empty =
        min_.is_unbounded() || (min_.kind == Bound::Kind::Included && min_.key.empty());
    const bool max_admits_empty = max_.kind != Bound::Kind::Excluded || !max_.key.empty();
    if (min_admits_empty && max_admits_empty && aut_.is_match(aut_.start())) {
      empty_output_ = fst_.empty_final_output();
    }
    Frame f;
    f.state = aut_.start();
    if (!fst_.node(fst_.root_addr(), f.node)) {
      fail(fst_.root_addr());
      return;
    }
    const Bound& bound = descending_ ? max_ : min_;
    if (bound.is_unbounded() || bound.key.empty()) {
      start_frame(f);
      stack_.push_back(f);
      return;
    }
    for (uint8_t b : bound.key) {
      const auto i = f.node.find_input(b);
      if (!i) {
        f.exhausted = true;
        f.next_transition = 0;
        const uint32_t n = f.node.ntrans;
        if (!descending_) {
          for (uint32_t j = 0; j < n; ++j) {
            if (f.node.input(j) > b) {
              f.next_transition = j;
              f.exhausted = false;
              break;
            }
          }
        } else {
          for (uint32_t j = n; j-- > 0;) {
            if (f.node.input(j) < b) {
              f.next_transition = j;
              f.exhausted = false;
              break;
            }
          }
        }
        stack_.push_back(f);
        return;
      }
      const Transition t = f.node.transition(*i);
      Frame child;
      if (!fst_.node(t.addr, child.node)) {
        fail(t.addr);
        return;
      }
      set_followed(f, *i);
      stack_.push_back(f);
      buffer_.push(b);
      child.output = f.output + t.output;
      child.state = aut_.accept(f.state, b);
      f = child;
    }
    // The whole bound is a path; f is the node it leads to.
    Frame& last = stack_.back();
    uint32_t j;
    if (!descending_) {
      j = last.exhausted ? last.node.ntrans - 1 : last.next_transition - 1;
    } else {
      j = last.exhausted ? 0 : last.next_transition + 1;
    }
    if (bound.kind == Bound::Kind::Included) {
      last.next_transition = j;
      last.exhausted = false;
      buffer_.pop();
    } else {
      start_frame(f);
      stack_.push_back(f);
    }
  }

  Fst fst_;
  A aut_;
  Bound min_;
  Bound max_;
  bool descending_;
  KeyBuffer buffer_;
  std::optional<Output> empty_output_;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
};

// Collects bounds, direction and an automaton, then makes the stream.
template <Automaton A = AlwaysMatch>
class StreamBuilder {
 public:
  explicit StreamBuilder(Fst fst, A aut = A{}) : fst_(std::move(fst)), aut_(std::move(aut)) {}

  StreamBuilder ge(std::span<const uint8_t> k) && { return set(min_, Bound::included(k)); }
  StreamBuilder gt(std::span<const uint8_t> k) && { return set(min_, Bound::excluded(k)); }
  StreamBuilder le(std::span<const uint8_t> k) && { return set(max_, Bound::included(k)); }
  StreamBuilder lt(std::span<const uint8_t> k) && { return set(max_, Bound::excluded(k)); }
  StreamBuilder ge(std::string_view k) && { return std::move(*this).ge(bytes_of(k)); }
  StreamBuilder gt(std::string_view k) && { return std::move(*this).gt(bytes_of(k)); }
  StreamBuilder le(std::string_view k) && { return std::move(*this).le(bytes_of(k)); }
  StreamBuilder lt(std::string_view k) && { return std::move(*this).lt(bytes_of(k)); }
  StreamBuilder descending() && {
    descending_ = true;
    return std::move(*this);
  }

  StreamWithState<A> into_stream() && {
    return StreamWithState<A>(std::move(fst_), std::move(aut_), std::move(min_), std::move(max_),
                              descending_);
  }

 private:
  static std::span<const uint8_t> bytes_of(std::string_view k) {
    return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
  }
  StreamBuilder set(Bound& side, Bound b) {
    side = std::move(b);
    return std::move(*this);
  }

  Fst fst_;
  A aut_;
  Bound min_;
  Bound max_;
  bool descending_ = false;
};

// The plain range stream over every key.
using Stream = StreamWithState<AlwaysMatch>;

}  // namespace tessivo::fst
