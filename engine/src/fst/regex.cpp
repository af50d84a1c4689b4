// Compiles a regular expression into instructions (match, jump, split, byte
// range) and the instructions into a DFA by subset construction.
#include "tessivo/fst/regex.h"

#include <map>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/internal_fault.h"
#include "fst/regex_syntax.h"

namespace tessivo::fst {
namespace {

using regex_syntax::Hir;
using Inst = Regex::Inst;
// A fixed charge per instruction, independent of the real size of Inst. With a limit of 240 bytes,
// 10 instructions pass and 11 (264 bytes) do not.
constexpr size_t kInstSize = 24;

// Emits instructions by walking the expression. The code of each part starts at its first
// instruction and leaves by running on to the one after its last, so parts are joined simply by
// emitting them in order. An object serves for one compile, which moves the instructions out.
class Compiler {
 public:
  explicit Compiler(size_t size_limit) : size_limit_(size_limit) {}

  std::expected<std::vector<Inst>, RegexError> compile(const Hir& root) {
    if (auto r = c(root); !r) return std::unexpected(r.error());
    // Stands last, so whatever runs off the end of the expression arrives here, and every Range
    // has an instruction after it.
    insts_.push_back(Inst{Inst::Op::Match});
    return std::move(insts_);
  }

 private:
  using Result = std::expected<void, RegexError>;

  uint32_t here() const { return uint32_t(insts_.size()); }
  // Appends a jump or split whose targets are not known yet and returns its index for set_jump or
  // set_split. An index stays valid while the vector grows; a reference would not.
  uint32_t push_hole(Inst::Op op) {
    insts_.push_back(Inst{op});
    return here() - 1;
  }
  void set_jump(uint32_t at, uint32_t target) {
    PW_ASSERT(insts_[at].op == Inst::Op::Jump);
    insts_[at].a = target;
  }
  void set_split(uint32_t at, uint32_t first, uint32_t second) {
    PW_ASSERT(insts_[at].op == Inst::Op::Split);
    insts_[at].a = first;
    insts_[at].b = second;
  }
  Result check_size() const {
    if (insts_.size() * kInstSize > size_limit_) {
      return std::unexpected(RegexError{RegexError::Kind::SizeLimitBytes, size_limit_, {}});
    }
    return {};
  }

  // Alternatives joined by split before each but the last and a jump after
  // it, every jump patched to the end.
  template <typename F>
  Result alternatives(size_t count, F&& emit) {
    // Example: a|b becomes 0: split 1, 3; 1: a; 2: jump 4; 3: b; 4: whatever follows. A count of 0
    // emits nothing, which would match the empty string, so the caller handles a class without
    // members itself.
    std::vector<uint32_t> jumps;
    for (size_t i = 0; i + 1 < count; ++i) {
      const uint32_t split = push_hole(Inst::Op::Split);
      if (auto r = emit(i); !r) return r;
      jumps.push_back(push_hole(Inst::Op::Jump));
      set_split(split, split + 1, here());
    }
    if (count > 0) {
      if (auto r = emit(count - 1); !r) return r;
    }
    for (uint32_t j : jumps) set_jump(j, here());
    return {};
  }

  // The automaton reads bytes, not characters. Each sequence becomes a run of Range instructions,
  // one per byte, and the sequences are joined as alternatives.
  Result compile_class_range(uint32_t lo, uint32_t hi) {
    const auto seqs = regex_syntax::utf8_sequences(lo, hi);
    return alternatives(seqs.size(), [&](size_t i) -> Result {
      for (const auto& [l, h] : seqs[i]) insts_.push_back(Inst{Inst::Op::Range, l, h});
      return check_size();
    });
  }

