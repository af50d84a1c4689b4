// Matching and ordering of the in-memory services: the query terms, the kind
// and time filters, and the sort order of a `Search`. Shared by the in-memory
// merged search and the in-memory NAS shares so both streams order alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/services.h"

namespace pw::bridge::services {

// A hit with what its sort order needs besides the record.
struct RankedHit {
  SearchHit hit;
  std::string device;
};

// ASCII letters lowered, all other bytes kept.
std::string lower_ascii(std::string_view s);

// The lower-cased query terms (split at spaces); all must occur in the name.
std::vector<std::string> query_terms(std::string_view query);

// True when a record with this key, kind and time passes the search's query
// terms, kind and time bound (within, excluded and favourites are the caller's).
bool matches(const Search& search, const std::vector<std::string>& terms, std::string_view relative,
             FileKind kind, int64_t modified);

// Sorts by the search's field and direction; ties by name, source and key.
void sort_hits(std::vector<RankedHit>& hits, const Search& search);

// True when `a` comes before `b` in the search's order.
bool hit_before(const RankedHit& a, const RankedHit& b, const Search& search);

}  // namespace pw::bridge::services
