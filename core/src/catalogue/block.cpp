// Stored form of a block (the value of one row of table "blocks"):
//
//   offset  size  content
//   0       4     u32 LE N: length of the payload before compression
//   4       rest  the payload compressed as one LZ4 block (block format, no frame)
//
// Payload (N bytes):
//
//   offset   size    content
//   0        4       u32 LE n: number of records (at most 8192)
//   4        40 × n  the records, verbatim (see core/catalogue/record.h)
//   4 + 40n  P       the pool, P = N − 8 − 40n
//   N − 4    4       u32 LE CRC-32 (zlib's) of payload bytes 0 .. N − 5
#include "core/catalogue/block.h"

#include <libdeflate.h>
#include <lz4.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/utf8.h"
#include "catalogue/freed_memory.h"
#include "catalogue/lz4_pieces.h"
#include "catalogue/pool_scan.h"
#include "core/text/normalize.h"
#include "core/text/pinyin.h"
#include "text/byte_bits.h"

namespace pw::core {
namespace {

// 0x80 in every byte of `word` that equals the byte repeated in `pattern`,
// 0 in the others (exactly: no borrow runs from one byte into the next).
constexpr uint64_t equal_bytes_of(uint64_t word, uint64_t pattern) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t x = word ^ pattern;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

#if defined(__x86_64__)
const bool kWidePairs = __builtin_cpu_supports("avx2");

// The first position from `i` on where fewer than 33 bytes are left, or
// kNoPosition when a "/" followed by "/" or "." starts at or after `i`
// before that: 32 byte pairs at a time.
constexpr size_t kNoPosition = ~size_t{0};
__attribute__((target("avx2"))) size_t wide_pairs_sound(const char* s, size_t i, size_t n) {
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i dot = _mm256_set1_epi8('.');
  for (; i + 33 <= n; i += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
    const __m256i bad = _mm256_and_si256(
        _mm256_cmpeq_epi8(here, slash),
        _mm256_or_si256(_mm256_cmpeq_epi8(next, slash), _mm256_cmpeq_epi8(next, dot)));
    if (!_mm256_testz_si256(bad, bad)) return kNoPosition;
  }
  return i;
}
#endif

// True when a path that is not empty has no empty component and none that
// begins with ".": it neither begins with "/" or "." nor ends with "/", and
// no "/" is followed by "/" or ".". Looks at 32 byte pairs at a time where
// the processor has AVX2 and eight otherwise, as a load checks every path
// of a catalogue.
bool components_sound(std::string_view path) {
  const char* const s = path.data();
  const size_t n = path.size();
  if (s[0] == '/' || s[0] == '.' || s[n - 1] == '/') return false;
  constexpr uint64_t kSlashes = 0x2F2F2F2F2F2F2F2Full;
  constexpr uint64_t kDots = 0x2E2E2E2E2E2E2E2Eull;
  size_t i = 0;
#if defined(__x86_64__)
  if (kWidePairs && n >= 33) {
    i = wide_pairs_sound(s, 0, n);
    if (i == kNoPosition) return false;
  }
#endif
  for (; i + 9 <= n; i += 8) {
    // Byte k of `here` is s[i + k], of `next` the byte after it.
    uint64_t here = 0, next = 0;
    std::memcpy(&here, s + i, 8);
    std::memcpy(&next, s + i + 1, 8);
    if ((equal_bytes_of(here, kSlashes) &
         (equal_bytes_of(next, kSlashes) | equal_bytes_of(next, kDots))) != 0)
      return false;
  }
  for (; i + 1 < n; ++i) {
    if (s[i] == '/' && (s[i + 1] == '/' || s[i + 1] == '.')) return false;
  }
  return true;
}

// Invariants 4 and 5 of a relative path: not empty, no NUL, no empty
// component, no component beginning with ".".
// `may_hold_nul` false: the caller knows the path holds no NUL byte.
std::optional<PushRefusal> path_fault(std::string_view path, bool may_hold_nul = true) {
  if (path.empty()) return PushRefusal::EmptyPath;
  if (may_hold_nul && std::memchr(path.data(), 0, path.size()) != nullptr)
    return PushRefusal::NulByte;
  if (components_sound(path)) return std::nullopt;
  // Which fault comes first, component by component.
  size_t begin = 0;
  for (;;) {
    size_t slash = path.find('/', begin);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end == begin) return PushRefusal::EmptyComponent;
    if (path[begin] == '.') return PushRefusal::HiddenComponent;
    if (slash == std::string_view::npos) return std::nullopt;
    begin = slash + 1;
  }
}

std::string_view last_component(std::string_view path) {
  // Searched from the end many bytes at a time: names are short, paths long.
  const void* const slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return path;
  return path.substr(static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1);
}

// What one pass over a name tells of it.
struct NameBytes {
  bool nul = false;    // it holds a NUL byte
  bool slash = false;  // it holds a "/"
  bool ascii = true;   // every byte is below 0x80
};

// The bytes of `name` looked at eight at a time: NUL, "/" and bytes of 0x80
// or more, which separate checks (two searches and `is_ascii`) would find.
NameBytes name_bytes(std::string_view name) {
  constexpr uint64_t kSlashes = 0x2F2F2F2F2F2F2F2Full;
  const char* s = name.data();
  size_t n = name.size();
  uint64_t nul = 0;
  uint64_t slash = 0;
  uint64_t any = 0;
  for (; n >= 8; s += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, s, 8);
    nul |= equal_bytes_of(word, 0);
    slash |= equal_bytes_of(word, kSlashes);
    any |= word;
  }
  NameBytes found{nul != 0, slash != 0, (any & 0x8080808080808080ull) == 0};
  for (; n > 0; ++s, --n) {
    found.nul |= *s == 0;
    found.slash |= *s == '/';
    found.ascii &= static_cast<unsigned char>(*s) < 0x80;
  }
  return found;
}

// Letters and digits of ASCII: what `is_alphanumeric` holds of ASCII.
bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters, digits and other numbers in the Unicode sense.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool on_boundary(std::string_view pool, uint32_t offset) {
  return offset == pool.size() || (static_cast<uint8_t>(pool[offset]) & 0xC0) != 0x80;
}

