// The integrity footer that ends every file written through a managed
// directory: the engine version that wrote it and the CRC-32 of the body.
//
//   range            content
//   0 .. T-L-8       the body
//   T-L-8 .. T-8     {"version":{"major":0,"minor":26,"patch":2,
//                    "index_format_version":7},"crc":N} (compact JSON)
//   T-8 .. T-4       L, u32 little-endian
//   T-4 .. T         1337, u32 little-endian (39 05 00 00)
//
// The CRC is the standard CRC-32 (reflected, initial value and final XOR all
// ones) over the body only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tessivo/common/file_slice.h"
#include "tessivo/common/version.h"
#include "tessivo/common/writer.h"
#include "tessivo/directory/directory_error.h"

namespace tessivo {

inline constexpr uint32_t kFooterMagicNumber = 1337;
inline constexpr uint32_t kFooterMaxLen = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // A footer with the engine's own version.
  static Footer with_crc(uint32_t crc) { return Footer{tessivo::version(), crc}; }
  // Accepts index format versions 4 to 7.
  std::expected<void, Incompatibility> is_compatible() const;
  std::string to_json() const;
  // Reads the object form (any member order, unknown members skipped) or the
  // array form [version, crc].
  static std::expected<Footer, pw::json::Error> from_json_text(std::string_view text);
  // Splits the footer off a file: the footer and the body as a slice of the
  // same bytes. The CRC is not checked here.
  static IoResult<std::pair<Footer, FileSlice>> extract_footer(const FileSlice& file);
};

// CRC-32 of bytes, continuing from `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

// A terminating writer that hashes every accepted byte and, on termination,
// appends the footer and terminates the wrapped writer.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> writer) : writer_(std::move(writer)) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  IoResult<void> terminate_ref(AntiCallToken) override;

 private:
  std::unique_ptr<TerminatingWrite> writer_;  // null after termination
  uint32_t crc_ = 0;
};

}  // namespace tessivo
