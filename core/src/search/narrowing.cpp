#include "core/search/narrowing.h"

#include <re2/re2.h>

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pw::core {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool within(const Int128Range& inner, const Int128Range& outer) {
  return outer.lower <= inner.lower && inner.upper <= outer.upper;
}

// True when every record `more` holds for also satisfies `less` (both
// positive conditions).
bool implies(const Predicate& more, const Predicate& less) {
  return std::visit(
      [&](const auto& l) -> bool {
        using L = std::decay_t<decltype(l)>;
        const L* m = std::get_if<L>(&more);
        if (m == nullptr) return false;
        if constexpr (std::is_same_v<L, NameTerm>) {
          // The name test finds the term in a string, or spells it from the
          // readings of the name from some character on: a term that begins
          // with the kept one is found or spelled there too.
          return std::string_view(m->finder.needle()).starts_with(l.finder.needle());
        } else if constexpr (std::is_same_v<L, PathTerm> || std::is_same_v<L, DeviceTerm>) {
          return contains(m->text, l.text);
        } else if constexpr (std::is_same_v<L, ExtensionList>) {
          return std::all_of(m->extensions.begin(), m->extensions.end(), [&](const auto& x) {
            return std::find(l.extensions.begin(), l.extensions.end(), x) != l.extensions.end();
          });
        } else if constexpr (std::is_same_v<L, IsFolder>) {
          return m->folder == l.folder;
        } else if constexpr (std::is_same_v<L, SizeRange>) {
          return within(m->bytes, l.bytes);
        } else if constexpr (std::is_same_v<L, ModifiedRange>) {
          return within(m->seconds, l.seconds);
        } else if constexpr (std::is_same_v<L, Pattern>) {
          // Only the same expression: a longer pattern may match elsewhere.
          return m->regex && l.regex && m->regex->pattern() == l.regex->pattern();
        } else {
          return false;  // content conditions never narrow
        }
      },
      less);
}

// The entry of the new query implies the kept one.
bool implies(const QueryEntry& next, const QueryEntry& kept) {
  if (next.negated != kept.negated) return false;
  // Without P implies without Q when Q implies P.
  return next.negated ? implies(kept.predicate, next.predicate)
                      : implies(next.predicate, kept.predicate);
}

// Every record the group `next` holds for satisfies the group `kept`: each
// entry of `kept` is implied by one of `next`.
bool implies(const QueryGroup& next, const QueryGroup& kept) {
  return std::all_of(kept.begin(), kept.end(), [&](const QueryEntry& k) {
    return std::any_of(next.begin(), next.end(),
                       [&](const QueryEntry& n) { return implies(n, k); });
  });
}

}  // namespace

bool narrows(const Query& next, const Query& kept) {
  if (!next.terms().empty() || !kept.terms().empty()) return false;
  if (next.groups().empty() || kept.groups().empty()) return false;
  return std::all_of(next.groups().begin(), next.groups().end(), [&](const QueryGroup& n) {
    return std::any_of(kept.groups().begin(), kept.groups().end(),
                       [&](const QueryGroup& k) { return implies(n, k); });
  });
}

std::shared_ptr<const KeptHits> HitMemory::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void HitMemory::keep(std::shared_ptr<const KeptHits> hits) {
  std::shared_ptr<const KeptHits> old;  // let go outside the lock
  std::lock_guard lock(mutex_);
  old = std::exchange(last_, std::move(hits));
}

}  // namespace pw::core