// zlib's CRC-32, computed with carry-less multiplication where the processor
// has it (several times faster than zlib's own on block-sized inputs).
uint32_t crc_of(const uint8_t* data, size_t length) { return libdeflate_crc32(0, data, length); }

// The most bytes an LZ4 block of `compressed` bytes can expand to (a match
// adds at most 255 bytes per byte of length code), with some slack.
uint64_t lz4_output_bound(size_t compressed) { return (uint64_t{compressed} + 1) * 255 + 64; }

// The acceleration of `Block::Compression::Fast` for a block that does not
// grow in place (compressed whole): the compressor probes for matches at
// fewer positions. On catalogue blocks of a 1M-entry tree (2.6 MB
// payloads) the normal compression makes 730 MB/s at 0.18 of the payload,
// this one 930 MB/s at 0.21; a larger acceleration gains little speed but
// doubles the output (64: 1060 MB/s at 0.38), and every byte of a row that
// the next commit replaces is written, and kept in the file until a commit
// that waits for the disk frees it, all the same.
constexpr int kFastAcceleration = 8;

}  // namespace

uint32_t letter_mask(std::string_view text) { return letter_bits(text) & ~kLineFeedLetterBit; }

uint32_t letter_mask(std::string_view text, bool& beyond_ascii) {
  return letter_bits(text, beyond_ascii) & ~kLineFeedLetterBit;
}

uint32_t reading_mask(std::string_view name) { return name_readings(name).mask; }

namespace {

// The letters of the readings of the name's characters beyond ASCII (with
// kPolyphoneBit when one of them is a polyphone), and the name's
// reading_starts, in one pass.
NameReadings reading_letters_of_name(std::string_view name) {
  NameReadings found;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;
    if (c < 0x80) {
      found.starts |= start_bit(static_cast<unsigned char>(c));
    } else {
      const ReadingLetters letters = reading_letters_of(static_cast<char32_t>(c));
      found.mask |= letters.all;
      found.starts |= letters.first;
    }
  }
  return found;
}

}  // namespace

NameReadings name_readings(std::string_view name) {
  if (is_ascii(name)) return {};
  const NameReadings found = reading_letters_of_name(name);
  if ((found.mask & kPolyphoneBit) == 0) return {};
  return {(found.mask | letter_mask(name)) & ~kPolyphoneBit, found.starts};
}

uint32_t reading_starts(std::string_view name) { return reading_letters_of_name(name).starts; }

namespace {

// The record of a prepared one whose strings stand at `start` of the pool.
Record make_record(const PreparedRecord& prepared, size_t start) {
  Record record;
  record.path_start = static_cast<uint32_t>(start);
  record.path_end = static_cast<uint32_t>(start + prepared.path_end);
  record.normalized_end = static_cast<uint32_t>(start + prepared.normalized_end);
  record.pinyin_end = static_cast<uint32_t>(start + prepared.pinyin_end);
  record.initials_end = static_cast<uint32_t>(start + prepared.initials_end);
  core::set_metadata(record, prepared.size, prepared.time);
  return record;
}

// Pages of their own for `bytes` bytes, or null when the system has no
// memory to map. `flags` are added to the mapping's own (MAP_NORESERVE for
// room that is mostly never written).
uint8_t* map_pages(size_t bytes, int flags = 0) {
  void* const at =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  return at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
}

size_t page_size() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// `n` rounded up to a whole number of pages.
size_t round_to_page(size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

// Work that only prepares or gives back pages, done in order on a thread
// of its own so that the thread that appends never waits for it: asking
// never blocks (a wake of a sleeping thread under a condition variable can
// wait for threads woken before to run, long on a loaded machine), and the
// thread sleeps when there is nothing to do. It lives as long as the
// process; what is asked at its end may be left undone, which loses nothing.
class PageWork {
 public:
  // Where there is no page thread, `work` is done here and now: in a child
  // process forked from this one (which has none of its threads), where no
  // thread would start, and under ThreadSanitizer, which refuses the threads
  // of a child forked from a process with threads (tests fork to build
  // under limits of their own).
  static void ask(std::function<void()> work) {
    PageWork* const pages = instance();
    if (pages == nullptr || forked_.load(std::memory_order_relaxed)) {
      work();
      return;
    }
    pages->push(std::move(work));
  }

 private:
  PageWork() = default;

  static PageWork* instance() {
#if defined(PW_TSAN_BUILD)
    return nullptr;
#else
    static PageWork* const pages = start();  // never destroyed: its thread runs on
    return pages;
#endif
  }

  static PageWork* start() {
    auto* const pages = new PageWork;
    try {
      std::thread([pages] { pages->run(); }).detach();
    } catch (const std::system_error&) {
      delete pages;
      return nullptr;
    }
    ::pthread_atfork(nullptr, nullptr, [] { forked_.store(true, std::memory_order_relaxed); });
    return pages;
  }

  void push(std::function<void()> work) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    asked_.fetch_add(1, std::memory_order_release);
    asked_.notify_one();
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "pw-block-pages");
    for (;;) {
      const uint32_t seen = asked_.load(std::memory_order_acquire);
      std::deque<std::function<void()>> work;
      {
        const std::lock_guard lock(mutex_);
        work.swap(queue_);
      }
      if (work.empty()) {
        asked_.wait(seen, std::memory_order_acquire);
        continue;
      }
      for (std::function<void()>& one : work) one();
    }
  }

  static inline std::atomic<bool> forked_{false};  // in a child forked since the thread started
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // under `mutex_`
  std::atomic<uint32_t> asked_{0};           // raised after each push
};

}  // namespace

// The pages of a block that grows in place: room for a full block's records,
// then for its strings, mapped for it alone. Only ever appended to, by the
// copy of the block that holds every record written so far (which it claims
// by raising `written`); each copy reads its own first records and their
// strings, which never change.
struct GrowingPages {
  // Room for the strings. Pages are taken only as they are written; a block
  // whose strings outgrow it moves into memory of its own.
  static constexpr size_t kPoolRoom = size_t{64} << 20;

  GrowingPages(const GrowingPages&) = delete;
  GrowingPages& operator=(const GrowingPages&) = delete;

