#include "catalogue/pool_scan.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pw::core {

PoolScan scan_pool_portable(std::string_view pool, uint32_t* crc) {
  PoolScan out;
  out.utf8 = is_utf8(pool);
  if (out.utf8) {
    out.holds_nul = std::memchr(pool.data(), 0, pool.size()) != nullptr;
    out.slash_pairs =
        pool.find("//") != std::string_view::npos || pool.find("/.") != std::string_view::npos;
  }
  if (crc != nullptr) *crc = libdeflate_crc32(*crc, pool.data(), pool.size());
  return out;
}

#if defined(__x86_64__)
namespace {

// Every ill-formed place in UTF-8 text shows in a pair of adjacent bytes,
// except a missing or surplus continuation of a three- or four-byte sequence,
// which shows in the two or three bytes before a continuation. Each pair is
// classified by three table lookups, by the first byte's high and low
// nibble and the second byte's high nibble; each lookup answers the kinds of
// fault the pair may be, and the pair is a fault of every kind all three
// agree on. Kinds:
constexpr uint8_t kTooShort = 1 << 0;   // a lead byte not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;    // a continuation after an ASCII byte
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F: a three-byte form of a shorter sequence
constexpr uint8_t kTooLarge = 1 << 3;   // F4 90..BF and F5..FF 90..BF: above U+10FFFF
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF: U+D800..U+DFFF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0 or C1 and a continuation
// One bit for two kinds that differ in the first byte's low nibble: F5..FF
// 80..8F (above U+10FFFF) and F0 80..8F (a four-byte form of a shorter one).
constexpr uint8_t kLowContinuation = 1 << 6;
// A continuation after a continuation: right exactly where a three- or
// four-byte lead stands two or three bytes before.
constexpr uint8_t kTwoContinuations = 1 << 7;
constexpr uint8_t kAny = kTooShort | kTooLong | kTwoContinuations;

// By the first byte's high nibble.
constexpr uint8_t kFirstHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoContinuations,
    kTwoContinuations,
    kTwoContinuations,
    kTwoContinuations,
    kTooShort | kOverlong2,                    // C_
    kTooShort,                                 // D_
    kTooShort | kOverlong3 | kSurrogate,       // E_
    kTooShort | kTooLarge | kLowContinuation,  // F_
};
// By the first byte's low nibble.
constexpr uint8_t kFirstLow[16] = {
    kAny | kOverlong3 | kOverlong2 | kLowContinuation,  // _0: C0, E0, F0
    kAny | kOverlong2,                                  // _1: C1
    kAny,
    kAny,
    kAny | kTooLarge,  // _4: F4
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation | kSurrogate,  // _D: ED
    kAny | kTooLarge | kLowContinuation,
    kAny | kTooLarge | kLowContinuation,
};
// By the second byte's high nibble.
constexpr uint8_t kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kLowContinuation,  // 8_
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,         // 9_
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,         // A_
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,         // B_
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

