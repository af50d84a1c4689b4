/*
 * Appends a checksum footer to files as they are written and splits it off again on reading. A
 * finished file is laid out as body, footer JSON, four-byte little-endian JSON length, four-byte
 * little-endian magic number. FooterProxy adds the bytes its writer accepts to a running CRC and
 * writes the footer when terminated. extract_footer walks the layout back from the end and returns
 * the footer with a slice of the body. It compares neither CRC nor version; callers do that with
 * crc32_update and is_compatible.
 */
#include "tessivo/directory/footer.h"

#include <zlib.h>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo {

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  // zlib takes lengths as uInt: feed large inputs in pieces.
  while (!bytes.empty()) {
    // 1u << 30 is 1 GiB, which fits a 32-bit uInt. A 2.5 GiB input takes three rounds, and
    // chaining the CRC gives the same result as one pass.
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = static_cast<uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(n)));
    bytes = bytes.subspan(n);
  }
  return crc;
}

std::expected<void, Incompatibility> Footer::is_compatible() const {
  // Both bounds are inclusive: a footer at either limit is accepted.
  if (version.index_format_version < kMinIndexFormatVersion ||
      version.index_format_version > kIndexFormatVersion)
    return std::unexpected(Incompatibility::format_mismatch(tessivo::version(), version));
  return {};
}

std::string Footer::to_json() const {
  std::string out;
  out.reserve(128);
  out += R"({"version":)";
  out += version.to_json();
  out += fmt::format(R"(,"crc":{}}})", crc);
  return out;
}

std::expected<Footer, pw::json::Error> Footer::from_json_text(std::string_view text) {
  auto value = pw::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // The order here fixes the indexes used below: version is member 0, crc is member 1.
  static constexpr pw::json::FieldSpec kFields[] = {{"version"}, {"crc"}};
  auto members =
      pw::json::read_record(*value, "struct Footer", kFields, "struct Footer with 2 elements");
  if (!members) return std::unexpected(std::move(members.error()));
  auto version = Version::from_json(*(*members)[0]);
  if (!version) return std::unexpected(std::move(version.error()));
  auto crc = pw::json::read_u32(*(*members)[1]);
  if (!crc) return std::unexpected(std::move(crc.error()));
  return Footer{*version, *crc};
}

IoResult<std::pair<Footer, FileSlice>> Footer::extract_footer(const FileSlice& file) {
  size_t total = file.len();
  if (total < 4)
    return io_fail(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", total));
  // A file of 4 to 7 bytes passes the first check and is rejected below, as its tail cannot hold
  // both words.
  size_t tail_len = std::min<size_t>(8, total);
  auto tail = file.read_bytes_slice(total - tail_len, total);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (tail->len() < 8) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  uint32_t footer_len = pw::load_le<uint32_t>(tail->data());
  uint32_t magic = pw::load_le<uint32_t>(tail->data() + 4);
  if (magic != kFooterMagicNumber)
    return io_fail(IoErrorKind::InvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an "
                   "tessivo version which is not supported anymore. Please use tessivo 0.15 or "
                   "above to recreate the index.");
  // Bounded before use, so a corrupted length cannot make the code fetch a huge range as JSON.
  if (footer_len > kFooterMaxLen)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Footer seems invalid as it suggests a footer len of {}. File is "
                               "corrupted, or the index was created with a different & old "
                               "version of tessivo.",
                               footer_len));
  size_t footer_total = static_cast<size_t>(footer_len) + 8;
  if (total < footer_total)
    return io_fail(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).",
                    footer_total));
  // For a 1000-byte file with footer_len 90, footer_total is 98, the body is bytes 0 to 901 and
  // the JSON bytes 902 to 991.
  size_t body_len = total - footer_total;
  auto json = file.read_bytes_slice(body_len, total - 8);
  if (!json) return std::unexpected(std::move(json.error()));
  auto footer = from_json_text(pw::as_chars(json->as_slice()));
  if (!footer) return std::unexpected(io_error_from_json(footer.error()));
  return std::pair<Footer, FileSlice>{*footer, file.slice_to(body_len)};
}

IoResult<size_t> FooterProxy::write(std::span<const uint8_t> bytes) {
  PW_ASSERT(writer_ != nullptr);
  auto n = writer_->write(bytes);
  // The writer may take fewer bytes than offered. Only the first *n count, or bytes offered again
  // later would enter the CRC twice.
  if (n) crc_ = crc32_update(crc_, bytes.first(*n));
  return n;
}

IoResult<void> FooterProxy::flush() {
  PW_ASSERT(writer_ != nullptr);
  return writer_->flush();
}

IoResult<void> FooterProxy::terminate_ref(AntiCallToken) {
  PW_ASSERT(writer_ != nullptr);
  // Moving the writer out leaves writer_ null, so a later write, flush or second termination fails
  // the assertion.
  std::unique_ptr<TerminatingWrite> writer = std::move(writer_);
  std::string json = Footer::with_crc(crc_).to_json();
  uint8_t words[8];
  pw::store_le<uint32_t>(words, static_cast<uint32_t>(json.size()));
  pw::store_le<uint32_t>(words + 4, kFooterMagicNumber);
  if (auto r = writer->write_all(json); !r) return r;
  if (auto r = writer->write_all(std::span<const uint8_t>(words, 8)); !r) return r;
  return terminate_inner(*writer);
}

}  // namespace tessivo