  // Null when the system has no memory to map.
  static std::shared_ptr<GrowingPages> make() {
    const size_t records_bytes = round_to_page(kBlockRecords * sizeof(Record));
    const size_t bytes = records_bytes + kPoolRoom;
    uint8_t* const at = map_pages(bytes, MAP_NORESERVE);
    if (at == nullptr) return nullptr;
    auto pages = std::shared_ptr<GrowingPages>(
        new GrowingPages(std::make_shared<Mapping>(at, bytes), records_bytes));
    // The records' room is faulted in by one call, beside the appends: a
    // block that grows in place fills it.
    PageWork::ask(
        [mapping = pages->mapping_, records_bytes] { mapping->populate(0, records_bytes); });
    return pages;
  }

  // Faults in the strings' room a megabyte or two ahead of `end`, by one call
  // on another thread, instead of an exception per page as they are written
  // by the thread that appends (which is what an older system without the
  // call does, and what happens to a page written before the call reaches it).
  void fault_in(size_t end) {
    constexpr size_t kStep = size_t{1} << 20;
    const size_t from = faulted.load(std::memory_order_relaxed);
    if (end + kStep <= from || from == kPoolRoom) return;
    const size_t to = std::min(round_to_page(end + 2 * kStep), kPoolRoom);
    faulted.store(to, std::memory_order_relaxed);
    PageWork::ask([mapping = mapping_, at = records_bytes_, from, to] {
      mapping->populate(at + from, at + to);
    });
  }

  // Once the block is full nothing is appended any more: the room past its
  // strings goes back, on another thread. Called by the copy that claimed
  // the last record's place, whether or not that record is written yet.
  void trim(size_t pool_used) {
    const size_t end = round_to_page(records_bytes_ + std::max<size_t>(pool_used, 1));
    PageWork::ask([mapping = mapping_, end] { mapping->trim(end); });
  }

  Record* const records;
  char* const pool;
  // Records written.
  std::atomic<size_t> written{0};
  // The pieces of the stored form of what was written, each compressed
  // once (see `Block::Compression::Fast`). A record changed where it lies
  // drops them.
  GrowingForm form;
  // Bytes of the strings' room asked to be faulted in (a page multiple).
  // Only a hint: whoever appends may ask again for what another copy did.
  std::atomic<size_t> faulted{0};

 private:
  // The mapped pages themselves. The work done beside the appends holds
  // them, not the pages the blocks share (whose count of holders tells a
  // block whether another copy reads them), and is the last to let them go
  // when it outlives those.
  class Mapping {
   public:
    Mapping(uint8_t* base, size_t bytes) : base_(base), bytes_(bytes) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(base_, bytes_); }

    uint8_t* base() const { return base_; }

    // Faults in [from, to) of the pages still mapped: a trim may have given
    // back part of it. Faulting in leaves what is written as it is.
    void populate(size_t from, size_t to) {
      to = std::min(to, bytes_);
      if (from < to) (void)::madvise(base_ + from, to - from, MADV_POPULATE_WRITE);
    }

    // Gives back the pages from `end` on.
    void trim(size_t end) {
      if (end >= bytes_) return;
      ::munmap(base_ + end, bytes_ - end);
      bytes_ = end;
    }

   private:
    uint8_t* const base_;
    size_t bytes_;  // mapped from `base_`; changed only on the page thread
  };

  GrowingPages(std::shared_ptr<Mapping> mapping, size_t records_bytes)
      : records(reinterpret_cast<Record*>(mapping->base())),
        pool(reinterpret_cast<char*>(mapping->base() + records_bytes)),
        mapping_(std::move(mapping)),
        records_bytes_(records_bytes) {}

  const std::shared_ptr<Mapping> mapping_;
  const size_t records_bytes_;
};

Block::Block() : digest_(std::make_unique<DigestSlot>()), sketch_(std::make_unique<SketchSlot>()) {}

Block::Block(const Block& other)
    : digest_(std::make_unique<DigestSlot>()), sketch_(std::make_unique<SketchSlot>()) {
  copy_contents(other);
}

void Block::copy_contents(const Block& other) {
  if (other.growing_) {
    // The pages are shared: this copy reads the records the other holds.
    records_.clear();
    pool_.clear();
    mapped_.reset();
    growing_ = other.growing_;
    mapped_records_ = other.mapped_records_;
    mapped_pool_ = other.mapped_pool_;
  } else {
    records_.assign(other.records().begin(), other.records().end());
    pool_ = other.pool();
    mapped_.reset();
    growing_.reset();
    mapped_records_ = {};
    mapped_pool_ = {};
  }
  masks_.assign(other.masks().begin(), other.masks().end());
  masks_in_sketch_ = false;
}

Block& Block::operator=(const Block& other) {
  if (this != &other) {
    copy_contents(other);
    digest_ = std::make_unique<DigestSlot>();
    sketch_ = std::make_unique<SketchSlot>();
  }
  return *this;
}

Block::Block(Block&& other) noexcept
    : records_(std::move(other.records_)),
      pool_(std::move(other.pool_)),
      mapped_(std::move(other.mapped_)),
      mapped_records_(std::exchange(other.mapped_records_, {})),
      mapped_pool_(std::exchange(other.mapped_pool_, {})),
      growing_(std::move(other.growing_)),
      masks_(std::move(other.masks_)),
      masks_in_sketch_(std::exchange(other.masks_in_sketch_, false)),
      digest_(std::move(other.digest_)),
      sketch_(std::move(other.sketch_)) {
  other.records_.clear();
  other.pool_.clear();
  other.masks_.clear();
  other.digest_ = std::make_unique<DigestSlot>();
  other.sketch_ = std::make_unique<SketchSlot>();
}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    records_ = std::move(other.records_);
    pool_ = std::move(other.pool_);
    masks_ = std::move(other.masks_);
    masks_in_sketch_ = std::exchange(other.masks_in_sketch_, false);
    mapped_ = std::move(other.mapped_);
    mapped_records_ = std::exchange(other.mapped_records_, {});
    mapped_pool_ = std::exchange(other.mapped_pool_, {});
    growing_ = std::move(other.growing_);
    digest_ = std::move(other.digest_);
    sketch_ = std::move(other.sketch_);
    other.records_.clear();
    other.pool_.clear();
    other.masks_.clear();
    other.digest_ = std::make_unique<DigestSlot>();
    other.sketch_ = std::make_unique<SketchSlot>();
  }
  return *this;
}

