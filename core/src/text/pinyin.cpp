/*
 * Looks up the pinyin readings of a character in the generated tables. A two-level page table
 * turns the character into a list number, and two neighbouring entries of the start table bound
 * that list's readings. Letter masks are worked out per list rather than per character, all at
 * once on the first request, and only read after that.
 */
#include "core/text/pinyin.h"

#include <vector>

#include "text/unicode_tables.h"

namespace pw::core {
namespace {

uint16_t list_of(char32_t c) {
  // Larger values would index past the end of kPageOf, so they get list 0, whose empty range gives
  // callers no readings.
  if (c >= 0x110000) return 0;
  return tables::kPages[tables::kPageOf[c >> 8]][c & 0xFF];
}

}  // namespace

std::span<const std::string_view> pinyin_readings(char32_t c) {
  uint16_t list = list_of(c);
  uint32_t begin = tables::kListStart[list];
  uint32_t end = tables::kListStart[list + 1];
  return {tables::kListReadings + begin, end - begin};
}

std::string_view principal_reading(char32_t c) {
  auto readings = pinyin_readings(c);
  return readings.empty() ? std::string_view() : readings.front();
}

bool is_polyphone(char32_t c) { return pinyin_readings(c).size() >= 2; }

namespace {

// The letters of every list of readings, worked out once.
const std::vector<ReadingLetters>& letters_by_list() {
  // The language runs this initialiser once even when several threads arrive together, so callers
  // need no lock.
  static const std::vector<ReadingLetters> by_list = [] {
    std::vector<ReadingLetters> lists(tables::kListCount);
    for (size_t list = 0; list < tables::kListCount; ++list) {
      const uint32_t begin = tables::kListStart[list];
      const uint32_t end = tables::kListStart[list + 1];
      ReadingLetters& bits = lists[list];
      if (end - begin >= 2) bits.all = kPolyphoneBit;
      for (uint32_t r = begin; r < end; ++r) {
        const std::string_view reading = tables::kListReadings[r];
        for (const char letter : reading)
          if (letter >= 'a' && letter <= 'z') bits.all |= uint32_t{1} << (letter - 'a');
        if (!reading.empty() && reading[0] >= 'a' && reading[0] <= 'z') {
          // For the readings "zhong" and "chong", `first` gets bits 25 and 2, while `all` also
          // gets those of h, o, n and g.
          bits.first |= uint32_t{1} << (reading[0] - 'a');
        }
      }
    }
    return lists;
  }();
  return by_list;
}

}  // namespace

ReadingLetters reading_letters_of(char32_t c) { return letters_by_list()[list_of(c)]; }

CharacterReadings character_readings(char32_t c) {
  const uint16_t list = list_of(c);
  const uint32_t begin = tables::kListStart[list];
  const uint32_t end = tables::kListStart[list + 1];
  return {begin == end ? std::string_view() : tables::kListReadings[begin],
          letters_by_list()[list].all};
}

uint32_t reading_letters(char32_t c) { return reading_letters_of(c).all; }

}  // namespace pw::core
