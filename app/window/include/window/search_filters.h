// The fields of the search bar's filter form and the line of query-language
// clauses they make; the form's widget holds one of these per opening.
#pragma once

#include <string>

namespace pw::window {

struct SearchFilters {
  std::string extensions;  // as typed, e.g. "pdf,docx"
  std::string directory;   // text the path must contain
  std::string device;      // text the device name must contain
  std::string size;        // e.g. ">1GB" or "10MB..500MB"
  std::string dates;       // e.g. "2026-01-01..2026-12-31"
  std::string type;        // "", "file" or "folder"
  bool exclude = false;    // the extensions are excluded rather than required

  // ext (or !ext), is, path, device, size, date in that order, each
  // key:"value" with the value's double quotes removed, for every field that
  // is not empty (spaces count), joined by one space; "" when all are empty.
  std::string clauses() const;
  // The apply button is enabled.
  bool canApply() const { return !clauses().empty(); }
};

}  // namespace pw::window