// A mapping goes back to the system with its block; only the heaps' bytes
// (all it occupies but the object itself and its mapping) wait for the next
// return of freed memory. They are counted here alone, once, whoever drops
// the block's last reference.
Block::~Block() { note_freed(heap_bytes()); }

size_t Block::heap_bytes() const {
  return memory_bytes() - sizeof(Block) - (mapped_ ? mapped_.get_deleter().bytes : 0) -
         growing_bytes();
}

size_t Block::growing_bytes() const {
  return growing_ ? mapped_records_.size() * sizeof(Record) + mapped_pool_.size() : 0;
}

void UnmapPages::operator()(uint8_t* at) const { ::munmap(at, bytes); }

void Block::own() {
  if (masks_in_sketch_) {
    // The strings are about to change, and the sketch with them.
    const std::span<const uint32_t> masks = sketch().run_masks();
    masks_.assign(masks.begin(), masks.end());
    masks_in_sketch_ = false;
  }
  if (!viewed()) return;
  const std::span<const Record> records = mapped_records_;
  records_.assign(records.begin(), records.end());
  pool_.assign(mapped_pool_);
  mapped_records_ = {};
  mapped_pool_ = {};
  mapped_.reset();
  growing_.reset();
}

void Block::grow_in_place() {
  if (growing_ || full() || pool().size() > GrowingPages::kPoolRoom) return;
  std::shared_ptr<GrowingPages> pages = GrowingPages::make();
  if (!pages) return;
  const size_t heap_before = heap_bytes();
  if (masks_in_sketch_) {
    const std::span<const uint32_t> masks = sketch().run_masks();
    masks_.assign(masks.begin(), masks.end());
    masks_in_sketch_ = false;
  }
  const std::span<const Record> records = this->records();
  const std::string_view pool = this->pool();
  if (!records.empty())
    std::memcpy(pages->records, records.data(), records.size() * sizeof(Record));
  if (!pool.empty()) std::memcpy(pages->pool, pool.data(), pool.size());
  pages->written.store(records.size(), std::memory_order_relaxed);
  mapped_records_ = std::span<Record>(pages->records, records.size());
  mapped_pool_ = std::string_view(pages->pool, pool.size());
  mapped_.reset();
  std::vector<Record>().swap(records_);
  std::string().swap(pool_);
  growing_ = std::move(pages);
  // Records and strings are the same where they now lie: digest, masks and
  // sketch (worked out from them, holding nothing that points into them) stay.
  const size_t heap_after = heap_bytes();
  if (heap_before > heap_after) note_freed(heap_before - heap_after);
}

bool Block::append_run_in_place(std::span<const PreparedRecord> records, std::string_view strings) {
  const std::optional<RunPlaces> places = claim_in_place(records, strings);
  if (!places) return false;
  fill_run(*places, records, strings);
  return true;
}

std::optional<Block::RunPlaces> Block::claim_in_place(std::span<const PreparedRecord> records,
                                                      std::string_view strings) {
  GrowingPages& pages = *growing_;
  const size_t count = mapped_records_.size();
  const size_t start = mapped_pool_.size();
  PW_ASSERT(count + records.size() <= kBlockRecords);
  if (strings.size() > GrowingPages::kPoolRoom - start) return std::nullopt;
  // Claims the places of the whole run: no other copy writes there from now on.
  size_t expected = count;
  if (!pages.written.compare_exchange_strong(expected, count + records.size(),
                                             std::memory_order_acq_rel))
    return std::nullopt;
  pages.fault_in(start + strings.size());
  clear_digest();
  if (sketch_->filled.load(std::memory_order_acquire)) sketch_ = std::make_unique<SketchSlot>();
  for (size_t j = 0; j < records.size(); ++j) {
    if ((count + j) % kRunRecords == 0) masks_.push_back(0);
    masks_.back() |= records[j].mask;
  }
  mapped_records_ = std::span<Record>(pages.records, count + records.size());
  mapped_pool_ = std::string_view(pages.pool, start + strings.size());
  if (count + records.size() == kBlockRecords) pages.trim(mapped_pool_.size());
  return RunPlaces{.records = pages.records + count,
                   .strings = pages.pool + start,
                   .start = start,
                   .count = records.size(),
                   .bytes = strings.size(),
                   .pages = growing_};
}

void Block::fill_run(const RunPlaces& places, std::span<const PreparedRecord> records,
                     std::string_view strings) {
  PW_ASSERT(records.size() == places.count && strings.size() == places.bytes);
  if (!strings.empty()) std::memcpy(places.strings, strings.data(), strings.size());
  size_t at = places.start;
  for (size_t j = 0; j < records.size(); ++j) {
    places.records[j] = make_record(records[j], at);
    at += records[j].initials_end;
  }
}

std::optional<Block::RunPlaces> Block::claim_run(std::span<const PreparedRecord> records,
                                                 std::string_view strings) {
  if (records.empty() || !growing_ || full()) return std::nullopt;
  const size_t taken = std::min(records.size(), kBlockRecords - size());
  size_t bytes = 0;
  for (size_t j = 0; j < taken; ++j) bytes += records[j].initials_end;
  PW_ASSERT(bytes <= strings.size());
  if (8 + sizeof(Record) * (size() + taken) + pool().size() + bytes > kMaxPayloadBytes)
    return std::nullopt;
  return claim_in_place(records.first(taken), strings.substr(0, bytes));
}

bool operator==(const Block& a, const Block& b) {
  return std::ranges::equal(a.records(), b.records()) && a.pool() == b.pool() &&
         std::ranges::equal(a.masks(), b.masks());
}

void Block::clear_digest() {
  if (digest_->filled.load(std::memory_order_acquire)) digest_ = std::make_unique<DigestSlot>();
}

const BlockSketch& Block::sketch() const {
  std::call_once(sketch_->once, [&] {
    sketch_->value = std::make_unique<const BlockSketch>(
        *this,
        masks_in_sketch_ ? BlockSketch::RunMasks::WorkedOut : BlockSketch::RunMasks::OfBlock);
    sketch_->filled.store(true, std::memory_order_release);
  });
  return *sketch_->value;
}

