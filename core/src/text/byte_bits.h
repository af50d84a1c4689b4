// The lower-case letters of a text as bits, and whether it holds a line
// feed: the letters of a name, and the sketch's letters and line feeds of a
// path, in one pass over the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pw::core {

// The bit letter_bits sets for a line feed, above the 26 of the letters.
inline constexpr uint32_t kLineFeedLetterBit = uint32_t{1} << 31;

// Bit k for 'a' + k, kLineFeedLetterBit for a line feed, 0 for other bytes.
inline constexpr std::array<uint32_t, 256> kLetterBits = [] {
  std::array<uint32_t, 256> bits{};
  for (unsigned k = 0; k < 26; ++k) bits['a' + k] = uint32_t{1} << k;
  bits['\n'] = kLineFeedLetterBit;
  return bits;
}();

// letter_bits a byte at a time.
inline uint32_t letter_bits_portable(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Two chains of ors, so that neither waits on the other.
  uint32_t even = 0, odd = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    even |= kLetterBits[s[i]];
    odd |= kLetterBits[s[i + 1]];
  }
  if (i < n) even |= kLetterBits[s[i]];
  return even | odd;
}

// True when the text holds a byte of 0x80 or more.
inline bool beyond_ascii_portable(std::string_view text) {
  unsigned char all = 0;
  for (const char c : text) all |= static_cast<unsigned char>(c);
  return (all & 0x80) != 0;
}

#if defined(__x86_64__)
namespace letters_detail {

inline const bool kWide = __builtin_cpu_supports("avx2");

// The letters of 32 bytes at a time, gathered apart by the byte of the answer
// they belong to: 'a' + k sets bit k % 8 in group k / 8.
struct Groups {
  __m256i group[4];
  __m256i line_feeds;
  __m256i bytes;  // every byte read, or-ed together
};

__attribute__((target("avx2"))) inline void add(__m256i bytes, Groups& to) {
  const __m256i index = _mm256_sub_epi8(bytes, _mm256_set1_epi8('a'));
  const __m256i letter = _mm256_cmpeq_epi8(_mm256_min_epu8(index, _mm256_set1_epi8(25)), index);
  const __m256i bit =
      _mm256_and_si256(_mm256_shuffle_epi8(_mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4,
                                                            8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32,
                                                            64, -128, 1, 2, 4, 8, 16, 32, 64, -128),
                                           _mm256_and_si256(index, _mm256_set1_epi8(7))),
                       letter);
  const __m256i group = _mm256_and_si256(index, _mm256_set1_epi8(0x18));
  for (int g = 0; g < 4; ++g) {
    to.group[g] = _mm256_or_si256(
        to.group[g], _mm256_and_si256(bit, _mm256_cmpeq_epi8(
                                               group, _mm256_set1_epi8(static_cast<char>(8 * g)))));
  }
  to.line_feeds = _mm256_or_si256(to.line_feeds, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n')));
  to.bytes = _mm256_or_si256(to.bytes, bytes);
}

// The two halves of a group or-ed together.
__attribute__((target("avx2"))) inline __m128i fold(__m256i both) {
  return _mm_or_si128(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
}

// The four groups or-ed down to one byte each, in their places of the answer.
__attribute__((target("avx2"))) inline uint32_t answer(const Groups& groups) {
  const __m128i g[4] = {fold(groups.group[0]), fold(groups.group[1]), fold(groups.group[2]),
                        fold(groups.group[3])};
  const __m128i low = _mm_or_si128(_mm_unpacklo_epi8(g[0], g[1]), _mm_unpackhi_epi8(g[0], g[1]));
  const __m128i high = _mm_or_si128(_mm_unpacklo_epi8(g[2], g[3]), _mm_unpackhi_epi8(g[2], g[3]));
  __m128i words = _mm_or_si128(_mm_unpacklo_epi16(low, high), _mm_unpackhi_epi16(low, high));
  words = _mm_or_si128(words, _mm_srli_si128(words, 8));
  words = _mm_or_si128(words, _mm_srli_si128(words, 4));
  const auto letters = static_cast<uint32_t>(_mm_cvtsi128_si32(words));
  return letters | (_mm256_movemask_epi8(groups.line_feeds) != 0 ? kLineFeedLetterBit : 0);
}

// letter_bits of a text of at least four bytes. Bytes are read only inside
// the text: a text not a multiple of the load reads its last bytes again
// (an or does not mind), a shorter one is loads from its two ends, the rest
// of the vector zeros (neither a letter nor a line feed).
// With `beyond_ascii`, also tells whether the text holds a byte of 0x80 or
// more.
__attribute__((target("avx2"))) inline uint32_t wide(const char* s, size_t n,
                                                     bool* beyond_ascii = nullptr) {
  Groups groups{{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                 _mm256_setzero_si256()},
                _mm256_setzero_si256(),
                _mm256_setzero_si256()};
  const auto load16 = [](const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  if (n >= 32) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), groups);
    }
    if (i < n) add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n - 32)), groups);
  } else if (n >= 16) {
    add(_mm256_set_m128i(load16(s + n - 16), load16(s)), groups);
  } else if (n >= 8) {
    const __m128i ends =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + n - 8)));
    add(_mm256_set_m128i(_mm_setzero_si128(), ends), groups);
  } else {
    uint32_t head = 0, tail = 0;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    add(_mm256_setr_epi32(static_cast<int>(head), static_cast<int>(tail), 0, 0, 0, 0, 0, 0),
        groups);
  }
  if (beyond_ascii != nullptr) *beyond_ascii = _mm256_movemask_epi8(groups.bytes) != 0;
  return answer(groups);
}

}  // namespace letters_detail
#endif

// Bit k set when the text holds 'a' + k, and kLineFeedLetterBit when it
// holds a line feed.
inline uint32_t letter_bits(std::string_view text) {
#if defined(__x86_64__)
  if (letters_detail::kWide && text.size() >= 4) {
    return letters_detail::wide(text.data(), text.size());
  }
#endif
  return letter_bits_portable(text);
}

// letter_bits of the text, and in `beyond_ascii` whether it holds a byte of
// 0x80 or more (a name that does not holds no reading), in the same pass.
inline uint32_t letter_bits(std::string_view text, bool& beyond_ascii) {
#if defined(__x86_64__)
  if (letters_detail::kWide && text.size() >= 4) {
    return letters_detail::wide(text.data(), text.size(), &beyond_ascii);
  }
#endif
  beyond_ascii = beyond_ascii_portable(text);
  return letter_bits_portable(text);
}

}  // namespace pw::core