__attribute__((target("avx2"))) __m256i table_of(const uint8_t (&table)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

struct WideScan {
  __m256i first_high, first_low, second_high, nibble, third_lead, fourth_lead, top_bit, zero,
      tail_room, slash, dot;
  __m256i previous, errors, nuls, slash_pairs;

  __attribute__((target("avx2"))) WideScan() {
    first_high = table_of(kFirstHigh);
    first_low = table_of(kFirstLow);
    second_high = table_of(kSecondHigh);
    nibble = _mm256_set1_epi8(0x0F);
    third_lead = _mm256_set1_epi8(static_cast<char>(0xE0 - 1));
    fourth_lead = _mm256_set1_epi8(static_cast<char>(0xF0 - 1));
    top_bit = _mm256_set1_epi8(static_cast<char>(0x80));
    zero = _mm256_setzero_si256();
    slash = _mm256_set1_epi8('/');
    dot = _mm256_set1_epi8('.');
    // The largest byte each of the last three places of a chunk may hold for
    // the chunk to end on a whole sequence.
    alignas(32) uint8_t room[32];
    std::memset(room, 0xFF, sizeof room);
    room[29] = 0xF0 - 1;
    room[30] = 0xE0 - 1;
    room[31] = 0xC0 - 1;
    tail_room = _mm256_load_si256(reinterpret_cast<const __m256i*>(room));
    previous = zero;
    errors = zero;
    nuls = zero;
    slash_pairs = zero;
  }

  // Nonzero where the chunk before ends inside a sequence.
  __attribute__((target("avx2"))) __m256i unfinished() const {
    return _mm256_subs_epu8(previous, tail_room);
  }

  __attribute__((target("avx2"))) void add(__m256i chunk) {
    nuls = _mm256_or_si256(nuls, _mm256_cmpeq_epi8(chunk, zero));
    // The bytes one, two and three places before each byte of the chunk.
    const __m256i joined = _mm256_permute2x128_si256(previous, chunk, 0x21);
    const __m256i before1 = _mm256_alignr_epi8(chunk, joined, 15);
    slash_pairs = _mm256_or_si256(slash_pairs,
                                  _mm256_and_si256(_mm256_cmpeq_epi8(before1, slash),
                                                   _mm256_or_si256(_mm256_cmpeq_epi8(chunk, slash),
                                                                   _mm256_cmpeq_epi8(chunk, dot))));
    if (_mm256_movemask_epi8(chunk) == 0) {
      // ASCII alone is a fault only where the chunk before was unfinished.
      errors = _mm256_or_si256(errors, unfinished());
      previous = chunk;
      return;
    }
    const __m256i before2 = _mm256_alignr_epi8(chunk, joined, 14);
    const __m256i before3 = _mm256_alignr_epi8(chunk, joined, 13);
    const __m256i high1 = _mm256_and_si256(_mm256_srli_epi16(before1, 4), nibble);
    const __m256i low1 = _mm256_and_si256(before1, nibble);
    const __m256i high2 = _mm256_and_si256(_mm256_srli_epi16(chunk, 4), nibble);
    const __m256i pair = _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(first_high, high1),
                                                           _mm256_shuffle_epi8(first_low, low1)),
                                          _mm256_shuffle_epi8(second_high, high2));
    // Where a three- or four-byte lead stands two or three places before,
    // the byte must be a continuation after a continuation, and only there.
    const __m256i leads = _mm256_or_si256(_mm256_subs_epu8(before2, third_lead),
                                          _mm256_subs_epu8(before3, fourth_lead));
    const __m256i wanted = _mm256_and_si256(_mm256_cmpgt_epi8(leads, zero), top_bit);
    errors = _mm256_or_si256(errors, _mm256_xor_si256(pair, wanted));
    previous = chunk;
  }

  __attribute__((target("avx2"))) PoolScan finish() {
    errors = _mm256_or_si256(errors, unfinished());
    PoolScan out;
    out.utf8 = _mm256_testz_si256(errors, errors) != 0;
    out.holds_nul = out.utf8 && _mm256_movemask_epi8(nuls) != 0;
    out.slash_pairs = out.utf8 && _mm256_movemask_epi8(slash_pairs) != 0;
    return out;
  }
};

// Bytes scanned before the CRC takes them, while they are in the nearest
// caches.
constexpr size_t kCrcPiece = size_t{16} << 10;

__attribute__((target("avx2"))) PoolScan scan_avx2(std::string_view pool, uint32_t* crc) {
  WideScan scan;
  const char* const data = pool.data();
  const size_t whole = pool.size() / 32 * 32;
  for (size_t piece = 0; piece < whole; piece += kCrcPiece) {
    const size_t end = std::min(whole, piece + kCrcPiece);
    for (size_t i = piece; i < end; i += 32) {
      scan.add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
    }
    if (crc != nullptr) *crc = libdeflate_crc32(*crc, data + piece, end - piece);
  }
  if (crc != nullptr) *crc = libdeflate_crc32(*crc, data + whole, pool.size() - whole);
  if (whole < pool.size()) {
    // The last bytes, padded with spaces: neither NUL nor part of a sequence.
    alignas(32) char last[32];
    std::memset(last, ' ', sizeof last);
    std::memcpy(last, data + whole, pool.size() - whole);
    scan.add(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  return scan.finish();
}

const bool kWide = __builtin_cpu_supports("avx2");

}  // namespace

PoolScan scan_pool(std::string_view pool, uint32_t* crc) {
  return kWide ? scan_avx2(pool, crc) : scan_pool_portable(pool, crc);
}

#else

PoolScan scan_pool(std::string_view pool, uint32_t* crc) { return scan_pool_portable(pool, crc); }

#endif

}  // namespace pw::core
