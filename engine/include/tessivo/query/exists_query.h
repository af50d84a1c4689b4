// The exists query: the documents holding at least one value in a fast
// field (for a JSON field optionally under any sub-path of the named path),
// whatever the value. Only the columns' indexes are read; scores are the
// constant boost.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessivo/columnar/columnar_reader.h"
#include "tessivo/query/query.h"

namespace tessivo {

// The index of an opened column (of its ordinals for text and bytes).
const columnar::ColumnIndex& index_of(const columnar::DynamicColumn& column);

// The documents below max_doc that have a value in any of the columns,
// tested document by document. Never moves backwards.
class ExistsDocSet final : public DocSet {
 public:
  ExistsDocSet(std::vector<columnar::DynamicColumn> columns, uint32_t max_doc);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return 0; }
  uint64_t cost() const override { return 0; }

 private:
  // From d on, the first document with a value.
  uint32_t find_next(uint32_t d);
  std::vector<columnar::DynamicColumn> columns_;
  uint32_t max_doc_;
  uint32_t doc_ = 0;
};

class ExistsWeight final : public Weight {
 public:
  ExistsWeight(std::string field_name, Type field_type, bool include_subpaths)
      : field_name_(std::move(field_name)),
        field_type_(field_type),
        include_subpaths_(include_subpaths) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "ExistsQuery" with value 1.0 for a document with a value.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  std::string field_name_;
  Type field_type_;
  bool include_subpaths_;
};

class ExistsQuery final : public Query {
 public:
  // `field_name` is a field's name, optionally followed by "." and a JSON
  // path.
  explicit ExistsQuery(std::string field_name, bool include_subpaths = false)
      : field_name_(std::move(field_name)), include_subpaths_(include_subpaths) {}
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<ExistsQuery>(*this); }
  std::string debug_string() const override;
  // FieldNotFound for a name of no field; SchemaError "Field <name> is not a
  // fast field." for a field that is not fast.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;

 private:
  std::string field_name_;
  bool include_subpaths_;
};

}  // namespace tessivo
