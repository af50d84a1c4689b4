/*
 * Previews a text document in one pass: the request is checked as a whole first, then the bytes
 * are cut at newlines into owned strings until the input or the line limit runs out. Nothing is
 * kept between calls, and a refused request gives the same error whatever the cause.
 */
#include "doubles/in_memory_extract.h"

#include <algorithm>
#include <array>

#include "base/byte_io.h"
#include "base/utf8.h"
#include "services/service_messages.h"

namespace pw::bridge::services {
namespace {

constexpr size_t kMaxInput = 8u << 20;
constexpr size_t kMaxLines = 200;
constexpr size_t kMaxLineBytes = 400;
constexpr std::array<std::string_view, 8> kTextExtensions = {"txt",  "md",  "csv", "log",
                                                             "json", "xml", "ini", "yaml"};

// The longest prefix of `line` within `limit` bytes that ends on a character boundary.
std::string_view clip(std::string_view line, size_t limit) {
  if (line.size() <= limit) return line;
  // A character that straddles the limit is dropped whole: with its lead byte at 399 and a limit
  // of 400, `end` steps back to 399.
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

}  // namespace

Result<std::vector<std::string>> InMemoryExtract::document_preview(std::string_view ext,
                                                                   std::span<const uint8_t> bytes,
                                                                   std::optional<uint32_t> entry) {
  auto invalid = [] { return std::unexpected(failure(std::string(kMsgPreviewInvalid))); };
  bool text =
      std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
  // `entry` is tested for presence, so member 0 is refused too. The extension must match exactly:
  // "TXT" fails.
  if (!text || entry || bytes.size() > kMaxInput || validate_utf8(bytes)) return invalid();
  std::vector<std::string> lines;
  std::string_view rest = as_chars(bytes);
  while (!rest.empty() && lines.size() < kMaxLines) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(clip(line, kMaxLineBytes));
    // Without the npos case `end + 1` would wrap to 0 and the last line would repeat up to the
    // limit. A final newline adds no empty line: "a\n" gives one line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

}  // namespace pw::bridge::services
