/*
 * Filters and orders hits in steps: the query is split into lowered terms, `matches` tests a
 * record against them, and `sort_hits` orders the rest through `hit_before`, which asks `primary`
 * for the chosen field and breaks ties itself. Text is ordered by bytes, so "Z" sorts before "a",
 * though terms match ASCII letters of either case.
 */
#include "doubles/in_memory_search.h"

#include <algorithm>
#include <compare>
#include <tuple>

namespace pw::bridge::services {
namespace {

std::string_view name_of(std::string_view relative) {
  auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}
std::string_view folder_of(std::string_view relative) {
  auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}
std::string_view extension_of(std::string_view relative) {
  auto name = name_of(relative);
  auto dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" has none, "a.tar.gz" has "gz".
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

std::weak_ordering primary(const RankedHit& a, const RankedHit& b, SortField field) {
  const SearchHit& x = a.hit;
  const SearchHit& y = b.hit;
  switch (field) {
    case SortField::Name:
      // Reported as a tie, because the tie-break in `hit_before` starts with the name.
      return std::weak_order(0, 0);
    case SortField::Kind:
      return x.kind <=> y.kind;
    case SortField::Size:
      return x.bytes <=> y.bytes;
    case SortField::Modified:
      return std::tie(x.modified, x.nanos) <=> std::tie(y.modified, y.nanos);
    case SortField::Extension:
      return extension_of(x.relative) <=> extension_of(y.relative);
    case SortField::Folder:
      return folder_of(x.relative) <=> folder_of(y.relative);
    case SortField::Device:
      return a.device <=> b.device;
    case SortField::Relevance:
      // Best first: a higher score sorts earlier in ascending order.
      return std::weak_order(y.score, x.score);
  }
  return std::weak_order(0, 0);
}

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find(' ', start);
    if (end == std::string_view::npos) end = query.size();
    // Runs of spaces give no empty terms: " TXT  a" yields "txt" and "a".
    if (end > start) terms.push_back(lower_ascii(query.substr(start, end - start)));
    start = end + 1;
  }
  return terms;
}

bool matches(const Search& search, const std::vector<std::string>& terms, std::string_view relative,
             FileKind kind, int64_t modified) {
  if (search.kind && *search.kind != kind) return false;
  if (search.since) {
    // Fractions are cut off, so a bound of 10.9 s still admits a record of second 10.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(search.since->time_since_epoch()).count();
    if (modified < seconds) return false;
  }
  if (terms.empty()) return true;
  // Only the last path part is searched: "notes" does not find "notes/a.txt".
  std::string name = lower_ascii(name_of(relative));
  for (const auto& term : terms)
    if (name.find(term) == std::string::npos) return false;
  return true;
}

bool hit_before(const RankedHit& a, const RankedHit& b, const Search& search) {
  auto order = primary(a, b, search.sort);
  if (order != 0) return search.descending ? order > 0 : order < 0;
  auto rest = std::make_tuple(name_of(a.hit.relative), std::string_view(a.hit.source_id),
                              std::string_view(a.hit.relative)) <=>
              std::make_tuple(name_of(b.hit.relative), std::string_view(b.hit.source_id),
                              std::string_view(b.hit.relative));
  // For other fields ties stay ascending: by size descending, "a" and "b" of 5 bytes each keep
  // that order.
  if (search.sort == SortField::Name && search.descending) return rest > 0;
  return rest < 0;
}

void sort_hits(std::vector<RankedHit>& hits, const Search& search) {
  // `std::sort` is not stable; the tie-break is what makes pages cut from separate sorts agree.
  std::sort(hits.begin(), hits.end(),
            [&](const RankedHit& a, const RankedHit& b) { return hit_before(a, b, search); });
}

}  // namespace pw::bridge::services