namespace {

// Lower-cases the ASCII capitals of `out` from `from` on.
void lower_ascii_from(std::string& out, size_t from) {
  // Every byte stored, changed or not, and the length read once, for the
  // compiler to vectorise.
  char* const text = out.data();
  const size_t end = out.size();
  for (size_t i = from; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    text[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + 32 : c);
  }
}

// Whether `text` holds an ASCII capital (without branching, for the compiler
// to vectorise).
bool has_ascii_upper(std::string_view text) {
  bool upper = false;
  for (char c : text) upper |= (c >= 'A' && c <= 'Z');
  return upper;
}

// Appends the normalised path of the path that `out` holds from `start` to
// its end, whose last component is `name`: `normalized_parent`, "/" when
// `separator`, and `normalize(name)`, kept only when it differs from the
// path. `parent_same`: `normalized_parent` is known to be the path's own part
// before the name, so only the names are compared.
void append_normalized(std::string& out, size_t start, std::string_view normalized_parent,
                       bool separator, std::string_view name, bool name_ascii, bool parent_same) {
  const size_t path_end = out.size();
  out.append(normalized_parent);
  if (separator) out += '/';
  const size_t normal_name = out.size();
  if (name_ascii) {
    // `normalize` of an ASCII name, without a temporary.
    out.append(name);
    lower_ascii_from(out, normal_name);
  } else {
    append_normalized_utf8(out, name);
  }
  const bool same = parent_same ? std::string_view(out).substr(normal_name) == name
                                : std::string_view(out).substr(path_end) ==
                                      std::string_view(out).substr(start, path_end - start);
  if (same) out.resize(path_end);
}

// Adds the readings and initials of the record whose path and normalised
// path `prepare` appended to `out` from `start` (the path up to
// `path_end`), and answers the record; refuses it, taking its strings
// back, when no block could hold them.
std::expected<PreparedRecord, PushRefusal> finish_prepared(std::string& out, size_t start,
                                                           size_t path_end, uint64_t size,
                                                           FileTime time) {
  const size_t normalized_end = out.size();
  const size_t normal_begin = normalized_end == path_end ? start : path_end;
  const std::string_view normal_path =
      std::string_view(out).substr(normal_begin, normalized_end - normal_begin);
  const size_t name_length = last_component(normal_path).size();
  const size_t name_begin = normal_begin + normal_path.size() - name_length;
  const size_t name_end = name_begin + name_length;
  const bool name_ascii = is_ascii(std::string_view(out).substr(name_begin, name_length));

  // Readings: the principal reading of every character the table knows, other
  // letters and digits as themselves, everything else skipped. The name is
  // read by offset because appending may move the text. In the same pass,
  // the letters of all readings of the characters beyond ASCII, which make
  // the mask (`reading_mask` of the name). The initials are at most as long
  // as the name: held on the stack for names of the usual lengths.
  char short_initials[256];
  std::string long_initials;
  char* initials = short_initials;
  if (name_length > sizeof short_initials) {
    long_initials.resize(name_length);
    initials = long_initials.data();
  }
  size_t initials_length = 0;
  uint32_t mask = 0;
  if (!name_ascii) {
    uint32_t letters = 0;
    for (size_t i = name_begin; i < name_end;) {
      const char byte = out[i];
      if (static_cast<unsigned char>(byte) < 0x80) {
        // No ASCII character has a reading: letters and digits stand for
        // themselves.
        if (is_ascii_alphanumeric(byte)) {
          out.push_back(byte);
          initials[initials_length++] = byte;
        }
        ++i;
        continue;
      }
      const auto* s = reinterpret_cast<const uint8_t*>(out.data());
      const size_t at = i;
      UChar32 c;
      U8_NEXT(s, i, name_end, c);
      if (c < 0) continue;
      const CharacterReadings readings = character_readings(static_cast<char32_t>(c));
      letters |= readings.letters;
      const std::string_view reading = readings.principal;
      if (!reading.empty()) {
        out.append(reading);
        initials[initials_length++] = reading.front();
      } else if (is_alphanumeric(c)) {
        out.append(out, at, i - at);
        std::memcpy(initials + initials_length, out.data() + at, i - at);
        initials_length += i - at;
      }
    }
    if ((letters & kPolyphoneBit) != 0)
      mask = (letters | letter_mask(std::string_view(out).substr(name_begin, name_length))) &
             ~kPolyphoneBit;
  }
  const size_t pinyin_end = out.size();
  out.append(initials, initials_length);
  const size_t initials_end = out.size();
  // Larger than any block's stored form can be: refused by every block.
  if (8 + sizeof(Record) + (initials_end - start) > kMaxPayloadBytes) {
    out.resize(start);
    return std::unexpected(PushRefusal::TooLarge);
  }

  // Made in the answer itself, not copied there from a record just written
  // field by field (which stalls on its fields).
  std::expected<PreparedRecord, PushRefusal> answer(std::in_place);
  PreparedRecord& prepared = *answer;
  prepared.size = size;
  prepared.time = time;
  prepared.path_end = static_cast<uint32_t>(path_end - start);
  prepared.normalized_end = static_cast<uint32_t>(normalized_end - start);
  prepared.pinyin_end = static_cast<uint32_t>(pinyin_end - start);
  prepared.initials_end = static_cast<uint32_t>(initials_end - start);
  prepared.mask = mask;
  return answer;
}

}  // namespace

std::expected<PreparedRecord, PushRefusal> Block::prepare(
    std::string& out, std::string_view path, uint64_t size, FileTime time,
    std::optional<std::string_view> normalized_parent) {
  if (!time.valid()) return std::unexpected(PushRefusal::InvalidTime);
  if (auto fault = path_fault(path)) return std::unexpected(*fault);
  const bool ascii = is_ascii(path);
  if (!ascii && !is_utf8(path)) return std::unexpected(PushRefusal::NotUtf8);
  // A path that alone would overflow the stored form is refused before it is copied.
  if (path.size() > kMaxPoolBytes) return std::unexpected(PushRefusal::TooLarge);

  const size_t start = out.size();
  out.append(path);
  const size_t path_end = out.size();

  // The normalised path, kept only when it differs. ASCII paths are lower-cased
  // in place, without a temporary.
  if (ascii) {
    if (has_ascii_upper(path)) {
      out.append(path);
      lower_ascii_from(out, path_end);
    }
  } else if (normalized_parent) {
    const std::string_view name = last_component(path);
    append_normalized(out, start, *normalized_parent, name.size() < path.size(), name,
                      is_ascii(name), false);
  } else {
    std::string normal = normalize(path);
    if (normal != path) out.append(normal);
  }
  return finish_prepared(out, start, path_end, size, time);
}

