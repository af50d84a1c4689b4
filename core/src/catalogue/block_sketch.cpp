// The gram table and the per-record facts of a block.
#include "core/catalogue/block_sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/internal_fault.h"
#include "core/catalogue/block.h"
#include "core/text/normalize.h"
#include "text/byte_bits.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pw::core {
namespace {

// One gram (two or three bytes, tagged by its length) as a 32-bit hash whose
// top bits pick the bucket.
constexpr uint32_t pair_hash(unsigned char a, unsigned char b) {
  return (uint32_t{a} | uint32_t{b} << 8 | uint32_t{2} << 24) * 0x9E3779B1u;
}
constexpr uint32_t triple_hash(unsigned char a, unsigned char b, unsigned char c) {
  return (uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{3} << 24) * 0x9E3779B1u;
}

// Buckets per distinct gram of an average run: a run's bit is then set in
// about a quarter of the buckets, so that a literal of n grams lets a run
// without it through with a chance of about 4^-n (pairs and triples that
// occur together make it more).
constexpr double kBucketsPerGram = 3.0;
// The largest share of a block's records and pool its gram table may take.
constexpr double kTableShare = 0.10;
constexpr uint64_t kFewestCappedBuckets = 4096;
// Blocks of at least this many runs count the distinct grams of a sample:
// every kSampleStride-th run. The count only sizes the table, and the runs of
// a block are alike; a sparse sample spares the open most of a second pass.
constexpr size_t kSampledFrom = 32;
constexpr size_t kSampleStride = 8;
// The scratch bitmap that counts a run's distinct grams (linear counting).
constexpr unsigned kCountBits = 15;
// A block keeps the letters past each path's shared bytes when its counted
// runs' new bytes, times this, are fewer than their text's.
constexpr size_t kFreshShare = 3;
// A block keeps the words of its common characters beyond ASCII when at
// least one counted record in this many holds one of them.
constexpr size_t kCharShare = 64;

// The bucket `hash * scale >> 32` of a gram hash: of the gram table for
// `scale` = its bucket count, or of a bitmap of 2^k bits for 2^k.
constexpr uint32_t bucket_of(uint32_t hash, uint64_t scale) {
  return static_cast<uint32_t>(hash * scale >> 32);
}

#if defined(__x86_64__)
const bool kWide = __builtin_cpu_supports("avx2");

// Eight bytes, one per 32-bit lane.
__attribute__((target("avx2"))) inline __m256i eight_bytes(const unsigned char* s) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
}

// bucket_of of eight hashes: the high halves of their 64-bit products with
// `factor` (the scale in every 64-bit lane).
__attribute__((target("avx2"))) inline __m256i scaled(__m256i hashes, __m256i factor) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(hashes, factor), 32);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(hashes, 32), factor);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// The buckets (bucket_of with `factor` the scale) of the eight pairs and the
// eight triples at positions 0 to 7 of `s`, which has at least ten bytes.
__attribute__((target("avx2"))) inline void eight_grams(const unsigned char* s, __m256i factor,
                                                        __m256i& pair_buckets,
                                                        __m256i& triple_buckets) {
  const __m256i golden = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  const __m256i both = _mm256_or_si256(eight_bytes(s), _mm256_slli_epi32(eight_bytes(s + 1), 8));
  const __m256i pairs =
      _mm256_mullo_epi32(_mm256_or_si256(both, _mm256_set1_epi32(2 << 24)), golden);
  const __m256i triples = _mm256_mullo_epi32(
      _mm256_or_si256(_mm256_or_si256(both, _mm256_slli_epi32(eight_bytes(s + 2), 16)),
                      _mm256_set1_epi32(3 << 24)),
      golden);
  pair_buckets = scaled(pairs, factor);
  triple_buckets = scaled(triples, factor);
}

// The buckets of the pairs and triples at positions `from`, `from` + 1, …
// of `s`, eight positions at a time while the triple of the eighth still
// lies within the `n` bytes: sixteen buckets per step, the eight pairs' and
// then the eight triples'. Answers the first position not done.
__attribute__((target("avx2"))) size_t wide_gram_buckets(const unsigned char* s, size_t from,
                                                         size_t n, uint64_t scale,
                                                         uint32_t* buckets, size_t& written) {
  const __m256i factor = _mm256_set1_epi64x(static_cast<long long>(scale));
  size_t i = from;
  size_t at = 0;
  for (; i + 10 <= n; i += 8) {
    __m256i pairs, triples;
    eight_grams(s + i, factor, pairs, triples);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buckets + at), pairs);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buckets + at + 8), triples);
    at += 16;
  }
  written = at;
  return i;
}

