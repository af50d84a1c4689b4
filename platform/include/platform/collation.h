// The one order of names shown to the user: the Chinese (zh_CN) collation with
// runs of digits compared by value ("X9" before "x10") and letter case and
// accents ignored. Thread-safe.
#pragma once

#include <QString>
#include <QStringView>
#include <string>

namespace pw::platform {

// Negative, zero or positive as `a` sorts before, with or after `b`.
int localizedStandardCompare(QStringView a, QStringView b);

inline bool localizedStandardLess(QStringView a, QStringView b) {
  return localizedStandardCompare(a, b) < 0;
}

// The collation key of `text`: two keys compared as unsigned bytes (shorter
// first on a common prefix, as std::string compares) order their texts as
// localizedStandardCompare does, equal keys for texts it calls equal. Made
// once per name, it takes the collator out of a sort's many comparisons.
std::string localizedSortKey(QStringView text);

}  // namespace pw::platform
