// The one order of names shown to the user: the Chinese (zh_CN) collation with
// runs of digits compared by value ("X9" before "x10") and letter case and
// accents ignored. Thread-safe.
#pragma once

#include <QString>
#include <QStringView>

namespace pw::platform {

// Negative, zero or positive as `a` sorts before, with or after `b`.
int localizedStandardCompare(QStringView a, QStringView b);

inline bool localizedStandardLess(QStringView a, QStringView b) {
  return localizedStandardCompare(a, b) < 0;
}

}  // namespace pw::platform