// Sets the bytes of a run's map at eight buckets, taken straight from the
// vector: through memory, each bucket would be read back right after the
// vector was written there.
__attribute__((target("avx2"))) inline void mark_eight(__m256i buckets, uint8_t* map) {
  // Two buckets per 64-bit word taken out: half the moves out of the vector
  // that one per bucket takes.
  const __m128i low = _mm256_castsi256_si128(buckets);
  const __m128i high = _mm256_extracti128_si256(buckets, 1);
  const auto b0 = static_cast<uint64_t>(_mm_cvtsi128_si64(low));
  const auto b1 = static_cast<uint64_t>(_mm_extract_epi64(low, 1));
  const auto b2 = static_cast<uint64_t>(_mm_cvtsi128_si64(high));
  const auto b3 = static_cast<uint64_t>(_mm_extract_epi64(high, 1));
  map[static_cast<uint32_t>(b0)] = 1;
  map[b0 >> 32] = 1;
  map[static_cast<uint32_t>(b1)] = 1;
  map[b1 >> 32] = 1;
  map[static_cast<uint32_t>(b2)] = 1;
  map[b2 >> 32] = 1;
  map[static_cast<uint32_t>(b3)] = 1;
  map[b3 >> 32] = 1;
}

// wide_gram_buckets marking a run's map (a byte per bucket) instead of
// answering the buckets. Answers the first position not done.
__attribute__((target("avx2"))) size_t wide_gram_map(const unsigned char* s, size_t from, size_t n,
                                                     uint64_t scale, uint8_t* map) {
  const __m256i factor = _mm256_set1_epi64x(static_cast<long long>(scale));
  size_t i = from;
  for (; i + 10 <= n; i += 8) {
    __m256i pairs, triples;
    eight_grams(s + i, factor, pairs, triples);
    mark_eight(pairs, map);
    mark_eight(triples, map);
  }
  return i;
}

// pack_buckets 64 bytes of the map at a time.
__attribute__((target("avx2"))) void wide_pack(uint8_t* map, size_t words, uint64_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  for (size_t w = 0; w < words; ++w) {
    auto* const at = reinterpret_cast<__m256i*>(map + 64 * w);
    const __m256i low = _mm256_loadu_si256(at);
    const __m256i high = _mm256_loadu_si256(at + 1);
    const auto empty_low =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)));
    const auto empty_high =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, zero)));
    out[w] = ~(uint64_t{empty_high} << 32 | empty_low);
    _mm256_storeu_si256(at, zero);
    _mm256_storeu_si256(at + 1, zero);
  }
}
#endif

// Calls f(bucket) with bucket_of(hash, scale) of every pair and triple
// inside the text that does not lie wholly within its first `known` bytes.
template <typename F>
void for_each_gram(std::string_view text, size_t known, uint64_t scale, F&& f) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = known < 2 ? 0 : known - 2;
#if defined(__x86_64__)
  if (kWide) {
    // Sixteen buckets per eight positions; a text of any length in chunks.
    constexpr size_t kChunk = 256;
    uint32_t buckets[2 * kChunk];
    while (i + 10 <= n) {
      size_t written = 0;
      i = wide_gram_buckets(s, i, std::min(n, i + kChunk + 2), scale, buckets, written);
      for (size_t k = 0; k < written; ++k) f(buckets[k]);
    }
    // The last (at most eight) positions from a copy padded with zeros, of
    // whose buckets only those of grams inside the text are taken: a short
    // name or reading is all tail.
    if (i + 1 < n) {
      unsigned char tail[16] = {};
      std::memcpy(tail, s + i, n - i);
      size_t written = 0;
      wide_gram_buckets(tail, 0, 10, scale, buckets, written);
      const size_t pairs = n - 1 - i;
      for (size_t k = 0; k < pairs; ++k) f(buckets[k]);
      for (size_t k = 0; k + 1 < pairs; ++k) f(buckets[8 + k]);
    }
    return;
  }
#endif
  for (; i + 1 < n; ++i) {
    f(bucket_of(pair_hash(s[i], s[i + 1]), scale));
    if (i + 2 < n) f(bucket_of(triple_hash(s[i], s[i + 1], s[i + 2]), scale));
  }
}

// Marks the map's byte of every bucket for_each_gram gives. The map must
// already hold the grams of the text's first `known` bytes (those of the
// path before, which shares them): they may be marked again.
void map_grams(std::string_view text, size_t known, uint64_t scale, uint8_t* map) {
  const auto mark = [map](uint32_t bucket) { map[bucket] = 1; };
#if defined(__x86_64__)
  const size_t n = text.size();
  if (kWide && n >= 10) {
    // Eight positions at a time straight into the map; then those of the
    // last ten bytes, some of which are marked again (marking is the same
    // however often it is done), and the last pair, which they lack. A
    // text's tail is mostly a short name: copied out and taken bucket by
    // bucket, it took as long as the rest.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t from = wide_gram_map(s, known < 2 ? 0 : known - 2, n, scale, map);
    if (from + 1 < n) {
      wide_gram_map(s + n - 10, 0, 10, scale, map);
      map[bucket_of(pair_hash(s[n - 2], s[n - 1]), scale)] = 1;
    }
    return;
  }
#endif
  // A text shorter than ten bytes (a reading or initials, mostly) as
  // for_each_gram takes it, from a padded copy.
  for_each_gram(text, known, scale, mark);
}