PreparedParent::PreparedParent(std::string_view relative, std::string_view normalized)
    : relative_(relative), normalized_(normalized) {
  ascii_ = is_ascii(relative);
  sound_ = relative.empty() || (!path_fault(relative) && (ascii_ || is_utf8(relative)));
  upper_ = ascii_ && has_ascii_upper(relative);
  normalized_same_ = normalized == relative;
}

std::expected<PreparedRecord, PushRefusal> Block::prepare_name(std::string& out,
                                                               const PreparedParent& parent,
                                                               std::string_view name, uint64_t size,
                                                               FileTime time) {
  const std::string_view relative = parent.relative_;
  const NameBytes bytes = name_bytes(name);
  // A parent with a fault of its own, or a name of more than one component,
  // is checked as a whole path: its first fault may come before the name's.
  if (!parent.sound_ || bytes.slash) {
    std::string path(relative);
    if (!relative.empty()) path += '/';
    path += name;
    return prepare(out, path, size, time, parent.normalized_);
  }
  if (!time.valid()) return std::unexpected(PushRefusal::InvalidTime);
  // The faults of the path of a sound parent's name are those of the name,
  // but an empty name under a folder is an empty component of the path. The
  // pass over the name already told whether it holds a NUL byte.
  if (auto fault = path_fault(name, bytes.nul))
    return std::unexpected(*fault == PushRefusal::EmptyPath && !relative.empty()
                               ? PushRefusal::EmptyComponent
                               : *fault);
  const bool name_ascii = bytes.ascii;
  if (!name_ascii && !is_utf8(name)) return std::unexpected(PushRefusal::NotUtf8);
  const size_t separator = relative.empty() ? 0 : 1;
  if (relative.size() + separator + name.size() > kMaxPoolBytes)
    return std::unexpected(PushRefusal::TooLarge);

  const size_t start = out.size();
  out.append(relative);
  if (separator != 0) out += '/';
  out.append(name);
  const size_t path_end = out.size();

  // The normalised path, kept only when it differs, as `prepare` makes it.
  if (parent.ascii_ && name_ascii) {
    if (parent.upper_ || has_ascii_upper(name)) {
      out.append(out, start, path_end - start);
      lower_ascii_from(out, path_end);
    }
  } else {
    append_normalized(out, start, parent.normalized_, separator != 0, name, name_ascii,
                      parent.normalized_same_);
  }
  return finish_prepared(out, start, path_end, size, time);
}

std::expected<void, PushRefusal> Block::push(std::string_view path, uint64_t size, FileTime time) {
  if (full()) return std::unexpected(PushRefusal::BlockFull);
  if (growing_) {
    // Built apart, then appended where the pages hold the next record.
    thread_local std::string strings;
    strings.clear();
    auto prepared = prepare(strings, path, size, time);
    if (!prepared) return std::unexpected(prepared.error());
    return push(*prepared, strings);
  }
  own();
  const size_t start = pool_.size();
  auto prepared = prepare(pool_, path, size, time);
  if (!prepared) return std::unexpected(prepared.error());
  return append(*prepared, start);
}

std::expected<void, PushRefusal> Block::push(const PreparedRecord& record,
                                             std::string_view strings) {
  if (full()) return std::unexpected(PushRefusal::BlockFull);
  PW_ASSERT(strings.size() == record.initials_end);
  if (8 + sizeof(Record) * (size() + 1) + pool().size() + strings.size() > kMaxPayloadBytes)
    return std::unexpected(PushRefusal::TooLarge);
  if (growing_ && append_run_in_place(std::span(&record, 1), strings)) return {};
  own();
  const size_t start = pool_.size();
  if (pool_.capacity() - start < strings.size()) {
    // Records come in long runs: grow once to the size a full block of
    // records like these needs (a sixteenth more), not by repeated doubling,
    // and in whole grains. A first build copies its growing last block at
    // every crawl step and drops the copy of the step before: of a size
    // with the next one, a dropped copy's memory is what the allocator
    // hands to the next copy, instead of a free hole no later copy fits.
    constexpr size_t kMostProjected = size_t{64} << 20;
    constexpr size_t kGrain = size_t{256} << 10;
    const size_t needed = start + strings.size();
    size_t projected = std::min(needed / (records_.size() + 1) * kBlockRecords, kMostProjected);
    projected = std::max(projected + projected / 16, needed + needed / 8);
    pool_.reserve((projected + kGrain - 1) / kGrain * kGrain);
    if (records_.capacity() < kBlockRecords) records_.reserve(kBlockRecords);
  }
  pool_.append(strings);
  return append(record, start);
}

std::expected<size_t, PushRefusal> Block::push_run(std::span<const PreparedRecord> records,
                                                   std::string_view strings) {
  if (records.empty()) return 0;
  if (full()) return std::unexpected(PushRefusal::BlockFull);
  // A block that grows in place takes as much of the run as it has room for
  // at once, where its stored form stays within bounds with all of it.
  if (const std::optional<RunPlaces> places = claim_run(records, strings)) {
    fill_run(*places, records.first(places->count), strings.substr(0, places->bytes));
    return places->count;
  }
  const size_t taken = std::min(records.size(), kBlockRecords - size());
  size_t at = 0;
  for (size_t j = 0; j < taken; ++j) {
    const uint32_t length = records[j].initials_end;
    if (auto pushed = push(records[j], strings.substr(at, length)); !pushed)
      return std::unexpected(pushed.error());
    at += length;
  }
  return taken;
}

