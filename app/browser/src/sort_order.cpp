/*
 * Orders two file rows by a list of sort keys. compareRows walks the keys in order, byField picks
 * the members a key compares, and text or texts settle strings and string lists. Text goes through
 * normalizedText before its bytes are compared. No state is kept between calls.
 */
#include "browser/sort_order.h"

#include <unicode/normalizer2.h>

#include <compare>

#include "base/utf8.h"

namespace pw::browser {

std::string normalizedText(const std::string& text) {
  if (validate_utf8(text)) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
  // isNormalized can leave a failure in status, and ICU calls do nothing when handed a failed
  // status, so it is reset before normalize.
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return text;
  status = U_ZERO_ERROR;
  icu::UnicodeString normal = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

namespace {

// UTF-8 byte order is code-point order.
std::strong_ordering text(const std::string& a, const std::string& b) {
  if (a == b) return std::strong_ordering::equal;
  int c = normalizedText(a).compare(normalizedText(b));
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

// The first differing pair decides; otherwise the shorter list comes first. {"a"} sorts before
// {"a", "b"} because 1 <=> 2 is less, and an empty list precedes a filled one.
std::strong_ordering texts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = text(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::strong_ordering byField(const BrowserFile& a, const BrowserFile& b, RowField field) {
  switch (field) {
    case RowField::name:
      return text(a.name, b.name);
    case RowField::device:
      return text(a.device.rawValue, b.device.rawValue);
    case RowField::kind:
      return text(a.typeName(), b.typeName());
    case RowField::bytes:
      return a.bytes <=> b.bytes;
    case RowField::ext:
      return text(a.ext, b.ext);
    case RowField::folder:
      return text(a.folder, b.folder);
    case RowField::modified:
      return a.modified <=> b.modified;
    case RowField::created:
      return a.created <=> b.created;
    case RowField::added:
      return a.added <=> b.added;
    case RowField::lastOpened:
      return a.lastOpened <=> b.lastOpened;
    case RowField::tags:
      return texts(a.tags, b.tags);
    case RowField::label:
      return a.labelNumber <=> b.labelNumber;
  }
  return std::strong_ordering::equal;
}

}  // namespace

int compareRows(const BrowserFile& a, const BrowserFile& b,
                const std::vector<SortDescriptor>& order) {
  for (const auto& key : order) {
    auto c = byField(a, b, key.field);
    // With a descending key and a smaller, (true == false) gives 1, so a goes after b.
    if (c != 0) return (c < 0) == key.ascending ? -1 : 1;
  }
  // An empty order also ends here, as a tie.
  return 0;
}

}  // namespace pw::browser
