// One change of a file's tags or colour label. Applying it returns its own
// inverse, a restore that puts the previous state back, but only while nobody
// else has changed the tags meanwhile.
#pragma once

#include <string>
#include <variant>

#include <QString>
#include <QStringList>

#include "fileops/edit_error.h"
#include "platform/fileops/system_calls.h"

namespace pw::fileops {

struct TagEdit {
  struct Add {
    QString name;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Remove {
    QString name;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Color {
    int label = 0;
    friend bool operator==(const Color&, const Color&) = default;
  };
  struct Restore {
    QStringList names;
    int color = 0;
    QStringList expectedNames;
    int expectedColor = 0;
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  std::variant<Add, Remove, Color, Restore> change;

  // Applies the change to the file at `path` (bytes; a folder or a regular file) and
  // returns the inverse, always a Restore. Fails with Skipped when nothing
  // would change, with a refusal when a Restore finds other tags than it
  // expects or the file system kept nothing, and with the system's error.
  EditResult<TagEdit> apply(const std::string& path,
                            platform::SystemCalls& sys = platform::real_system_calls()) const;

  friend bool operator==(const TagEdit&, const TagEdit&) = default;
};

}  // namespace pw::fileops