std::expected<void, PushRefusal> Block::append(const PreparedRecord& prepared, size_t start) {
  const size_t initials_end = start + prepared.initials_end;
  if (8 + sizeof(Record) * (records_.size() + 1) + initials_end > kMaxPayloadBytes) {
    pool_.resize(start);
    return std::unexpected(PushRefusal::TooLarge);
  }
  clear_digest();
  if (sketch_->filled.load(std::memory_order_acquire)) sketch_ = std::make_unique<SketchSlot>();
  if (records_.size() % kRunRecords == 0) masks_.push_back(0);
  masks_.back() |= prepared.mask;
  records_.push_back(make_record(prepared, start));
  return {};
}

void Block::set_metadata(size_t index, uint64_t size, FileTime time) {
  PW_ASSERT(index < records().size());
  clear_digest();
  // Growing pages that other copies read are left as they are.
  if (growing_ && growing_.use_count() > 1) own();
  // A mapped record is changed where it lies: the mapping is the block's own.
  if (growing_) growing_->form.clear();
  core::set_metadata(viewed() ? mapped_records_[index] : records_[index], size, time);
}

void Block::shrink_to_fit() {
  // Growing pages that are still appended to hold room for a full block:
  // the records move into memory of their own, as large as they are.
  if (growing_ && !full()) own();
  records_.shrink_to_fit();
  pool_.shrink_to_fit();
  masks_.shrink_to_fit();
}

size_t Block::memory_bytes() const {
  const size_t sketch = sketch_->filled.load(std::memory_order_acquire)
                            ? sizeof(BlockSketch) + sketch_->value->memory_bytes()
                            : 0;
  return sizeof(Block) + sizeof(DigestSlot) + sizeof(SketchSlot) + sketch +
         records_.capacity() * sizeof(Record) + pool_.capacity() +
         (mapped_ ? mapped_.get_deleter().bytes : 0) + growing_bytes() +
         masks_.capacity() * sizeof(uint32_t);
}

Entry Block::entry(size_t index, std::string_view source_id) const {
  PW_ASSERT(index < size());
  const Record& r = records()[index];
  const std::string_view strings = pool();
  return Entry{std::string(source_id),
               std::string(relative(r, strings)),
               bytes(r),
               modified(r),
               kind(r, strings),
               std::nullopt,
               0.0f};
}

std::expected<Block, CatalogError> Block::load(std::vector<Record> records, std::string pool) {
  Block block;
  if (!block.check(records, pool, true)) return std::unexpected(CatalogError::invalid_data());
  block.records_ = std::move(records);
  block.pool_ = std::move(pool);
  return block;
}

bool Block::check(std::span<const Record> records, std::string_view pool, bool with_masks,
                  const PoolScan* scanned) {
  if (records.size() > kBlockRecords || pool.size() > UINT32_MAX) return false;
  // One pass over the whole pool checks its text and spares looking for NUL
  // bytes in every path, and for empty or hidden components inside it when
  // no "/" of the pool is followed by "/" or ".".
  const PoolScan scan = scanned != nullptr ? *scanned : scan_pool(pool);
  if (!scan.utf8) return false;
  const bool pool_holds_nul = scan.holds_nul;
  const bool paths_sound_inside = !scan.holds_nul && !scan.slash_pairs;
  uint64_t expected_start = 0;
  for (const Record& r : records) {
    if (r.path_start != expected_start) return false;
    if (!(r.path_start < r.path_end && r.path_end <= r.normalized_end &&
          r.normalized_end <= r.pinyin_end && r.pinyin_end <= r.initials_end &&
          r.initials_end <= pool.size()))
      return false;
    if (!on_boundary(pool, r.path_end) || !on_boundary(pool, r.normalized_end) ||
        !on_boundary(pool, r.pinyin_end) || !on_boundary(pool, r.initials_end))
      return false;
    if (!modified(r)) return false;
    if (paths_sound_inside) {
      // Only its ends can make a component of the path empty or hidden.
      const char first = pool[r.path_start];
      if (first == '/' || first == '.' || pool[r.path_end - 1] == '/') return false;
    } else if (path_fault(relative(r, pool), pool_holds_nul)) {
      return false;
    }
    expected_start = r.initials_end;
  }
  if (expected_start != pool.size()) return false;

  if (!with_masks) return true;
  masks_.assign((records.size() + kRunRecords - 1) / kRunRecords, 0);
  for (size_t i = 0; i < records.size(); ++i)
    masks_[i / kRunRecords] |= reading_mask(name(records[i], pool));
  return true;
}

