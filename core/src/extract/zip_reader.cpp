/*
 * Wraps a libzip archive over a caller's buffer, with entries addressed by index. open() estimates
 * the entry count from the raw bytes, lets libzip parse them, then checks the count libzip found;
 * the archive handle made there serves the other methods until it is discarded. Names are fetched
 * and looked up as stored bytes, and entry_name() turns them into UTF-8. Failures from libzip are
 * passed on with its own message text.
 */
#include "extract/zip_reader.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <zip.h>

#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace pw::core::extract {

namespace {

ExtractError zip_failure(std::string_view reason) {
  return ExtractError::other(fmt::format("ZIP 读取失败：{}", reason));
}

uint16_t le16(std::string_view bytes, size_t at) {
  return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

// The entry count the end-of-central-directory record declares, when there
// is a classic record (a ZIP64 archive's count is read by libzip): the
// record is 22 bytes plus a comment of at most 65,535, signature "PK\5\6",
// total entry count at offset 10.
std::optional<uint64_t> declared_entries(std::string_view bytes) {
  constexpr size_t kRecord = 22;
  if (bytes.size() < kRecord) return std::nullopt;
  // The record can start no earlier than this: in a file of 100,000 bytes, at 100,000 - 22 -
  // 65,535 = 34,443.
  const size_t lowest = bytes.size() > kRecord + 65'535 ? bytes.size() - kRecord - 65'535 : 0;
  // Searches backwards from the last place a whole record fits. The test comes before the
  // decrement, so `lowest` itself is visited and the unsigned index does not wrap when it is 0.
  for (size_t at = bytes.size() - kRecord + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    const uint16_t total = le16(bytes, at + 10);
    // 0xFFFF marks a count kept in the ZIP64 record, so it must not be taken as 65,535 entries.
    if (total == 0xFFFF) return std::nullopt;
    return total;
  }
  return std::nullopt;
}

// `raw` read through the ICU converter `charset`, failing at the first byte
// sequence the charset does not define.
std::optional<std::string> convert_strictly(std::string_view raw, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset, &status);
  if (U_FAILURE(status)) return std::nullopt;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Room for two UTF-16 units per input byte and the terminator.
  std::vector<UChar> wide(raw.size() * 2 + 1);
  const int32_t length = ucnv_toUChars(converter, wide.data(), int32_t(wide.size()), raw.data(),
                                       int32_t(raw.size()), &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units.
  std::string out(size_t(length) * 3, '\0');
  int32_t written = 0;
  u_strToUTF8(out.data(), int32_t(out.size()), &written, wide.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(size_t(written));
  return out;
}

}  // namespace

std::string entry_name(std::string_view raw) {
  if (is_utf8(raw)) return std::string(raw);
  // Must come before CP437, which gives every byte a meaning and would accept GB18030 names as
  // well.
  if (auto gb = convert_strictly(raw, "GB18030")) return std::move(*gb);
  if (auto dos = convert_strictly(raw, "ibm-437")) return std::move(*dos);
  return utf8_lossy(raw);
}

// Discarding closes the archive without writing anything back.
void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

ZipArchive::ZipArchive(std::unique_ptr<zip, Closer> archive, uint64_t entries)
    : archive_(std::move(archive)), entries_(entries) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Extracted<ZipArchive> ZipArchive::open(std::string_view bytes) {
  // libzip takes no bytes at all for a new, empty archive; an empty file is
  // no archive.
  if (bytes.empty()) return std::unexpected(zip_failure("不是 ZIP 文件"));
  if (auto declared = declared_entries(bytes); declared && *declared > kMaxEntries)
    return std::unexpected(ExtractError::limit());
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip neither copies nor frees it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    auto failure = zip_failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!opened) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    auto failure = zip_failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip, Closer> archive(opened);
  const zip_int64_t entries = zip_get_num_entries(opened, 0);
  if (entries < 0) return std::unexpected(zip_failure(zip_strerror(opened)));
  // Covers archives whose count was not found beforehand or differs from the one declared.
  if (uint64_t(entries) > kMaxEntries) return std::unexpected(ExtractError::limit());
  return ZipArchive(std::move(archive), uint64_t(entries));
}

Extracted<std::string> ZipArchive::name(uint64_t index) const {
  // The raw flag keeps libzip from guessing an encoding, so entry_name() sees the stored bytes.
  const char* raw = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  if (!raw) return std::unexpected(zip_failure(zip_strerror(archive_.get())));
  return entry_name(raw);
}

Extracted<std::optional<uint64_t>> ZipArchive::declared_size(uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &stat) != 0)
    return std::unexpected(zip_failure(zip_strerror(archive_.get())));
  // The size field has meaning only when its bit is set in `valid`.
  if (!(stat.valid & ZIP_STAT_SIZE)) return std::nullopt;
  return std::optional<uint64_t>(stat.size);
}

std::optional<uint64_t> ZipArchive::locate(std::string_view name) const {
  // libzip needs a terminated string, which a view does not promise.
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(archive_.get(), wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return uint64_t(index);
}

Extracted<std::string> ZipArchive::read(uint64_t index, uint64_t at_most) const {
  zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
  if (!file) return std::unexpected(zip_failure(zip_strerror(archive_.get())));
  std::string out;
  constexpr uint64_t kStep = 65'536;
  while (out.size() < at_most) {
    const uint64_t have = out.size();
    // Keeps the total from passing `at_most`: with 100,000 allowed, the steps are 65,536 and then
    // 34,464. With 0 allowed, nothing is read.
    const uint64_t step = std::min(kStep, at_most - have);
    out.resize(have + step);
    const zip_int64_t got = zip_fread(file, out.data() + have, step);
    if (got < 0) {
      auto failure = zip_failure(zip_file_strerror(file));
      zip_fclose(file);
      return std::unexpected(failure);
    }
    // A read may deliver less than asked, so the unfilled tail is cut off before the next round
    // appends.
    out.resize(have + uint64_t(got));
    if (got == 0) break;
  }
  zip_fclose(file);
  return out;
}

}  // namespace pw::core::extract