// A run's map of buckets (a nonzero byte for each bucket a gram fell in,
// 64 * `words` bytes) as `words` words of bits; leaves the map zeroed.
void pack_buckets(uint8_t* map, size_t words, uint64_t* out) {
#if defined(__x86_64__)
  if (kWide) return wide_pack(map, words, out);
#endif
  for (size_t w = 0; w < words; ++w) {
    uint64_t bits = 0;
    for (size_t k = 0; k < 64; ++k) bits |= uint64_t{map[64 * w + k] != 0} << k;
    out[w] = bits;
  }
  std::memset(map, 0, 64 * words);
}

// The bits set in a run's packed map.
#if defined(__x86_64__)
__attribute__((target("popcnt"))) size_t wide_bits_set(std::span<const uint64_t> words) {
  size_t set = 0;
  for (const uint64_t word : words) set += static_cast<size_t>(__builtin_popcountll(word));
  return set;
}
#endif

size_t bits_set(std::span<const uint64_t> words) {
#if defined(__x86_64__)
  if (kWide) return wide_bits_set(words);
#endif
  size_t set = 0;
  for (const uint64_t word : words) set += static_cast<size_t>(std::popcount(word));
  return set;
}

// The number of leading bytes two texts share.
#if defined(__x86_64__)
// The first position where the first `n` bytes of two texts differ
// (`differs` set), or else the first from which fewer than 32 bytes are left.
__attribute__((target("avx2"))) size_t wide_common_prefix(const char* a, const char* b, size_t n,
                                                          bool& differs) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const uint32_t equal = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    if (equal != ~uint32_t{0}) {
      differs = true;
      return i + static_cast<size_t>(std::countr_one(equal));
    }
  }
  differs = false;
  return i;
}
#endif

size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
#if defined(__x86_64__)
  if (kWide && n >= 32) {
    bool differs = false;
    i = wide_common_prefix(a.data(), b.data(), n, differs);
    if (differs) return i;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
      }
      break;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// What is known of the end of a path from its name's extension code.
PathTail tail_of_extension(uint32_t code) {
  if (code == 0 || code == kLongExtension || code == kUnknownExtensionCode) return {};
  char text[5] = {'.'};
  size_t length = 0;
  while (length < 4 && (code >> (8 * length) & 0xFF) != 0) {
    text[1 + length] = static_cast<char>(code >> (8 * length) & 0xFF);
    ++length;
  }
  // A four-byte extension is the path's last four bytes; a shorter one
  // follows the name's last ".".
  const std::string_view known =
      length == 4 ? std::string_view(text + 1, 4) : std::string_view(text, length + 1);
  return PathTail{tail_code(known), static_cast<uint8_t>(known.size())};
}

// The length of the UTF-8 sequence a byte leads (2 to 4), or 0 when it
// leads none beyond ASCII.
constexpr size_t wide_length(unsigned char b) {
  return b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
}

// Calls f(code, at, length) for every position `at` of `text` at which a
// whole character beyond ASCII begins (a lead byte and its continuation
// bytes, all inside the text), with its bytes packed (the lead lowest) and
// its length; and then, when another such character ended right there, for
// the two of them together (the pair's bytes packed, at the first's
// position, with both lengths). Every position is tried, so that a
// character right after damaged bytes is found as well: a text holds the
// bytes of such a character, or of two such characters in a row, exactly
// when f is called with their code. A code never holds "/" nor is 0, and
// the codes of different byte strings differ.
template <typename F>
void for_each_wide_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t before_end = 0;  // where the last character found ends
  size_t before_at = 0;
  uint64_t before = 0;  // its code, 0 before the first
  for (size_t p = 0; p < n; ++p) {
    // ASCII eight bytes at a time: most paths hold little else. Of eight
    // bytes not all ASCII, those before the first that is not are passed.
    while (p + 8 <= n) {
      uint64_t word = 0;
      std::memcpy(&word, s + p, 8);
      const uint64_t high = word & 0x8080808080808080ull;
      if (high != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          p += static_cast<size_t>(std::countr_zero(high)) / 8;
        }
        break;
      }
      p += 8;
    }
    if (p >= n) break;
    const size_t length = wide_length(s[p]);
    if (length == 0 || p + length > n) continue;
    uint64_t code = s[p];
    bool whole = true;
    for (size_t k = 1; k < length && whole; ++k) {
      whole = (s[p + k] & 0xC0) == 0x80;
      code |= uint64_t{s[p + k]} << (8 * k);
    }
    if (!whole) continue;
    f(code, p, length);
    if (before != 0 && before_end == p) {
      f(before | code << (8 * (p - before_at)), before_at, p + length - before_at);
    }
    before = code;
    before_at = p;
    before_end = p + length;
    // Its continuation bytes lead no character.
    p += length - 1;
  }
}

// True for the code of two characters (for_each_wide_char), false for one.
constexpr bool is_pair(uint64_t code) {
  const auto lead = static_cast<unsigned char>(code);
  return (code >> (8 * wide_length(lead))) != 0;
}