namespace {

// The pieces BlockPages maps: some twenty blocks of a catalogue of short
// paths. Only the pages handed out are ever touched.
constexpr size_t kPagesPiece = size_t{64} << 20;
// The most bytes of one block faulted in ahead. A stored row declares its
// length, and a damaged one could declare hundreds of megabytes; beyond
// this, pages are faulted in as they are written.
constexpr size_t kMostFaultedAhead = size_t{32} << 20;

// A piece for BlockPages, aligned to the 2 MiB of a huge page: where the
// system gives processes huge pages unasked, a load's blocks then sit in
// them, and faulting a block in costs one fault per 2 MiB instead of one per
// 4 KiB page (some 6 % less processor time for a load). They are not asked
// for: a system that gives them only when asked would, by default, compact
// its memory to find them while the load waits.
uint8_t* map_piece() {
  constexpr size_t kHugePage = size_t{2} << 20;
  uint8_t* const raw = map_pages(kPagesPiece + kHugePage);
  if (raw == nullptr) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + kPagesPiece + kHugePage;
  if (end > aligned + kPagesPiece)
    ::munmap(reinterpret_cast<void*>(aligned + kPagesPiece), end - (aligned + kPagesPiece));
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

BlockPages::~BlockPages() {
  if (left_ > 0) ::munmap(next_, left_);
}

std::unique_ptr<uint8_t, UnmapPages> BlockPages::take(size_t bytes, size_t used) {
  PW_ASSERT(bytes % page_size() == 0 && used <= bytes);
  uint8_t* at = nullptr;
  if (bytes > kPagesPiece / 4) {
    at = map_pages(bytes);  // a piece would waste much of itself
  } else {
    std::lock_guard lock(mutex_);
    if (left_ < bytes) {
      // The rest of the old piece (less than a block) goes back first.
      if (left_ > 0) ::munmap(next_, left_);
      next_ = map_piece();
      left_ = next_ == nullptr ? 0 : kPagesPiece;
    }
    if (next_ != nullptr) {
      at = next_;
      next_ += bytes;
      left_ -= bytes;
    }
  }
  if (at == nullptr) return {nullptr, UnmapPages{bytes}};
  // Faulting in a block's pages by one call spares an exception per page
  // (without it, ten loads took a sixth more processor time and no less
  // wall time). The call holds the process's mappings against change while
  // it runs: a thread that changes them (an allocator growing its heap)
  // waits for it, and every later call behind that one. An older system
  // without the call faults the pages in as they are written.
  const size_t ahead = round_to_page(std::min(used, kMostFaultedAhead));
  if (ahead > 0) (void)::madvise(at, ahead, MADV_POPULATE_WRITE);
  return {at, UnmapPages{bytes}};
}

std::expected<Block, CatalogError> Block::decode(std::span<const uint8_t> stored,
                                                 BlockPages* pages_from) {
  const auto invalid = [] { return std::unexpected(CatalogError::invalid_data()); };
  if (stored.size() < 4) return invalid();
  const uint32_t declared = load_le<uint32_t>(stored.data());
  if (declared > kMaxPayloadBytes) return invalid();
  const std::span<const uint8_t> compressed = stored.subspan(4);
  if (compressed.size() > INT_MAX) return invalid();
  // The stream cannot produce more than its bound, so a larger declared length
  // needs no larger buffer.
  const size_t capacity = static_cast<size_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(declared, lz4_output_bound(compressed.size()))));
  // The payload (its count, records, pool and check) is decompressed four
  // bytes into the pages, so that the records after the count lie on eight
  // bytes and stay where they are.
  constexpr size_t kRecordsAt = 8;
  const size_t mapped = round_to_page(kRecordsAt - 4 + capacity);
  std::unique_ptr<uint8_t, UnmapPages> pages =
      pages_from != nullptr
          ? pages_from->take(mapped, kRecordsAt - 4 + capacity)
          : std::unique_ptr<uint8_t, UnmapPages>(map_pages(mapped), UnmapPages{mapped});
  if (!pages) throw std::bad_alloc();
  uint8_t* const payload = pages.get() + (kRecordsAt - 4);
  const int produced = LZ4_decompress_safe(
      reinterpret_cast<const char*>(compressed.data()), reinterpret_cast<char*>(payload),
      static_cast<int>(compressed.size()), static_cast<int>(capacity));
  if (produced < 8) return invalid();
  const size_t length = static_cast<size_t>(produced);
  const uint32_t count = load_le<uint32_t>(payload);
  if (count > kBlockRecords) return invalid();
  const size_t records_end = 4 + sizeof(Record) * count;
  if (length - 4 < records_end) return invalid();
  // The check word covers count, records and pool; the pool's share is
  // computed piece by piece with its whole-pool checks, while each piece is
  // in the processor's nearest caches.
  const std::string_view pool(reinterpret_cast<const char*>(payload) + records_end,
                              length - 4 - records_end);
  uint32_t crc = crc_of(payload, records_end);
  const PoolScan scan = scan_pool(pool, &crc);
  if (crc != load_le<uint32_t>(payload + length - 4)) return invalid();

  Block block;
  block.mapped_records_ = std::span<Record>(reinterpret_cast<Record*>(payload + 4), count);
  block.mapped_pool_ = pool;
  block.mapped_ = std::move(pages);
  if (!block.check(block.mapped_records_, block.mapped_pool_, false, &scan)) return invalid();
  // Neither the sketch nor the masks of runs (which it works out on the way)
  // are made here, although the strings are in the processor's caches now:
  // on a catalogue whose paths share little with the path before them, the
  // sketches took half of a load's processor time. Made later, they read
  // the pool from memory again, but off the path of the open.
  block.masks_in_sketch_ = true;
  return block;
}

std::vector<uint8_t> Block::encode(Compression compression) const {
  std::vector<uint8_t> out, payload;
  out.resize(encode_into(out, payload, compression));
  out.shrink_to_fit();  // `out` was sized for incompressible data
  return out;
}

size_t Block::encode_into(std::vector<uint8_t>& out, std::vector<uint8_t>& payload,
                          Compression compression) const {
  const std::span<const Record> records = this->records();
  const std::string_view pool = this->pool();
  const size_t length = 8 + sizeof(Record) * records.size() + pool.size();
  PW_ASSERT(length <= kMaxPayloadBytes);
  if (growing_ &&
      (compression == Compression::Fast || (compression == Compression::Joined && full()))) {
    // Once full, the block is not stored again by the build: its pieces go.
    return growing_->form.encode(
        static_cast<uint32_t>(records.size()),
        std::span(reinterpret_cast<const uint8_t*>(records.data()), records.size_bytes()),
        std::span(reinterpret_cast<const uint8_t*>(pool.data()), pool.size()), out, !full());
  }
  // Both buffers only ever grow, so memory kept from an earlier call is
  // neither zero-filled nor faulted in again.
  if (payload.size() < length) payload.resize(length);
  uint8_t* const data = payload.data();
  store_le<uint32_t>(data, static_cast<uint32_t>(records.size()));
  if (!records.empty()) std::memcpy(data + 4, records.data(), sizeof(Record) * records.size());
  std::memcpy(data + 4 + sizeof(Record) * records.size(), pool.data(), pool.size());
  store_le<uint32_t>(data + length - 4, crc_of(data, length - 4));

  // The compressor writes straight behind the length prefix.
  const int bound = LZ4_compressBound(static_cast<int>(length));
  if (out.size() < 4 + static_cast<size_t>(bound)) out.resize(4 + static_cast<size_t>(bound));
  store_le<uint32_t>(out.data(), static_cast<uint32_t>(length));
  const auto* const source = reinterpret_cast<const char*>(data);
  auto* const dest = reinterpret_cast<char*>(out.data() + 4);
  const int written =
      compression == Compression::Fast
          ? LZ4_compress_fast(source, dest, static_cast<int>(length), bound, kFastAcceleration)
          : LZ4_compress_default(source, dest, static_cast<int>(length), bound);
  PW_ASSERT(written > 0);
  return 4 + static_cast<size_t>(written);
}

}  // namespace pw::core
