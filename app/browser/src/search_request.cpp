/*
 * Turns the browser's state into a LocalRequest: scope, query text, mode, sort order and page size
 * become search options, accompanied by keys for the sources involved. Browser::request gives none
 * when directory() holds or there is nothing to search, and otherwise works from one moment in
 * time, passed in as now. recentSince and expression supply the time limit and the query text it
 * uses.
 */
#include "browser/search_request.h"

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "base/internal_fault.h"
#include "browser/browser.h"

namespace pw::browser {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims ASCII white space and the Unicode spaces and line breaks that users
// paste (NBSP, ideographic space, line and paragraph separators, NEL) from
// both ends.
std::string_view trimmed(std::string_view text) {
  static constexpr std::string_view kWide[] = {"\u00a0", "\u0085", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  // Each pass strips what it finds at either end and runs again, as kinds of space can alternate:
  // a tab behind an ideographic space shows up only once that is gone. The emptiness test also
  // guards front and back, which need a character.
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    if (isBlank(text.front())) {
      text.remove_prefix(1);
      changed = true;
    } else if (isBlank(text.back())) {
      text.remove_suffix(1);
      changed = true;
    }
    for (auto space : kWide) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

// The first descriptor alone counts; no order, or a field without a case of its own, means
// Modified.
core::SortField sortField(const std::vector<SortDescriptor>& order) {
  if (order.empty()) return core::SortField::Modified;
  switch (order.front().field) {
    case RowField::name:
      return core::SortField::Name;
    case RowField::device:
      return core::SortField::Device;
    case RowField::kind:
      return core::SortField::Kind;
    case RowField::bytes:
      return core::SortField::Size;
    case RowField::ext:
      return core::SortField::Extension;
    case RowField::folder:
      return core::SortField::Folder;
    default:
      return core::SortField::Modified;
  }
}

bool mentionsContent(const std::string& query) {
  std::string lower = query;
  // Only ASCII letters change, so the bytes of other UTF-8 characters pass untouched. "Content:"
  // is found anywhere in the query.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  return lower.find("content:") != std::string::npos;
}

}  // namespace

const char* rawValue(SearchMode mode) {
  switch (mode) {
    case SearchMode::name:
      return "名称";
    case SearchMode::content:
      return "正文";
    case SearchMode::both:
      return "全部";
  }
  return "名称";
}

std::optional<SearchMode> searchModeFrom(std::string_view raw) {
  for (SearchMode mode : kAllSearchModes) {
    if (raw == rawValue(mode)) return mode;
  }
  return std::nullopt;
}

// Blank text gets no mode prefix, so it stays an empty query; " cat " in SearchMode::both becomes
// "mode:both cat".
std::string expression(SearchMode mode, std::string_view text) {
  std::string_view core = trimmed(text);
  if (mode == SearchMode::name || core.empty()) return std::string(core);
  return (mode == SearchMode::content ? "mode:content " : "mode:both ") + std::string(core);
}

// The start of the day six days back, which with today makes seven calendar days: at 15:30 on the
// 10th it is 00:00 on the 4th, in the given zone or, if that is empty, the default one.
int64_t recentSince(int64_t now, std::string_view timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone(
      timeZone.empty() ? icu::TimeZone::createDefault()
                       : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                             icu::StringPiece(timeZone.data(), timeZone.size()))));
  // createInstance takes ownership of the zone, hence the release.
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone.release(), status));
  if (U_FAILURE(status)) pw::internal_fault("no calendar for the local time zone");
  // A day without a midnight starts at its first instant; a day whose
  // midnight comes twice starts at the first one.
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar->setTime(static_cast<UDate>(now) * 1000.0, status);
  // Moving by calendar days and not by 6 × 86400 seconds keeps the date right across a clock
  // change.
  calendar->add(UCAL_DATE, -6, status);
  for (auto field : {UCAL_HOUR_OF_DAY, UCAL_MINUTE, UCAL_SECOND, UCAL_MILLISECOND}) {
    calendar->set(field, 0);
  }
  UDate start = calendar->getTime(status);
  // ICU calls do nothing once status holds a failure, so this one check covers setTime, add and
  // getTime.
  if (U_FAILURE(status)) pw::internal_fault("calendar arithmetic failed");
  return static_cast<int64_t>(start / 1000.0);
}

bool Browser::searchesContent() const {
  return searchMode != SearchMode::name || mentionsContent(query);
}

std::optional<LocalRequest> Browser::request() const {
  return request(static_cast<int64_t>(std::time(nullptr)));
}

std::optional<LocalRequest> Browser::request(int64_t now) const {
  if (directory()) return std::nullopt;
  const auto shares = selectedNAS();
  if (storage_->folders().empty() && shares.empty()) return std::nullopt;

  LocalRequest request;
  bindings::SearchOptions& options = request.options;
  if (scope.is<Scope::Starred>()) {
    const auto& starred = storage_->starred();
    options.favorites = std::vector<std::string>(starred.begin(), starred.end());
  } else if (scope.is<Scope::Recent>()) {
    // Clamped before the cast, as a negative time would wrap to a huge unsigned one.
    options.since = static_cast<uint64_t>(std::max<int64_t>(0, recentSince(now)));
  } else if (const auto* ofKind = scope.as<Scope::OfKind>()) {
    options.kind = ofKind->kind;
  }
  options.query = expression(searchMode, query);
  const bool content = searchesContent();

  for (const auto& source : selectedSources()) {
    request.versions.push_back(content ? source->id() : source->metadataID());
    // The access and text flags are part of the key, so a source that changes either gives a
    // different request.
    request.sources.push_back(sources::idText(source->saved().id) + "/" +
                              (source->access() ? "true" : "false") + "/" +
                              (source->withText() ? "true" : "false"));
  }
  for (const auto& share : shares) request.sources.push_back(sources::idText(share.id));
  request.online = onlineOnly;
  request.revision = storage_->sharesRevision();

  // Relevance applies to content searches; a name search falls back to the list's own order.
  if (relevance && content) {
    options.sort = core::SortField::Relevance;
    options.descending = true;
  } else {
    options.sort = sortField(searchOrder_);
    options.descending = !searchOrder_.empty() && !searchOrder_.front().ascending;
  }
  options.nasDirectory = scope.nasDirectory();
  options.within = scope.within();
  options.excluded = storage_->exclusions();
  options.offset = 0;
  options.limit = pageSize;
  return request;
}

}  // namespace pw::browser