  Result c(const Hir& h) {
    switch (h.kind) {
      case Hir::Kind::Empty:
        break;
      case Hir::Kind::Literal:
        // A literal byte is a range with equal ends.
        for (unsigned char b : h.bytes) insts_.push_back(Inst{Inst::Op::Range, b, b});
        break;
      case Hir::Kind::Class:
        if (h.ranges.empty()) {
          // A class without members matches nothing: a range no byte is in.
          insts_.push_back(Inst{Inst::Op::Range, 1, 0});
          break;
        }
        if (auto r = alternatives(h.ranges.size(),
                                  [&](size_t i) {
                                    return compile_class_range(h.ranges[i].first,
                                                               h.ranges[i].second);
                                  });
            !r) {
          return r;
        }
        break;
      case Hir::Kind::ByteClass:
        return std::unexpected(RegexError{RegexError::Kind::ByteClass, 0, {}});
      case Hir::Kind::Look:
        return std::unexpected(RegexError{RegexError::Kind::EmptyMatch, 0, {}});
      case Hir::Kind::Repetition:
        if (auto r = repetition(h); !r) return r;
        break;
      case Hir::Kind::Group:
        if (auto r = c(h.children[0]); !r) return r;
        break;
      case Hir::Kind::Concat:
        for (const Hir& child : h.children) {
          if (auto r = c(child); !r) return r;
        }
        break;
      case Hir::Kind::Alternation:
        if (auto r = alternatives(h.children.size(), [&](size_t i) { return c(h.children[i]); });
            !r) {
          return r;
        }
        break;
    }
    // Checked after each part, so nested repetitions, which copy their operand, stop soon after
    // they pass the limit.
    return check_size();
  }

  Result repetition(const Hir& h) {
    if (!h.greedy) return std::unexpected(RegexError{RegexError::Kind::LazyRepetition, 0, {}});
    const Hir& sub = h.children[0];
    // The required copies are written out one after another; a+ is one copy followed by the loop
    // for a*.
    for (uint32_t i = 0; i < h.min; ++i) {
      if (auto r = c(sub); !r) return r;
    }
    if (h.max) {
      std::vector<uint32_t> splits;
      // Each optional copy has a split that can leave for the common end. a{2,4} becomes 0: a; 1:
      // a; 2: split 3, 6; 3: a; 4: split 5, 6; 5: a; and goes on at 6.
      for (uint32_t i = h.min; i < *h.max; ++i) {
        splits.push_back(push_hole(Inst::Op::Split));
        if (auto r = c(sub); !r) return r;
      }
      for (uint32_t s : splits) set_split(s, s + 1, here());
    } else {
      // a* becomes 0: split 1, 3; 1: a; 2: jump 0; and goes on at 3.
      const uint32_t split = push_hole(Inst::Op::Split);
      if (auto r = c(sub); !r) return r;
      const uint32_t jump = push_hole(Inst::Op::Jump);
      set_jump(jump, split);
      set_split(split, split + 1, here());
    }
    return {};
  }

  size_t size_limit_;
  std::vector<Inst> insts_;
};

// Instruction indices with constant-time insert, test and clear, in
// insertion order.
class SparseSet {
 public:
  explicit SparseSet(size_t size) : dense_(size), sparse_(size) {}
  // An entry counts only if both arrays agree below len_. Values left in sparse_ from before a
  // clear fail this test, which is why clear need not touch the arrays.
  bool contains(uint32_t i) const { return sparse_[i] < len_ && dense_[sparse_[i]] == i; }
  // i must not be in the set yet. As each index goes in once, dense_ with one slot per instruction
  // cannot overflow.
  void insert(uint32_t i) {
    dense_[len_] = i;
    sparse_[i] = len_++;
  }
  void clear() { len_ = 0; }
  std::span<const uint32_t> items() const { return {dense_.data(), len_}; }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
  uint32_t len_ = 0;
};

// Each DFA state stands for a list of instructions that can be active at once. States are numbered
// as they are first met, and a stack holds those whose transitions are still to be computed. build
// moves the result out, so an object serves once.
class DfaBuilder {
 public:
  explicit DfaBuilder(std::vector<Inst> insts) { dfa_.insts = std::move(insts); }

