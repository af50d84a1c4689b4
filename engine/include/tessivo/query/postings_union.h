// Unions of several terms' postings that read as the postings of one term:
// the documents of any member, in a document the sum of the members' term
// frequencies and the sorted merge of their positions (a position two
// members share counts once). Phrase scorers run over them where one phrase
// position may be filled by any of several terms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tessivo/common/bitset.h"
#include "tessivo/postings/segment_postings.h"
#include "tessivo/query/doc_set.h"

namespace tessivo {

// Postings with positions behind an interface, so that unions of different
// member types can be joined.
class Postings {
 public:
  virtual ~Postings() = default;
  virtual uint32_t doc() const = 0;
  virtual uint32_t advance() = 0;
  virtual uint32_t seek(uint32_t target) = 0;
  virtual uint32_t size_hint() const = 0;
  virtual uint64_t cost() const = 0;
  // Of the current document (not kTerminated).
  virtual uint32_t term_freq() = 0;
  // Appends the current document's positions plus offset.
  virtual void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) = 0;
  // Whether a positions read met damaged data.
  virtual bool positions_damaged() const = 0;
};

namespace postings_detail {

template <typename T>
T& member(T& m) {
  return m;
}
template <typename T>
T& member(std::unique_ptr<T>& m) {
  return *m;
}
template <typename T>
const T& cmember(const T& m) {
  return m;
}
template <typename T>
const T& cmember(const std::unique_ptr<T>& m) {
  return *m;
}

template <typename T>
uint64_t cost_of(const T& m) {
  if constexpr (requires { m.cost(); })
    return m.cost();
  else
    return m.size_hint();
}
template <typename T>
bool damaged_of(const T& m) {
  if constexpr (requires { m.positions_damaged(); })
    return m.positions_damaged();
  else
    return false;
}

// Sorts the whole of out ascending and keeps one of equal neighbours.
void sort_unique(std::vector<uint32_t>& out);

}  // namespace postings_detail

// A plain merge of members that are themselves postings (values or owned
// pointers to Postings). Members on the end marker are dropped when it is
// built.
template <typename T>
class SimpleUnion {
 public:
  explicit SimpleUnion(std::vector<T> members) {
    for (T& m : members)
      if (postings_detail::cmember(m).doc() != kTerminated) members_.push_back(std::move(m));
    doc_ = smallest();
  }

  uint32_t doc() const { return doc_; }
  uint32_t advance() {
    for (T& m : members_) {
      auto& p = postings_detail::member(m);
      if (p.doc() <= doc_) p.advance();
    }
    return doc_ = smallest();
  }
  uint32_t seek(uint32_t target) {
    for (T& m : members_) {
      auto& p = postings_detail::member(m);
      if (p.doc() < target) p.seek(target);
    }
    return doc_ = smallest();
  }
  // The largest of the members' hints.
  uint32_t size_hint() const {
    uint32_t hint = 0;
    for (const T& m : members_) hint = std::max(hint, postings_detail::cmember(m).size_hint());
    return hint;
  }
  // The sum of the members' costs.
  uint64_t cost() const {
    uint64_t sum = 0;
    for (const T& m : members_) sum += postings_detail::cost_of(postings_detail::cmember(m));
    return sum;
  }
  uint32_t term_freq() {
    uint32_t sum = 0;
    for (T& m : members_) {
      auto& p = postings_detail::member(m);
      if (p.doc() == doc_) sum += p.term_freq();
    }
    return sum;
  }
  // The members on the current document append their positions plus
  // offset; then the whole of out is sorted and de-duplicated.
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
    for (T& m : members_) {
      auto& p = postings_detail::member(m);
      if (p.doc() == doc_) p.append_positions_with_offset(offset, out);
    }
    postings_detail::sort_unique(out);
  }
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
    out.clear();
    append_positions_with_offset(offset, out);
  }
  void positions(std::vector<uint32_t>& out) { positions_with_offset(0, out); }
  bool positions_damaged() const {
    return std::any_of(members_.begin(), members_.end(), [](const T& m) {
      return postings_detail::damaged_of(postings_detail::cmember(m));
    });
  }

 private:
  uint32_t smallest() const {
    uint32_t d = kTerminated;
    for (const T& m : members_) d = std::min(d, postings_detail::cmember(m).doc());
    return d;
  }
  std::vector<T> members_;
  uint32_t doc_ = kTerminated;
};

// Members whose documents are gathered beforehand in a bit set: the union
// walks the bit set alone and moves a member (forward, to the current
// document) only when a frequency or positions are asked for.
template <typename T>
class BitSetPostingUnion {
 public:
  // `docs` holds every document of every member.
  BitSetPostingUnion(BitSet docs, std::vector<T> members)
      : docs_(std::move(docs)), members_(std::move(members)) {}

  uint32_t doc() const { return docs_.doc(); }
  uint32_t advance() { return docs_.advance(); }
  uint32_t seek(uint32_t target) { return docs_.seek(target); }
  // Both the number of documents in the bit set.
  uint32_t size_hint() const { return docs_.size_hint(); }
  uint64_t cost() const { return docs_.size_hint(); }
  uint32_t term_freq() {
    const uint32_t d = doc();
    uint32_t sum = 0;
    for (T& m : members_)
      if (bring_to(m, d)) sum += m.term_freq();
    return sum;
  }
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
    const uint32_t d = doc();
    for (T& m : members_)
      if (bring_to(m, d)) m.append_positions_with_offset(offset, out);
    postings_detail::sort_unique(out);
  }
  bool positions_damaged() const {
    return std::any_of(members_.begin(), members_.end(),
                       [](const T& m) { return postings_detail::damaged_of(m); });
  }

 private:
  static bool bring_to(T& m, uint32_t d) {
    if (m.doc() < d) m.seek(d);
    return m.doc() == d;
  }
  BitSetDocSet docs_;
  std::vector<T> members_;
};

// Any postings-like value behind the Postings interface.
template <typename U>
class BoxedPostings final : public Postings {
 public:
  explicit BoxedPostings(U inner) : inner_(std::move(inner)) {}
  uint32_t doc() const override { return inner_.doc(); }
  uint32_t advance() override { return inner_.advance(); }
  uint32_t seek(uint32_t target) override { return inner_.seek(target); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  uint64_t cost() const override { return postings_detail::cost_of(inner_); }
  uint32_t term_freq() override { return inner_.term_freq(); }
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) override {
    inner_.append_positions_with_offset(offset, out);
  }
  bool positions_damaged() const override { return postings_detail::damaged_of(inner_); }

 private:
  U inner_;
};

template <typename U>
std::unique_ptr<Postings> boxed_postings(U inner) {
  return std::make_unique<BoxedPostings<U>>(std::move(inner));
}

// The union one phrase position of a regex phrase reads: rare terms loaded
// in memory and frequent ones streamed, each kind in groups over bit sets.
using PhraseUnion = SimpleUnion<std::unique_ptr<Postings>>;

}  // namespace tessivo
