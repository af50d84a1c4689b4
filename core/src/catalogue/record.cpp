/*
 * Cuts a record's texts out of its pool and converts times to seconds plus nanoseconds that count
 * forward. Path, normalized path, pinyin and initials lie in the pool in that order, each starting
 * where the one before ends, so the record's offsets must belong to the pool given. Name,
 * extension and kind are worked out from them at each call.
 */
#include "core/catalogue/record.h"

#include <cstring>
#include <limits>

#include "base/internal_fault.h"
#include "core/text/normalize.h"

namespace pw::core {

FileTime FileTime::from_nanos(int64_t nanos) {
  int64_t secs = nanos / 1'000'000'000;
  int64_t rest = nanos % 1'000'000'000;
  // Division rounds toward zero, so -1 ns gives 0 seconds and a rest of -1, which the borrow turns
  // into -1 s and 999,999,999 ns.
  if (rest < 0) {
    secs -= 1;
    rest += 1'000'000'000;
  }
  return {secs, static_cast<uint32_t>(rest)};
}

std::optional<FileTime> FileTime::after_epoch(uint64_t secs, uint32_t nanos) {
  if (nanos > 999'999'999 || secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return FileTime{static_cast<int64_t>(secs), nanos};
}

std::optional<FileTime> FileTime::before_epoch(uint64_t secs, uint32_t nanos) {
  if (nanos > 999'999'999) return std::nullopt;
  // -secs - 1 must fit when there is a nanosecond part, -secs otherwise.
  constexpr uint64_t kMostSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (nanos == 0) {
    if (secs > kMostSeconds + 1) return std::nullopt;
    // Negated as unsigned, since 2^63 seconds is let through and has no positive int64_t to
    // negate.
    return FileTime{static_cast<int64_t>(0 - secs), 0};
  }
  if (secs > kMostSeconds) return std::nullopt;
  // 1.25 s before the epoch becomes -2 s plus 750,000,000 ns.
  return FileTime{-static_cast<int64_t>(secs) - 1, 1'000'000'000 - nanos};
}

std::string_view relative(const Record& record, std::string_view pool) {
  return pool.substr(record.path_start, record.path_end - record.path_start);
}

std::string_view normalized(const Record& record, std::string_view pool) {
  // An empty range means the path serves as its own normalized form.
  if (record.normalized_end == record.path_end) return relative(record, pool);
  return pool.substr(record.path_end, record.normalized_end - record.path_end);
}

std::string_view pinyin(const Record& record, std::string_view pool) {
  return pool.substr(record.normalized_end, record.pinyin_end - record.normalized_end);
}

std::string_view initials(const Record& record, std::string_view pool) {
  return pool.substr(record.pinyin_end, record.initials_end - record.pinyin_end);
}

std::string_view name(const Record& record, std::string_view pool) {
  // Taken from the normalized path, so the extension and kind derived from the name are too.
  std::string_view path = normalized(record, pool);
  // The C library's backward search looks at many bytes at a time; a load
  // finds the name of every record.
  const void* slash = ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return path;
  return path.substr(static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1);
}

std::string_view extension(const Record& record, std::string_view pool) {
  if (record.is_folder()) return {};
  return extension(name(record, pool));
}

FileKind kind(const Record& record, std::string_view pool) {
  if (record.is_folder()) return FileKind::Folder;
  return file_kind_from_extension(extension(record, pool));
}

std::optional<FileTime> modified(const Record& record) {
  // A record whose stored time is not valid answers none.
  FileTime time{record.modified_secs, record.modified_nanos};
  if (!time.valid()) return std::nullopt;
  return time;
}

void set_metadata(Record& record, uint64_t size, FileTime time) {
  PW_ASSERT(time.valid());
  record.size = size;
  record.modified_secs = time.secs;
  record.modified_nanos = time.nanos;
}

}  // namespace pw::core
