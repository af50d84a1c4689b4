/*
 * Forwards document previews to the core and translates its failures, so that callers can tell a
 * cancelled extraction from a failed one by kind.
 */
#include "services/core_extract.h"

#include "base/byte_io.h"

namespace pw::bridge::services {

Failure from_extract_error(const core::extract::ExtractError& error) {
  const auto kind = error.kind == core::extract::ErrorKind::Interrupted ? Failure::Kind::Cancelled
                                                                        : Failure::Kind::Other;
  return Failure{kind, error.message};
}

Result<std::vector<std::string>> CoreExtract::document_preview(std::string_view ext,
                                                               std::span<const uint8_t> bytes,
                                                               std::optional<uint32_t> entry) {
  auto lines = core::extract::document_preview(ext, as_chars(bytes), entry);
  if (!lines) return std::unexpected(from_extract_error(lines.error()));
  // Moves the lines out of the core's result, which is a local about to end, instead of copying
  // every string.
  return std::move(*lines);
}

}  // namespace pw::bridge::services