// The common characters and pairs of a block, looked up by code while its
// records' words are made.
class CharTable {
 public:
  explicit CharTable(std::span<const uint64_t> codes) {
    for (size_t k = 0; k < codes.size(); ++k) {
      size_t at = slot(codes[k]);
      while (codes_[at] != 0) at = (at + 1) % kSlots;
      codes_[at] = codes[k];
      bits_[at] = uint64_t{1} << k;
      const size_t mark = filter_bit(codes[k]);
      filter_[mark / 64] |= uint64_t{1} << (mark % 64);
    }
  }
  // The bit of a code, 0 when it is not common.
  uint64_t bit_of(uint64_t code) const {
    // Most codes are of no common character or pair: the filter's bit,
    // unset for all but a few of them, spares their look-up.
    const size_t mark = filter_bit(code);
    if ((filter_[mark / 64] >> (mark % 64) & 1) == 0) return 0;
    for (size_t at = slot(code); codes_[at] != 0; at = (at + 1) % kSlots) {
      if (codes_[at] == code) return bits_[at];
    }
    return 0;
  }
  // The bits of the common characters and pairs `text` holds.
  uint64_t bits_of(std::string_view text) const {
    uint64_t bits = 0;
    for_each_wide_char(text, [&](uint64_t code, size_t, size_t) { bits |= bit_of(code); });
    return bits;
  }

 private:
  static constexpr size_t kSlots = 2 * BlockSketch::kMostChars;
  static size_t slot(uint64_t code) {
    return static_cast<size_t>((code * 0x9E3779B97F4A7C15ull) >> 57);
  }
  // A bit of kFilterBits for each code, set for the codes in the table.
  static constexpr unsigned kFilterShift = 52;
  static constexpr size_t kFilterBits = size_t{1} << (64 - kFilterShift);
  static size_t filter_bit(uint64_t code) {
    return static_cast<size_t>((code * 0xC2B2AE3D27D4EB4Full) >> kFilterShift);
  }
  std::array<uint64_t, kSlots> codes_{};  // 0: empty
  std::array<uint64_t, kSlots> bits_{};
  std::array<uint64_t, kFilterBits / 64> filter_{};
};
static_assert(BlockSketch::kMostChars == 64);

// How often each character beyond ASCII (and pair of them) occurs: an open
// table of codes (0 marks a free slot: no code is 0) and their counts.
class CodeCounts {
 public:
  CodeCounts() : slots_(size_t{1} << (64 - kFirstShift), {0, 0}) {}

  void add(uint64_t code, uint32_t times) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    std::pair<uint64_t, uint32_t>& slot = find(code);
    if (slot.first == 0) {
      slot.first = code;
      ++used_;
    }
    slot.second += times;
  }

  // Every code counted with its count, in no particular order.
  std::vector<std::pair<uint64_t, uint32_t>> entries() const {
    std::vector<std::pair<uint64_t, uint32_t>> found;
    found.reserve(used_);
    for (const auto& slot : slots_) {
      if (slot.first != 0) found.push_back(slot);
    }
    return found;
  }

 private:
  static constexpr unsigned kFirstShift = 56;  // 256 slots

  std::pair<uint64_t, uint32_t>& find(uint64_t code) {
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>((code * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[at].first != 0 && slots_[at].first != code) at = (at + 1) & mask;
    return slots_[at];
  }
  void grow() {
    std::vector<std::pair<uint64_t, uint32_t>> old(2 * slots_.size(), {0, 0});
    old.swap(slots_);
    --shift_;
    for (const auto& slot : old) {
      if (slot.first != 0) find(slot.first) = slot;
    }
  }

  std::vector<std::pair<uint64_t, uint32_t>> slots_;
  size_t used_ = 0;
  unsigned shift_ = kFirstShift;
};

// The folders of the path at hand, outermost first: each is the stretch of
// the path from the end of the one above it to a "/" (included), with what
// the path's bytes up to its end hold. A path mostly repeats the folders of
// the one before it, which are then kept, and only the bytes past them
// read. A folder ends at a "/", which no character beyond ASCII holds, so
// the characters (and pairs) of a path's folders and of its name are found
// apart, each stretch's alone.
template <typename Folder>
class Folders {
 public:
  Folders() : stack_{Folder{}} {}

  // Drops the folders not wholly within the first `shared` bytes, which the
  // path at hand shares with the one before; answers where the ones kept
  // end.
  template <typename Dropped>
  size_t keep_within(size_t shared, Dropped&& dropped) {
    while (stack_.back().end > shared) {
      dropped(stack_.back());
      stack_.pop_back();
    }
    return stack_.back().end;
  }
  const Folder& innermost() const { return stack_.back(); }
  // Every folder at hand, the empty one before every path first.
  std::span<const Folder> all() const { return stack_; }
  // Adds the folders of `path` from `from`, where the kept ones end, to
  // `to`, where its name begins (past a "/"), as make(its stretch, its end,
  // the folder it is in) makes each: one for each "/" when `one_by_one`,
  // else one for them all (for paths that seldom repeat only some of the
  // folders of the one before, where reading the folders apart costs more
  // than it spares).
  template <typename Make>
  void add(std::string_view path, size_t from, size_t to, bool one_by_one, Make&& make) {
    while (from < to) {
      const auto* const slash =
          one_by_one ? static_cast<const char*>(::memchr(path.data() + from, '/', to - from))
                     : path.data() + to - 1;
      const size_t end = static_cast<size_t>(slash - path.data()) + 1;
      const Folder folder = make(path.substr(from, end - from), end, stack_.back());
      stack_.push_back(folder);
      from = end;
    }
  }