  std::expected<Regex::Dfa, RegexError> build() {
    SparseSet cur(dfa_.insts.size());
    SparseSet next(dfa_.insts.size());
    add(cur, 0);
    const auto start = cached_state(cur);
    // A closure always reaches a Range or Match, so the start state exists. It is the first one
    // made and has number 0, which the single entry of seen relies on.
    PW_ASSERT(start.has_value());
    std::vector<uint32_t> stack = {*start};
    std::vector<bool> seen = {true};
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      // The ranges of the state that hold each byte, in the state's order.
      for (auto& bucket : by_byte_) bucket.clear();
      for (uint32_t ip : dfa_.states[s].instructions) {
        const Inst& inst = dfa_.insts[ip];
        if (inst.op != Inst::Op::Range) continue;
        // An empty range such as 1 to 0 adds no byte. The counter is wider than a byte, so a range
        // ending at 255 does not wrap.
        for (uint32_t b = inst.a; b <= inst.b; ++b) by_byte_[b].push_back(ip);
      }
      for (uint32_t b = 0; b < 256; ++b) {
        // Neighbouring bytes held by the same ranges lead to the same state.
        if (b > 0 && by_byte_[b] == by_byte_[b - 1]) {
          dfa_.states[s].next[b] = dfa_.states[s].next[b - 1];
          continue;
        }
        next.clear();
        // Having read the byte, each range goes on at the instruction after it. The ranges are
        // taken in the state's order, which fixes the order of the new state.
        for (uint32_t ip : by_byte_[b]) add(next, ip + 1);
        // May append to dfa_.states and move its storage, so states are indexed again each time
        // and no reference is held across this call.
        const auto ns = cached_state(next);
        dfa_.states[s].next[b] = ns ? *ns : Regex::kDead;
        if (ns) {
          if (seen.size() <= *ns) seen.resize(*ns + 1, false);
          if (!seen[*ns]) {
            seen[*ns] = true;
            stack.push_back(*ns);
          }
        }
        // Tested after each byte, so the count passes the limit by at most one state before the
        // build gives up.
        if (dfa_.states.size() > Regex::kStateLimit) {
          return std::unexpected(
              RegexError{RegexError::Kind::SizeLimitStates, Regex::kStateLimit, {}});
        }
      }
    }
    return std::move(dfa_);
  }

 private:
  // Adds the closure of instruction i: jumps and splits are followed.
  void add(SparseSet& set, uint32_t i) {
    std::vector<uint32_t>& todo = todo_;
    todo.assign(1, i);
    while (!todo.empty()) {
      uint32_t ip = todo.back();
      todo.pop_back();
      // Stopping at an instruction already in the set also ends the cycles that nested loops such
      // as (a*)* form without reading a byte.
      while (!set.contains(ip)) {
        set.insert(ip);
        const Inst& inst = dfa_.insts[ip];
        if (inst.op == Inst::Op::Jump) {
          ip = inst.a;
        } else if (inst.op == Inst::Op::Split) {
          // The first branch goes before the second.
          todo.push_back(inst.b);
          ip = inst.a;
        } else {
          break;
        }
      }
    }
  }

  std::optional<uint32_t> cached_state(const SparseSet& set) {
    key_.clear();
    bool is_match = false;
    for (uint32_t ip : set.items()) {
      const Inst& inst = dfa_.insts[ip];
      // Jumps and splits are left out of the key, since they read nothing: two sets that differ
      // only in them are the same state. The order does count, so the same ranges in another order
      // make another state.
      if (inst.op == Inst::Op::Range || inst.op == Inst::Op::Match) {
        key_.push_back(ip);
        is_match |= inst.op == Inst::Op::Match;
      }
    }
    // Nothing left to read and no match: build records this as kDead.
    if (key_.empty()) return std::nullopt;
    // The next free number is offered and used only if the key is new; otherwise the number of the
    // existing state comes back. The map copies key_, which can therefore be reused.
    auto [it, inserted] = cache_.try_emplace(key_, uint32_t(dfa_.states.size()));
    if (inserted) {
      Regex::DfaState st;
      st.instructions = key_;
      st.next.fill(Regex::kDead);
      st.is_match = is_match;
      dfa_.states.push_back(std::move(st));
    }
    return it->second;
  }

