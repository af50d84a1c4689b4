// Which files are text-indexed, the commit payload, and the content index of
// a snapshot as the search asks it (the index itself:
// core/src/content/engine_index.cpp).
#include "core/content/content.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/catalogue/pending_view.h"

namespace pw::core {

namespace {

// Extensions, lower case, of the files each schema text-indexes.
constexpr std::array<std::string_view, 3> kBasicExtensions = {"md", "txt", "markdown"};
constexpr std::array<std::string_view, 37> kExtendedExtensions = {
    "c",    "h",    "md",   "rs",   "go",   "py",    "ts",      "js",   "kt",   "sh",
    "txt",  "csv",  "xml",  "htm",  "yml",  "tsx",   "jsx",     "css",  "cpp",  "sql",
    "pdf",  "zip",  "png",  "jpg",  "tif",  "json",  "html",    "yaml", "toml", "java",
    "docx", "pptx", "xlsx", "jpeg", "tiff", "swift", "markdown"};

// The adapter the search sees: one snapshot's content index and queue.
class SnapshotContent final : public ContentSearch {
 public:
  SnapshotContent(std::shared_ptr<const Index> snapshot, const Content* content)
      : snapshot_(std::move(snapshot)), content_(content) {}

  std::expected<ContentHits, SearchError> matches(std::string_view term) const override {
    const std::string one(term);
    return content_->matches(std::span(&one, 1), snapshot_->pending.get());
  }
  std::optional<std::string> excerpt(uint64_t document, std::string_view term) const override {
    return content_->excerpt(document, term);
  }

 private:
  std::shared_ptr<const Index> snapshot_;  // keeps the content index and the queue view alive
  const Content* content_;
};

}  // namespace

namespace content {

bool eligible(std::string_view relative, bool extended) {
  const size_t dot = relative.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == relative.size()) return false;
  const std::string_view raw = relative.substr(dot + 1);
  // The longest listed extension has 8 letters.
  if (raw.size() > 8) return false;
  char folded[8];
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    folded[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  const std::string_view ext(folded, raw.size());
  if (extended) return std::ranges::find(kExtendedExtensions, ext) != kExtendedExtensions.end();
  return std::ranges::find(kBasicExtensions, ext) != kBasicExtensions.end();
}

std::string payload(std::string_view id, uint64_t generation) {
  return fmt::format("{}/{}", id, generation);
}

}  // namespace content

std::shared_ptr<const ContentSearch> content_search(std::shared_ptr<const Index> snapshot) {
  if (!snapshot) return nullptr;
  const auto* content = dynamic_cast<const Content*>(snapshot->content.get());
  if (!content) return nullptr;
  return std::make_shared<const SnapshotContent>(std::move(snapshot), content);
}

}  // namespace pw::core