 private:
  std::vector<Folder> stack_;  // the first is the empty folder before every path
};

// letter_bits of a text that is mostly short (a folder's name, the bytes
// from inside one): under sixteen bytes a byte at a time, which takes less
// than setting up the vectors.
uint32_t short_letter_bits(std::string_view text) {
  return text.size() < 16 ? letter_bits_portable(text) : letter_bits(text);
}

// Where the name of a path begins: past its last "/", which lies at or past
// `known_folders` (a folder's end).
size_t name_begin_of(std::string_view path, size_t known_folders) {
  const void* const slash =
      ::memrchr(path.data() + known_folders, '/', path.size() - known_folders);
  return slash == nullptr ? known_folders
                          : static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1;
}

// Marks in `map` the bucket of every gram of the strings of the records of
// one run that the name test reads: each record's normalised path, reading
// and initials. Records of a folder follow one another, so a path mostly
// repeats the one before it; the grams of the repeated part are that path's,
// already marked, and are not worked out again.
// Counts in `counts` each character beyond ASCII (and pair) of those
// strings as often as it occurs in them, a folder's once for every record
// below it, and appends to `wide_records` (with `first` the index of the
// run's first record) the records whose strings hold one.
// Answers how many of those bytes are not shared with the path before.
size_t count_run(std::span<const Record> run, size_t first, std::string_view pool, uint64_t scale,
                 uint8_t* map, CodeCounts& counts, std::vector<uint32_t>& wide_records) {
  // The characters of the folders at hand, the innermost's last, each
  // folder's counted for every record from the one that brought it to the
  // one that left it.
  struct Folder {
    size_t end = 0;
    size_t first_code = 0;  // in `codes`
    size_t from = 0;        // the record that brought it
  };
  Folders<Folder> folders;
  std::vector<uint64_t> codes;
  const auto count_folder = [&](size_t record) {
    return [&, record](const Folder& folder) {
      const auto times = static_cast<uint32_t>(record - folder.from);
      for (size_t k = folder.first_code; k < codes.size(); ++k) counts.add(codes[k], times);
      codes.resize(folder.first_code);
    };
  };
  std::string_view previous;
  size_t fresh = 0;
  for (size_t k = 0; k < run.size(); ++k) {
    const Record& r = run[k];
    const std::string_view path = normalized(r, pool);
    const size_t shared = common_prefix(path, previous);
    map_grams(path, shared, scale, map);
    map_grams(pool.substr(r.normalized_end, r.initials_end - r.normalized_end), 0, scale, map);
    fresh += path.size() - shared + (r.initials_end - r.normalized_end);
    previous = path;

    const size_t kept = folders.keep_within(shared, count_folder(k));
    const size_t name_begin = name_begin_of(path, kept);
    folders.add(path, kept, name_begin, true,
                [&](std::string_view stretch, size_t end, const Folder&) {
                  const Folder folder{end, codes.size(), k};
                  for_each_wide_char(stretch,
                                     [&](uint64_t code, size_t, size_t) { codes.push_back(code); });
                  return folder;
                });
    bool wide = !codes.empty();
    const auto count = [&](uint64_t code, size_t, size_t) {
      counts.add(code, 1);
      wide = true;
    };
    for_each_wide_char(path.substr(name_begin), count);
    for_each_wide_char(pinyin(r, pool), count);
    for_each_wide_char(initials(r, pool), count);
    if (wide) wide_records.push_back(static_cast<uint32_t>(first + k));
  }
  folders.keep_within(0, count_folder(run.size()));
  return fresh;
}

}  // namespace

void transpose_bits(uint64_t rows[64]) {
  // Swaps ever smaller blocks across the diagonal: first the upper right
  // 32 by 32 with the lower left, then within each quarter, down to single
  // bits. Bit c of rows[r] is the cell in row r, column c.
  uint64_t mask = 0x00000000FFFFFFFFull;
  for (unsigned span = 32; span != 0; span >>= 1, mask ^= mask << span) {
    for (unsigned r = 0; r < 64; r = (r + span + 1) & ~span) {
      const uint64_t swapped = ((rows[r] >> span) ^ rows[r + span]) & mask;
      rows[r] ^= swapped << span;
      rows[r + span] ^= swapped;
    }
  }
}

uint32_t extension_code(std::string_view extension) {
  if (extension.size() > 4) return kLongExtension;
  uint32_t code = 0;
  for (size_t i = 0; i < extension.size(); ++i) {
    code |= uint32_t{static_cast<unsigned char>(extension[i])} << (8 * i);
  }
  return code;
}

