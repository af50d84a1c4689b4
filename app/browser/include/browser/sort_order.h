// How rows are ordered: a list of (row field, direction) keys, the first
// the primary one.
#pragma once

#include <string>
#include <vector>

#include "browser/browser_file.h"

namespace pw::browser {

// A field of BrowserFile that rows are sorted on.
enum class RowField {
  name,
  device,  // the device's name
  kind,    // typeName()
  bytes,
  ext,
  folder,
  modified,
  created,
  added,
  lastOpened,
  tags,
  label,
};

// One key of a sort order.
struct SortDescriptor {
  RowField field = RowField::name;
  bool ascending = true;
  friend bool operator==(const SortDescriptor&, const SortDescriptor&) = default;
};

// Canonical equivalence for names and ids: the NFC form of UTF-8 text,
// other bytes unchanged.
std::string normalizedText(const std::string& text);

// Orders two rows by `order`: texts by code point of their NFC form (case
// matters, nothing localised; text that is not UTF-8 by its bytes), sizes
// and numbers as numbers, dates by time, tags as lists of such texts. A key
// that finds the two equal hands over to the next. Negative when `a` goes
// first, positive when `b` does, 0 when every key finds them equal.
int compareRows(const BrowserFile& a, const BrowserFile& b,
                const std::vector<SortDescriptor>& order);

}  // namespace pw::browser
