// Levenshtein automata: for a text and a largest edit distance (0, 1 or 2,
// counted in code points; with `transposition_cost_one` swapping two
// adjacent characters is one edit), a deterministic automaton over UTF-8
// bytes that accepts exactly the keys within that distance of the text, or
// in prefix mode the keys having a prefix within it. States are rows of 256
// byte transitions; state 0 is dead.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tessivo {

class LevenshteinDfa {
 public:
  using State = uint32_t;
  static constexpr State kDead = 0;

  State start() const { return start_; }
  State accept(State s, uint8_t b) const { return rows_[s][b]; }
  bool is_match(State s) const { return matches_[s]; }
  bool can_match(State s) const { return s != kDead; }
  size_t num_states() const { return rows_.size(); }

  // Whether the whole key is accepted.
  bool accepts(std::string_view key) const;

 private:
  friend class LevenshteinBuilder;
  std::vector<std::array<State, 256>> rows_;
  std::vector<bool> matches_;
  State start_ = kDead;
};

class LevenshteinBuilder {
 public:
  // Requires distance <= 2 (a caller error otherwise).
  LevenshteinBuilder(uint8_t distance, bool transposition_cost_one);

  // The text must be valid UTF-8 (a caller error otherwise).
  LevenshteinDfa build_dfa(std::string_view text) const { return build(text, false); }
  LevenshteinDfa build_prefix_dfa(std::string_view text) const { return build(text, true); }

  uint8_t distance() const { return distance_; }
  bool transposition_cost_one() const { return transposition_; }

  // The process-wide builder of (distance <= 2, transposition rule), made
  // once on first use and shared.
  static const LevenshteinBuilder& shared(uint8_t distance, bool transposition_cost_one);

 private:
  LevenshteinDfa build(std::string_view text, bool prefix) const;
  uint8_t distance_;
  bool transposition_;
};

}  // namespace tessivo
