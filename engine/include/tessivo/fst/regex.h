// A regular expression compiled into a deterministic automaton over bytes,
// for filtering FST streams, term streams and sorted-string-table lookups. A
// key matches when the whole key matches the expression. The DFA is built
// eagerly (every state, all 256 bytes), so matching costs one table lookup
// per byte; copies share the compiled DFA.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::fst {

// Why a pattern did not compile.
struct RegexError {
  enum class Kind { Parse, SizeLimitBytes, SizeLimitStates, LazyRepetition, EmptyMatch, ByteClass };
  Kind kind = Kind::Parse;
  size_t limit = 0;     // SizeLimitBytes, SizeLimitStates
  std::string message;  // Parse: the parser's text

  std::string to_string() const;
};

class Regex {
 public:
  // The size limit every caller passes: 10 MiB of instructions.
  static constexpr size_t kDefaultSizeLimit = 10 * 1024 * 1024;
  static constexpr size_t kStateLimit = 1000;

  // Parses and compiles pattern; the instructions (24 bytes each) must stay
  // within size_limit and the DFA within 1,000 states.
  static std::expected<Regex, RegexError> with_size_limit(size_t size_limit,
                                                          std::string_view pattern);
  static std::expected<Regex, RegexError> create(std::string_view pattern) {
    return with_size_limit(kDefaultSizeLimit, pattern);
  }

  // The automaton: a state index, or kDead once no key can match.
  using State = uint32_t;
  static constexpr State kDead = ~uint32_t{0};
  State start() const { return 0; }
  bool is_match(State s) const { return s != kDead && dfa_->states[s].is_match; }
  bool can_match(State s) const { return s != kDead; }
  State accept(State s, uint8_t b) const { return s == kDead ? kDead : dfa_->states[s].next[b]; }

  // Whether the whole key matches.
  bool matches(std::string_view key) const;
  const std::string& pattern() const { return pattern_; }
  size_t state_count() const { return dfa_->states.size(); }
  // "Regex({:?})", then the instructions and the states with their
  // transitions, for diagnostics.
  std::string debug_string() const;

  struct Inst {
    enum class Op : uint8_t { Match, Jump, Split, Range };
    Op op = Op::Match;
    uint32_t a = 0;  // Jump: target; Split: first; Range: low byte
    uint32_t b = 0;  // Split: second; Range: high byte
  };
  struct DfaState {
    std::vector<uint32_t> instructions;
    std::array<State, 256> next;
    bool is_match = false;
  };
  struct Dfa {
    std::vector<Inst> insts;
    std::vector<DfaState> states;
  };

 private:
  Regex(std::string pattern, std::shared_ptr<const Dfa> dfa)
      : pattern_(std::move(pattern)), dfa_(std::move(dfa)) {}

  std::string pattern_;
  std::shared_ptr<const Dfa> dfa_;
};

}  // namespace tessivo::fst
