// Helpers of the columnar tests: writing a columnar file in memory and
// reading its columns back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tessivo/columnar/columnar_reader.h"
#include "tessivo/columnar/columnar_writer.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar::testing {

// num_docs goes in at serialization, apart from the rows that fill records, so a file can hold
// more documents than rows with values. Documents without a row then read back empty.
inline std::vector<uint8_t> write_columnar(uint32_t num_docs,
                                           const std::function<void(ColumnarWriter&)>& fill) {
  ColumnarWriter w;
  fill(w);
  std::vector<uint8_t> out;
  VecWriter sink(out);
  EXPECT_TRUE(w.serialize(num_docs, sink).has_value());
  return out;
}

inline ColumnarReader open_columnar(std::vector<uint8_t> bytes) {
  auto r = ColumnarReader::open(FileSlice(std::move(bytes)));
  // ASSERT macros return without a value, so a function with a return type has to use EXPECT,
  // which records the failure and goes on.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

// The only column of that name and type.
inline DynamicColumn column(const ColumnarReader& reader, std::string_view name, ColumnType type) {
  const auto handles = reader.read_columns(name).value();
  for (const auto& h : handles) {
    if (h.column_type() == type) return h.open().value();
  }
  ADD_FAILURE() << "no column " << name;
  // ADD_FAILURE only records, and there is no column to return, so the throw ends the test.
  throw std::runtime_error("no column");
}

// Every document's values, documents 0 .. num_docs - 1.
template <typename T>
std::vector<std::vector<T>> doc_values(const Column<T>& c, uint32_t num_docs) {
  // Sized up front, so a document without values keeps an empty entry and out[d] matches document
  // d.
  std::vector<std::vector<T>> out(num_docs);
  for (uint32_t d = 0; d < num_docs; ++d) {
    auto it = c.values_for_doc(d);
    while (auto v = it.next()) out[d].push_back(*v);
  }
  return out;
}

inline std::vector<std::vector<std::string>> doc_strings(const StrColumn& c, uint32_t num_docs) {
  std::vector<std::vector<std::string>> out(num_docs);
  std::string text;
  for (uint32_t d = 0; d < num_docs; ++d) {
    auto it = c.term_ords(d);
    while (auto ord = it.next()) {
      // One buffer serves all lookups, as ord_to_str replaces its text instead of appending.
      EXPECT_TRUE(c.ord_to_str(*ord, text).value());
      out[d].push_back(text);
    }
  }
  return out;
}

}  // namespace tessivo::columnar::testing
