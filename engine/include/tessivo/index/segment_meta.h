// What the index knows of one segment: its id, its document count and its
// current delete generation. `SegmentMeta` is a shared handle registered in
// the index's `SegmentMetaInventory`, so that the files of every segment some
// part of the process still uses (a searcher, a merge, a segment being
// written) can be listed and kept from garbage collection. Handles are never
// changed in place: the "with" operations register a new value.
//
// JSON form of a segment entry in meta.json:
//   {"segment_id": "<hyphenated uuid>", "max_doc": <u32>,
//    "deletes": null | {"num_deleted_docs": <u32>, "opstamp": <u64>}}
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "tessivo/index/inventory.h"
#include "tessivo/index/segment_component.h"
#include "tessivo/index/segment_id.h"

namespace tessivo {

// The delete generation of a segment: how many of its documents are deleted
// and the opstamp at which that set was written (it names the ".del" file).
struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;

  pw::json::Value to_json() const;
  static std::expected<DeleteMeta, pw::json::Error> from_json(const pw::json::Value& value);
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

// A segment's description as a plain value, before it is registered.
struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;

  pw::json::Value to_json() const;
  // Reads a segment entry: "segment_id" and "max_doc" required, "deletes"
  // absent or null for none; unknown keys skipped.
  static std::expected<InnerSegmentMeta, pw::json::Error> from_json(const pw::json::Value& value);
  // InnerSegmentMeta { segment_id: Seg("1a2b3c4d"), max_doc: 3, deletes: None }.
  std::string debug_string() const;
  friend bool operator==(const InnerSegmentMeta&, const InnerSegmentMeta&) = default;
};

using SegmentMetaInventoryBase = Inventory<InnerSegmentMeta>;
class SegmentMetaInventory;

class SegmentMeta {
 public:
  const SegmentId& id() const { return inner_->segment_id; }
  uint32_t max_doc() const { return inner_->max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
  // The delete generation's opstamp, when the meta records deletes.
  std::optional<uint64_t> delete_opstamp() const {
    return inner_->deletes ? std::optional(inner_->deletes->opstamp) : std::nullopt;
  }
  uint32_t num_deleted_docs() const {
    return inner_->deletes ? inner_->deletes->num_deleted_docs : 0;
  }
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  const InnerSegmentMeta& inner() const { return *inner_; }

  // The component's file name: the 32 hex digits and the ending; the delete
  // file carries the delete opstamp, 0 without deletes.
  std::string relative_path(SegmentComponent component) const;
  // The seven file names, the delete file's included.
  std::set<std::string> list_files() const;

  // A new handle with the same id, `max_doc` and no deletes. Requires a fresh
  // meta (max doc 0, no deletes); a programming error otherwise.
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  // A new handle with the delete generation {num_deleted_docs, opstamp}.
  // Requires num_deleted_docs <= max_doc ("There cannot be more deleted docs
  // than there are docs.").
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const;

  // Tracked(InnerSegmentMeta { ... }).
  std::string debug_string() const;

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(SegmentMetaInventoryBase inventory, std::shared_ptr<const InnerSegmentMeta> inner)
      : inventory_(std::move(inventory)), inner_(std::move(inner)) {}

  SegmentMetaInventoryBase inventory_;  // where derived metas are registered
  std::shared_ptr<const InnerSegmentMeta> inner_;
};

// The live segment metas of one index. Copies are the same inventory.
class SegmentMetaInventory {
 public:
  SegmentMeta new_segment_meta(SegmentId segment_id, uint32_t max_doc) const {
    return track(InnerSegmentMeta{segment_id, max_doc, std::nullopt});
  }
  // Registers a parsed value.
  SegmentMeta track(InnerSegmentMeta meta) const {
    return SegmentMeta(inventory_, inventory_.track(std::move(meta)));
  }
  // Every registered meta some handle still holds.
  std::vector<SegmentMeta> all() const;

 private:
  SegmentMetaInventoryBase inventory_;
};

}  // namespace tessivo
