// Facts about the selected file that need the file itself, for the
// inspector: the members of archives and Office documents (through the
// core's document preview), folder usage, and the word of a query to look
// for in documents. Reading blocks on disk: run it in the background.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "browser/browser_file.h"
#include "platform/error.h"
#include "platform/runtime/cancellation.h"

namespace pw::browser {

struct FileDetails {
  static constexpr uint64_t kMaxDocument = 16u << 20;  // 16 MiB

  std::vector<std::string> lines;    // fact lines in display order
  std::vector<float> peaks;          // audio waveform, 0…1, at most 64
  std::vector<std::string> members;  // members of a ZIP archive
  std::optional<int64_t> page;       // first PDF page holding the keyword

  friend bool operator==(const FileDetails&, const FileDetails&) = default;

  // The core's preview of a document or archive: its lines (or member
  // list), or with `entry` the text of that member first; a core failure as
  // its error.
  using Preview = std::function<platform::Result<std::vector<std::string>>(
      const std::string& ext, std::span<const uint8_t> bytes, std::optional<uint32_t> entry)>;
  // The core's own document preview.
  static Preview corePreview();

  // The word of `query` to look for in documents: the first piece (split at
  // spaces) that, without a leading "content:", has no ":", does not start
  // with "!" and is not AND, OR or NOT, with surrounding quotes, "*" and "?"
  // removed; "" when none qualifies.
  static std::string keyword(const std::string& query);
  // The word a content hit's excerpt highlights: the first "content:" piece
  // of `query` that gives a term as keyword() takes it; "" when there is
  // none (the excerpt then highlights keyword()).
  static std::string contentKeyword(const std::string& query);

  // Reads `file` (local, not a link, at most 16 MiB, a regular file) and
  // asks `preview` for its member list, or the text of member `entry`.
  // Refused files fail with 263 (fileReadTooLarge).
  static platform::Result<std::vector<std::string>> archive(const BrowserFile& file,
                                                            std::optional<uint32_t> entry,
                                                            const Preview& preview,
                                                            const platform::Cancellation& cancel);

  // The facts of a "zip", "xlsx", "docx" or "pptx" row (PDFs are read
  // elsewhere); none for other rows. Never fails: problems become fixed
  // lines.
  static FileDetails document(const BrowserFile& file, const Preview& preview,
                              const platform::Cancellation& cancel);

  // "N 个文件 · 占用 S" for the folder at `path`: regular files below it,
  // their allocated blocks × 512 (hard links once), other devices skipped
  // (and then noted). "无法统计此目录" when it is no local folder; "" when
  // cancelled.
  static std::string usage(const std::string& path, bool local,
                           const platform::Cancellation& cancel);
};

}  // namespace pw::browser