GramKey::GramKey(std::string_view literal) {
  const auto* s = reinterpret_cast<const unsigned char*>(literal.data());
  if (literal.size() == 2) {
    hashes_[count_++] = pair_hash(s[0], s[1]);
    return;
  }
  for (size_t i = 0; i + 3 <= literal.size() && count_ < kMaxGrams; ++i) {
    const uint32_t h = triple_hash(s[i], s[i + 1], s[i + 2]);
    if (std::find(hashes_, hashes_ + count_, h) == hashes_ + count_) hashes_[count_++] = h;
  }
}

BlockSketch::BlockSketch(const Block& block, RunMasks masks) {
  const std::span<const Record> records = block.records();
  const std::string_view pool = block.pool();
  static_assert(kLineFeedLetterBit == kLineFeedBit);
  PW_ASSERT(records.size() <= 128 * kRun);
  const size_t runs = (records.size() + kRun - 1) / kRun;
  const bool work_out = masks == RunMasks::WorkedOut;
  if (work_out) run_masks_.assign(runs, 0);
  const std::span<const uint32_t> run_masks = work_out ? run_masks_ : block.masks();

  // Distinct grams per run, counted in a scratch bitmap, size the table. The
  // runs of a block are alike: in a large block only a sample is counted.
  double distinct = 0;
  size_t counted = 0;
  // How often each character beyond ASCII occurs in the counted runs'
  // strings: a path's folders count once for every record below them, as
  // a search for one of their characters finds each of those records.
  CodeCounts char_counts;
  std::vector<uint32_t> wide_records;  // the counted records holding one, in order
  size_t counted_records = 0;
  size_t fresh_bytes = 0, text_bytes = 0;  // of the counted runs
  {
    // A byte per bit of the count, as the runs' own maps below, then packed
    // and counted.
    constexpr size_t kCountWords = size_t{1} << (kCountBits - 6);
    std::vector<uint8_t> seen(64 * kCountWords, 0);
    std::array<uint64_t, kCountWords> packed;
    const size_t stride = runs >= kSampledFrom ? kSampleStride : 1;
    for (size_t g = 0; g < runs; g += stride, ++counted) {
      const size_t last = std::min(records.size(), (g + 1) * kRun);
      fresh_bytes += count_run(records.subspan(g * kRun, last - g * kRun), g * kRun, pool,
                               uint64_t{1} << kCountBits, seen.data(), char_counts, wide_records);
      counted_records += last - g * kRun;
      text_bytes += records[last - 1].initials_end - records[g * kRun].path_start;
      pack_buckets(seen.data(), kCountWords, packed.data());
      const size_t set = bits_set(packed);
      const double bits = static_cast<double>(kCountWords * 64);
      const double empty = std::max(1.0, bits - static_cast<double>(set));
      distinct += -bits * std::log(empty / bits);
    }
  }
  const double per_run = counted == 0 ? 0 : distinct / static_cast<double>(counted);
  // The table takes at most kTableShare of the block's own bytes, or 64 KiB
  // when that is more: a large block of short paths gets fewer buckets per
  // gram (a coarser filter) rather than a table out of proportion to what it
  // filters, while a small block, whose table costs little in any case,
  // keeps a fine one.
  const uint64_t block_bytes = records.size() * sizeof(Record) + pool.size();
  const uint64_t most_buckets = std::max<uint64_t>(
      kFewestCappedBuckets, static_cast<uint64_t>(static_cast<double>(block_bytes) * kTableShare /
                                                  (2 * sizeof(uint64_t))));
  buckets_ = std::max<uint64_t>(
      64, std::min(most_buckets, static_cast<uint64_t>(per_run * kBucketsPerGram)));
  table_.assign(2 * buckets_, 0);
  // A local copy: the table's words could alias the member, which would then
  // be read again after every store.
  const uint64_t buckets = buckets_;
  // Each run's grams go to a map of its own, a byte per bucket, small enough
  // to stay in the processor's nearest cache while the run's strings are
  // read; a byte is set without reading it first, where setting a bit waits
  // for the word it is in (a fifth of the sketch's time on paths that share
  // little of their folders). When the run is done its map becomes its
  // bitmap, and the bitmaps are turned into the table (bucket by bucket, a
  // bit per run) at the end. Setting the table's bits one gram at a time
  // instead touches a word anywhere in a table larger than that cache for
  // every gram.
  const size_t words = static_cast<size_t>((buckets + 63) / 64);
  std::vector<uint64_t> run_bits(runs * words, 0);
  std::vector<uint8_t> run_map(64 * words, 0);

  // Extension slots: a small open-addressing map from code to slot.
  constexpr uint32_t kNoSlot = ~uint32_t{0};
  constexpr size_t kMapSize = 512;
  std::array<std::pair<uint32_t, uint32_t>, kMapSize> slot_of;
  slot_of.fill({0, kNoSlot});
  uint32_t slots = 0;
  extensions_.fill(kUnknownExtensionCode);
  const auto slot = [&](uint32_t code) -> uint32_t {
    size_t at = (code * 0x9E3779B1u) >> 23;  // 9 bits
    while (slot_of[at].second != kNoSlot) {
      if (slot_of[at].first == code) return slot_of[at].second;
      at = (at + 1) % kMapSize;
    }
    if (slots == kSlotMask) return kSlotMask;  // the last slot: unknown
    slot_of[at] = {code, slots};
    extensions_[slots] = code;
    tails_[slots] = tail_of_extension(code);
    return slots++;
  };

  // The commonest characters and pairs of characters, the most frequent
  // first (ties by code, so that a block's sketch is always the same): a
  // half of the bits for each.
  {
    std::vector<std::pair<uint64_t, uint32_t>> by_count = char_counts.entries();
    std::ranges::sort(by_count, [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    size_t singles = 0, pairs = 0;
    for (const auto& [code, count] : by_count) {
      size_t& taken = is_pair(code) ? pairs : singles;
      if (taken == kMostChars / 2) continue;
      ++taken;
      char_codes_.push_back(code);
    }
  }
  // The words cost eight bytes a record. A block where the kept characters
  // are rare (a lone foreign name or emoji among thousands) gets none: the
  // gram table already rules out the runs that lack them, and the words
  // would spare the reading of a few runs at most.
  if (!char_codes_.empty()) {
    const CharTable counted_table(char_codes_);
    const size_t wanted = std::max<size_t>(1, counted_records / kCharShare);
    size_t holding = 0;
    for (size_t k = 0; k < wide_records.size() && holding < wanted; ++k) {
      const Record& r = records[wide_records[k]];
      holding +=
          (counted_table.bits_of(normalized(r, pool)) | counted_table.bits_of(pinyin(r, pool)) |
           counted_table.bits_of(initials(r, pool))) != 0;
    }
    if (holding < wanted) char_codes_ = {};
  }
  const CharTable char_table(char_codes_);
  const bool with_chars = !char_codes_.empty();
  if (with_chars) chars_.reserve(records.size());
  letters_.reserve(records.size());
  keys_.reserve(records.size());
  shared_.reserve(records.size());
  // The letters past the shared bytes serve a search that passes over the
  // shared bytes, which it does in runs whose new bytes are under a third
  // of their text: in walk order. Paths that share little with the path
  // before (an order without shared folders) get none.
  const bool with_fresh = fresh_bytes * kFreshShare < text_bytes;
  if (with_fresh) fresh_.reserve(records.size());
  readings_by_run_.resize(runs);
  // One pass over the records gives the gram table and the per-record facts:
  // the block is larger than the processor's caches, and a second pass
  // would read it from memory again. The path before is what the next one
  // mostly repeats: its grams (within a run) and the letters, line feeds
  // and characters of the folders it repeats are not worked out again.
  struct Folder {
    size_t end = 0;
    uint32_t letters = 0;  // of the path up to `end`, line feeds included
    uint32_t own = 0;      // of its own stretch
    uint64_t chars = 0;    // of the path up to `end`
  };
  Folders<Folder> folders;
  // letter_bits of the path's bytes from `from` to its name: those of the
  // folders within them, and of the bytes of the one they begin in.
  const auto folder_letters_from = [&folders](std::string_view path, size_t from) {
    const std::span<const Folder> all = folders.all();
    uint32_t letters = 0;
    for (size_t k = all.size() - 1; k > 0; --k) {
      if (all[k - 1].end < from) {
        return letters | short_letter_bits(path.substr(from, all[k].end - from));
      }
      letters |= all[k].own;
    }
    return letters;
  };
  std::string_view previous;
  for (size_t g = 0; g < runs; ++g) {
    uint8_t* const map = run_map.data();
    const size_t last = std::min(records.size(), (g + 1) * kRun);
    for (size_t i = g * kRun; i < last; ++i) {
      const Record& r = records[i];
      if (i + 1 < records.size()) {
        // The next record's strings are read first by the comparison with
        // this path, which would wait on memory for each of their lines.
        // Its normalised path is its relative one when the two are the same;
        // the lines are those of the addresses, from the one its first byte
        // is in to the one its last byte is in.
        const Record& next = records[i + 1];
        const uintptr_t first = reinterpret_cast<uintptr_t>(normalized(next, pool).data());
        const uintptr_t end = reinterpret_cast<uintptr_t>(pool.data() + next.initials_end);
        for (uintptr_t at = first & ~uintptr_t{63}; at < end; at += 64) {
          __builtin_prefetch(reinterpret_cast<const void*>(at));
        }
      }
      const std::string_view normal = normalized(r, pool);
      const size_t shared = common_prefix(normal, previous);
      shared_.push_back(static_cast<uint8_t>(std::min(shared, kMostShared)));
      const std::string_view readings =
          pool.substr(r.normalized_end, r.initials_end - r.normalized_end);
      bool readings_beyond_ascii = false;
      const uint32_t reading_letters = letter_mask(readings, readings_beyond_ascii);
      map_grams(normal, i == g * kRun ? 0 : shared, buckets, map);
      map_grams(readings, 0, buckets, map);

      // The folders this path repeats, and those past them up to its name.
      const size_t repeated = folders.keep_within(shared, [](const Folder&) {});
      const size_t name_begin = name_begin_of(normal, repeated);
      folders.add(normal, repeated, name_begin, with_fresh,
                  [&](std::string_view stretch, size_t end, const Folder& outer) {
                    const uint32_t own = short_letter_bits(stretch);
                    return Folder{end, outer.letters | own, own,
                                  with_chars ? outer.chars | char_table.bits_of(stretch) : 0};
                  });
      previous = normal;
      uint32_t letters = folders.innermost().letters;
      const std::string_view own_name = normal.substr(name_begin);
      bool name_beyond_ascii = false;
      const uint32_t name_letters = letter_bits(own_name, name_beyond_ascii);
      if (with_chars) {
        // The reading and the initials apart: two characters that end one
        // and begin the other are no pair of either. Text in ASCII holds
        // none of the characters.
        uint64_t chars = folders.innermost().chars;
        if (name_beyond_ascii) chars |= char_table.bits_of(own_name);
        if (readings_beyond_ascii) {
          chars |= char_table.bits_of(pinyin(r, pool)) | char_table.bits_of(initials(r, pool));
        }
        chars_.push_back(chars);
      }
      letters |= name_letters | reading_letters;
      if (with_fresh) {
        // The bytes a search reads of this path past the ones it shares, as
        // it counts them (nothing shared for the first record of a run): of
        // those before the name only the few are read again, and a window
        // that begins inside the name takes the whole name's letters.
        const size_t kept = i == g * kRun ? 0 : std::min(shared, kMostShared);
        const size_t window = kept > kFreshLead ? kept - kFreshLead : 0;
        uint32_t fresh = name_letters | reading_letters;
        if (window < name_begin) fresh |= folder_letters_from(normal, window);
        fresh_.push_back(fold_letters(fresh));
      }
      if (!normal.empty()) {
        letters |= uint32_t{end_class(static_cast<unsigned char>(normal.back()))} << kEndClassShift;
      }
      letters_.push_back(letters);
      const uint32_t ext = r.is_folder() ? 0 : extension_code(core::extension(own_name));
      keys_.push_back(static_cast<uint32_t>(text_prefix(own_name) >> 40) << 8 | slot(ext));
      // A run whose mask is 0 has no name with a polyphone.
      // An ASCII name has none either.
      NameReadings own;
      if (name_beyond_ascii && (work_out || run_masks[g] != 0)) own = name_readings(own_name);
      if (work_out) run_masks_[g] |= own.mask;
      RunReadings& run = readings_by_run_[g];
      if (i == g * kRun) run.first = static_cast<uint32_t>(readings_.size());
      if (own.mask != 0) {
        run.present |= uint64_t{1} << (i % kRun);
        readings_.push_back(Readings{own.mask, own.starts});
      }
    }
    pack_buckets(run_map.data(), words, run_bits.data() + g * words);
  }
  fill_table(run_bits, runs, words);
  readings_.shrink_to_fit();
}

void BlockSketch::fill_table(std::span<const uint64_t> run_bits, size_t runs, size_t words) {
  // Tile by tile: 64 runs by 64 buckets, turned so that a bucket's word
  // holds the bit of each run.
  uint64_t tile[64];
  for (size_t half = 0; half * kRun < runs; ++half) {
    const size_t first_run = half * kRun;
    const size_t tile_runs = std::min(kRun, runs - first_run);
    for (size_t w = 0; w < words; ++w) {
      for (size_t r = 0; r < 64; ++r)
        tile[r] = r < tile_runs ? run_bits[(first_run + r) * words + w] : 0;
      transpose_bits(tile);
      const size_t first_bucket = w * 64;
      const size_t count = std::min<size_t>(64, buckets_ - first_bucket);
      for (size_t j = 0; j < count; ++j) table_[2 * (first_bucket + j) + half] = tile[j];
    }
  }
}

RunSet BlockSketch::runs_with(const GramKey& key) const {
  RunSet set = RunSet::all();
  for (const uint32_t h : key.hashes()) {
    const uint64_t* word = table_.data() + 2 * (h * buckets_ >> 32);
    set.bits[0] &= word[0];
    set.bits[1] &= word[1];
  }
  return set;
}

uint64_t BlockSketch::char_need(std::string_view literal, bool& whole) const {
  whole = false;
  if (char_codes_.empty()) return 0;
  uint64_t need = 0;
  for_each_wide_char(literal, [&](uint64_t code, size_t at, size_t length) {
    const auto found = std::ranges::find(char_codes_, code);
    if (found == char_codes_.end()) return;
    need |= uint64_t{1} << (found - char_codes_.begin());
    if (at == 0 && length == literal.size()) whole = true;
  });
  return need;
}

size_t BlockSketch::memory_bytes() const {
  return table_.capacity() * sizeof(uint64_t) + letters_.capacity() * sizeof(uint32_t) +
         keys_.capacity() * sizeof(uint32_t) + shared_.capacity() * sizeof(uint8_t) +
         fresh_.capacity() * sizeof(uint16_t) + readings_by_run_.capacity() * sizeof(RunReadings) +
         readings_.capacity() * sizeof(Readings) + run_masks_.capacity() * sizeof(uint32_t) +
         char_codes_.capacity() * sizeof(uint64_t) + chars_.capacity() * sizeof(uint64_t);
}

}  // namespace pw::core
