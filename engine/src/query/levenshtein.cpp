/*
 * Compiles a text into a byte-level automaton that accepts the UTF-8 keys within a small edit
 * distance of it, or, in prefix mode, keys that begin with such a match. The text is decoded to
 * code points and simulated as sets of edit states; a subset construction numbers those sets; each
 * number then becomes a 256-entry byte row, with extra states for the middle of multi-byte
 * characters. Builders are kept one per distance and transposition setting and shared, while each
 * call to build works on its own tables.
 */
#include "tessivo/query/levenshtein.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "base/internal_fault.h"

namespace tessivo {
namespace {

// The code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    PW_ASSERT_MSG(i + len <= text.size(), "the text is not valid UTF-8");
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds six bits: 0xC3 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::vector<uint8_t> utf8(char32_t c) {
  if (c < 0x80) return {static_cast<uint8_t>(c)};
  if (c < 0x800)
    return {static_cast<uint8_t>(0xC0 | (c >> 6)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
  if (c < 0x10000)
    return {static_cast<uint8_t>(0xE0 | (c >> 12)), static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<uint8_t>(0x80 | (c & 0x3F))};
  return {static_cast<uint8_t>(0xF0 | (c >> 18)), static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)),
          static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
}

// The automaton over characters: states are sets of (query position i,
// edits used e, pending transposition t), encoded as (i * 3 + e) * 2 + t.
class CharAutomaton {
 public:
  CharAutomaton(std::vector<char32_t> query, uint32_t distance, bool transposition)
      : q_(std::move(query)), d_(distance), transposition_(transposition) {
    for (char32_t c : q_)
      if (std::find(alphabet_.begin(), alphabet_.end(), c) == alphabet_.end())
        alphabet_.push_back(c);
  }

  using Set = std::vector<uint32_t>;
  const std::vector<char32_t>& alphabet() const { return alphabet_; }
  size_t n() const { return q_.size(); }

  Set start() const { return closure({code(0, 0, false)}); }
  // Class k < alphabet size is that character; the last class any other.
  Set step(const Set& set, size_t k) const {
    const bool known = k < alphabet_.size();
    const char32_t c = known ? alphabet_[k] : 0;
    // Testing known matters because c is 0 for the last class, which would otherwise match a
    // U+0000 in the text.
    const auto is = [&](size_t pos) { return known && pos < q_.size() && q_[pos] == c; };
    Set out;
    for (uint32_t s : set) {
      const uint32_t t = s % 2, e = (s / 2) % 3, i = s / 6;
      // A pending transposition has already read q_[i + 1] and paid its edit, so it must now read
      // q_[i] and moves past both. With query "ab" and key "ba", 'b' leads to (0, 1, pending) and
      // 'a' to (2, 1): one edit, not two.
      if (t) {
        if (is(i)) out.push_back(code(i + 2, e, false));
        continue;
      }
      if (is(i)) out.push_back(code(i + 1, e, false));
      if (e < d_) {
        // The character read is extra in the key: the query position stays put and one edit is
        // spent.
        out.push_back(code(i, e + 1, false));
        // The character read stands in place of q_[i], so both sides move on.
        if (i < q_.size()) out.push_back(code(i + 1, e + 1, false));
        if (transposition_ && i + 1 < q_.size() && is(i + 1) && !is(i))
          out.push_back(code(i, e + 1, true));
      }
    }
    return closure(std::move(out));
  }
  bool accepting(const Set& set) const {
    return std::any_of(set.begin(), set.end(),
                       [&](uint32_t s) { return s % 2 == 0 && s / 6 == q_.size(); });
  }

 private:
  // Three values of e are enough because the distance is at most 2. Position 2 with one edit and a
  // pending transposition is (2 * 3 + 1) * 2 + 1 = 15, which decodes as 15 % 2 = 1, 7 % 3 = 1 and
  // 15 / 6 = 2.
  static uint32_t code(uint32_t i, uint32_t e, bool t) { return (i * 3 + e) * 2 + (t ? 1 : 0); }
  // Adds the skipped query characters (deletions), then sorts.
  Set closure(Set set) const {
    // The loop runs by index because it appends to the set it walks, and the added states are
    // visited in turn: at distance 2, (0, 0) adds (1, 1), which adds (2, 2).
    for (size_t k = 0; k < set.size(); ++k) {
      const uint32_t s = set[k], t = s % 2, e = (s / 2) % 3, i = s / 6;
      if (!t && e < d_ && i < q_.size()) set.push_back(code(i + 1, e + 1, false));
    }
    // Sorted and free of duplicates, equal sets have equal vectors, which build needs to use them
    // as map keys.
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
  }

  std::vector<char32_t> q_;
  std::vector<char32_t> alphabet_;
  uint32_t d_;
  bool transposition_;
};

}  // namespace

bool LevenshteinDfa::accepts(std::string_view key) const {
  State s = start_;
  // Stopping early would not change the answer: the dead state and the accept-everything state
  // lead back to themselves on every byte.
  for (char c : key) s = accept(s, static_cast<uint8_t>(c));
  return is_match(s);
}

LevenshteinBuilder::LevenshteinBuilder(uint8_t distance, bool transposition_cost_one)
    : distance_(distance), transposition_(transposition_cost_one) {
  PW_ASSERT_MSG(distance <= 2, "the edit distance must be at most 2");
}

const LevenshteinBuilder& LevenshteinBuilder::shared(uint8_t distance,
                                                     bool transposition_cost_one) {
  PW_ASSERT_MSG(distance <= 2, "the edit distance must be at most 2");
  static std::once_flag once[3][2];
  static const LevenshteinBuilder* builders[3][2];
  const int t = transposition_cost_one ? 1 : 0;
  // Each builder is made once, even under concurrent first calls, and is never deleted, so the
  // returned reference stays valid until the program ends.
  std::call_once(once[distance][t], [&] {
    builders[distance][t] = new LevenshteinBuilder(distance, transposition_cost_one);
  });
  return *builders[distance][t];
}

LevenshteinDfa LevenshteinBuilder::build(std::string_view text, bool prefix) const {
  const CharAutomaton nfa(code_points(text), distance_, transposition_);
  // Characters that do not occur in the text all behave alike, so one extra class stands for them.
  const size_t classes = nfa.alphabet().size() + 1;
  // Subset construction over character classes; -1 is dead, -2 accepts
  // everything (prefix mode, once the text is matched).
  constexpr int kDeadSet = -1, kAll = -2;
  std::map<CharAutomaton::Set, int> ids;
  std::vector<CharAutomaton::Set> sets;
  std::vector<std::vector<int>> next;
  const auto id_of = [&](CharAutomaton::Set set) -> int {
    if (set.empty()) return kDeadSet;
    // Once a prefix of the key has matched, whatever follows is accepted, so such sets collapse
    // into one state and are not explored further.
    if (prefix && nfa.accepting(set)) return kAll;
    auto [it, fresh] = ids.emplace(set, static_cast<int>(sets.size()));
    if (fresh) sets.push_back(std::move(set));
    return it->second;
  };
  const int start = id_of(nfa.start());
  // sets doubles as the work list: id_of appends each new set to it, and the loop ends when no
  // step finds another. Row s of next belongs to sets[s].
  for (size_t s = 0; s < sets.size(); ++s) {
    std::vector<int> row(classes);
    for (size_t k = 0; k < classes; ++k) row[k] = id_of(nfa.step(sets[s], k));
    next.push_back(std::move(row));
  }

  // Bytes: state 0 dead, 1 accepts everything, then one state per
  // character state, then states inside multi-byte characters.
  LevenshteinDfa dfa;
  // Character state s gets byte state 2 + s, so these rows must be in place before inside appends
  // its own.
  dfa.rows_.resize(2 + sets.size());
  dfa.matches_.resize(2 + sets.size(), false);
  dfa.rows_[0].fill(0);
  dfa.rows_[1].fill(1);
  dfa.matches_[1] = true;
  const auto byte_state = [&](int set) -> uint32_t {
    return set == kDeadSet ? 0 : set == kAll ? 1 : static_cast<uint32_t>(2 + set);
  };
  std::vector<std::vector<uint8_t>> encodings;
  for (char32_t c : nfa.alphabet()) encodings.push_back(utf8(c));
  const auto class_of = [&](const std::vector<uint8_t>& bytes) {
    for (size_t k = 0; k < encodings.size(); ++k)
      if (encodings[k] == bytes) return k;
    return encodings.size();
  };
  const auto starts_some = [&](const std::vector<uint8_t>& bytes) {
    return std::any_of(encodings.begin(), encodings.end(), [&](const auto& e) {
      return e.size() > bytes.size() && std::equal(bytes.begin(), bytes.end(), e.begin());
    });
  };
  // Inside a character: (char state, bytes so far or empty when they begin
  // no character of the text, bytes still to come).
  std::map<std::tuple<int, std::vector<uint8_t>, size_t>, uint32_t> inner;
  // Returns the state reached inside a character, made once per key. Leads that begin no character
  // of the text share states: for a text of just "é" (C3 A9), C3 keeps its byte, while C4 and C5
  // are both cleared to the same key with one byte to come.
  const auto inside = [&](auto& self, int s, std::vector<uint8_t> bytes, size_t len) -> uint32_t {
    const size_t remaining = len - bytes.size();
    if (!starts_some(bytes)) bytes.clear();
    auto key = std::make_tuple(s, bytes, remaining);
    if (auto it = inner.find(key); it != inner.end()) return it->second;
    const auto id = static_cast<uint32_t>(dfa.rows_.size());
    inner.emplace(key, id);
    dfa.rows_.emplace_back().fill(0);
    dfa.matches_.push_back(false);
    // The row is filled locally because the recursive calls append to dfa.rows_, which may move
    // its storage.
    std::array<uint32_t, 256> row{};
    for (uint32_t x = 0x80; x <= 0xBF; ++x) {
      if (remaining == 1) {
        std::vector<uint8_t> full = bytes;
        full.push_back(static_cast<uint8_t>(x));
        const size_t k = bytes.empty() ? encodings.size() : class_of(full);
        row[x] = byte_state(next[static_cast<size_t>(s)][k]);
      } else {
        std::vector<uint8_t> more = bytes;
        if (!more.empty()) more.push_back(static_cast<uint8_t>(x));
        // With no bytes kept, len is simply the number of bytes to come, hence one less at each
        // level.
        row[x] = more.empty() ? self(self, s, {}, remaining - 1 + 0) : self(self, s, more, len);
      }
    }
    dfa.rows_[id] = row;
    return id;
  };
  for (size_t s = 0; s < sets.size(); ++s) {
    std::array<uint32_t, 256> row{};
    for (uint32_t b = 0; b < 0x80; ++b)
      row[b] = byte_state(next[s][class_of({static_cast<uint8_t>(b)})]);
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot begin a UTF-8 character, so their entries stay 0,
    // the dead state.
    for (uint32_t b = 0xC2; b <= 0xF4; ++b) {
      const size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      row[b] = inside(inside, static_cast<int>(s), {static_cast<uint8_t>(b)}, len);
    }
    dfa.rows_[2 + s] = row;
    dfa.matches_[2 + s] = nfa.accepting(sets[s]);
  }
  // An empty text in prefix mode accepts at once: start is kAll, no character state exists, and
  // the automaton starts in state 1.
  dfa.start_ = byte_state(start);
  return dfa;
}

}  // namespace tessivo
