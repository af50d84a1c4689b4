// The byte-level filter that FST streams, term streams and sorted-string-table
// streams are instantiated with. Each automaton type gets its own stream
// instance, so filtering costs no indirect call per byte.
#pragma once

#include <concepts>
#include <cstdint>

namespace tessivo::fst {

// start(): the state before any byte. is_match(s): a key ending in s is
// accepted. can_match(s): false when no continuation from s can be accepted,
// so a stream prunes the subtree. accept(s, b): the state after byte b.
template <typename A>
concept Automaton = std::copyable<typename A::State> &&
    requires(const A& a, const typename A::State& s, uint8_t b) {
  { a.start() } -> std::same_as<typename A::State>;
  { a.is_match(s) } -> std::convertible_to<bool>;
  { a.can_match(s) } -> std::convertible_to<bool>;
  { a.accept(s, b) } -> std::same_as<typename A::State>;
};

// Accepts every key: the automaton of plain range streams.
struct AlwaysMatch {
  struct State {};
  State start() const { return {}; }
  bool is_match(State) const { return true; }
  bool can_match(State) const { return true; }
  State accept(State, uint8_t) const { return {}; }
};

}  // namespace tessivo::fst
