/*
 * Loads a catalogue's text issues as display lines while the list is expanded. Expanding,
 * collapsing and changing the catalogue all end in follow(), which gives the keyed task a new key
 * or resets it. The task runs load(), which fetches on the job queue, replaces messages_ and then
 * emits changed().
 */
#include "window/text_issue_list.h"

#include "platform/error.h"

namespace pw::window {

namespace {

// A line is the file's path, " · " and why its text was not indexed; a
// system failure's reason is shown in Chinese.
std::string shownLine(const std::string& line) {
  constexpr std::string_view kSeparator = " · ";
  // The last separator counts, since a path may contain one too: "/a · b.txt · reason" keeps "/a ·
  // b.txt" as its path.
  const size_t at = line.rfind(kSeparator);
  if (at == std::string::npos) return platform::shownDescription(line);
  const size_t reason = at + kSeparator.size();
  return line.substr(0, reason) + platform::shownDescription(std::string_view(line).substr(reason));
}

}  // namespace

TextIssueList::TextIssueList(platform::JobQueue& queue, std::shared_ptr<bindings::Catalog> catalog,
                             uint64_t revision, QObject* parent)
    : QObject(parent),
      queue_(queue),
      catalog_(std::move(catalog)),
      revision_(revision),
      task_([this](const Key& key) { return load(key); }) {}

void TextIssueList::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  follow();
  emit changed();
}

void TextIssueList::setCatalog(std::shared_ptr<bindings::Catalog> catalog, uint64_t revision) {
  catalog_ = std::move(catalog);
  revision_ = revision;
  follow();
}

void TextIssueList::follow() {
  if (expanded_ && catalog_) {
    task_.update(Key{catalog_, revision_});
  } else {
    // Resetting leaves messages_ as it was.
    task_.reset();
  }
}

platform::Task<void> TextIssueList::load(Key key) {
  auto cancellation = co_await platform::currentCancellation();
  // The core reports a failure as IndexError; its message becomes the line.
  struct Lines {
    std::vector<std::string> lines;
    std::optional<std::string> failure;
  };
  // The job holds its own reference to the catalogue and not this object, so it can outlive the
  // list.
  auto fetch = [catalog = key.catalog](const platform::Cancellation&) -> platform::Result<Lines> {
    try {
      std::vector<std::string> lines = catalog->textIssues();
      for (auto& line : lines) line = shownLine(line);
      return Lines{std::move(lines), std::nullopt};
    } catch (const bindings::IndexError& error) {
      return Lines{{}, platform::shownDescription(error.message())};
    }
  };
  auto answer = co_await platform::runInBackground(queue_, fetch);
  // Checked before any member is touched, as the list may be gone by now. An error from the job
  // itself keeps the earlier messages.
  if (cancellation.isCancelled() || !answer) co_return;
  if (answer->failure) {
    messages_ = {*answer->failure};
  } else if (answer->lines.empty()) {
    messages_ = {kNoIssues};
  } else {
    messages_ = std::move(answer->lines);
  }
  emit changed();
}

}  // namespace pw::window