  Regex::Dfa dfa_;
  std::map<std::vector<uint32_t>, uint32_t> cache_;
  std::vector<uint32_t> key_;
  std::vector<uint32_t> todo_;
  std::array<std::vector<uint32_t>, 256> by_byte_;
};

}  // namespace

std::string RegexError::to_string() const {
  switch (kind) {
    case Kind::Parse:
      return message;
    case Kind::SizeLimitBytes:
      return fmt::format("Compiled regex exceeds size limit of {} bytes", limit);
    case Kind::SizeLimitStates:
      return fmt::format("Compiled regex exceeds size limit of {} states", limit);
    case Kind::LazyRepetition:
      return "Lazy reptition operators such as '+?' are not allowed.";
    case Kind::EmptyMatch:
      return "Empty match operators are not allowed (hopefully temporary).";
    case Kind::ByteClass:
      return "Byte literals are not allowed.";
  }
  return {};
}

std::expected<Regex, RegexError> Regex::with_size_limit(size_t size_limit,
                                                        std::string_view pattern) {
  auto hir = regex_syntax::parse(pattern);
  if (!hir) return std::unexpected(RegexError{RegexError::Kind::Parse, 0, hir.error().to_string()});
  // size_limit bounds the instructions only. The number of DFA states has its own fixed limit in
  // DfaBuilder.
  auto insts = Compiler(size_limit).compile(*hir);
  if (!insts) return std::unexpected(insts.error());
  auto dfa = DfaBuilder(std::move(*insts)).build();
  if (!dfa) return std::unexpected(dfa.error());
  return Regex(std::string(pattern), std::make_shared<const Dfa>(std::move(*dfa)));
}

// The whole key has to match, not a part of it: the pattern a rejects "ab", because the state
// after 'a' has no transition on 'b'.
bool Regex::matches(std::string_view key) const {
  State s = start();
  for (unsigned char b : key) {
    s = accept(s, b);
    if (s == kDead) return false;
  }
  return is_match(s);
}

std::string Regex::debug_string() const {
  std::string out = fmt::format("Regex({:?})\n", pattern_);
  for (size_t i = 0; i < dfa_->insts.size(); ++i) {
    const Inst& inst = dfa_->insts[i];
    switch (inst.op) {
      case Inst::Op::Match:
        out += fmt::format("{:03}: Match\n", i);
        break;
      case Inst::Op::Jump:
        out += fmt::format("{:03}: JUMP {}\n", i, inst.a);
        break;
      case Inst::Op::Split:
        out += fmt::format("{:03}: SPLIT {}, {}\n", i, inst.a, inst.b);
        break;
      case Inst::Op::Range:
        out += fmt::format("{:03}: RANGE {:X}-{:X}\n", i, inst.a, inst.b);
        break;
    }
  }
  out += "------------\n";
  for (size_t i = 0; i < dfa_->states.size(); ++i) {
    const DfaState& st = dfa_->states[i];
    out +=
        fmt::format("{:03}{}: {}\n", i, st.is_match ? "*" : " ", fmt::join(st.instructions, ", "));
    for (int b = 0; b < 256; ++b) {
      // Bytes without an entry lead to the dead state. They are left out to keep the listing
      // short.
      if (st.next[b] != kDead) out += fmt::format("  {:X} => {}\n", b, st.next[b]);
    }
  }
  return out;
}

}  // namespace tessivo::fst
