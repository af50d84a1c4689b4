// The skip index of a document store: layers of checkpoints that map a
// document id to the compressed block holding it.
//
//   checkpoint block: VInt n (1..8), VInt first doc start, VInt first byte
//                     start, then n pairs (VInt doc count, VInt byte count);
//                     each checkpoint begins where the previous one ends
//   skip index:       VInt layer count L, L VInts (cumulative end offset of
//                     each layer after this list), then the layers' bytes,
//                     the sparsest (top) layer first
//
// The bottom layer has one checkpoint per data block; each higher layer one
// per checkpoint block of the layer below (its documents and the byte range
// of its encoding in that layer). A store without documents has no layers:
// its skip index is the single byte 0x80.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/common/binary_serializable.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"

namespace tessivo {

struct Checkpoint {
  uint32_t doc_start = 0, doc_end = 0;    // half-open document range
  uint64_t byte_start = 0, byte_end = 0;  // half-open byte range

  // True when this checkpoint begins where `prev` ends, in documents and bytes.
  bool follows(const Checkpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  // "(doc=0..12, bytes=0..5210)".
  std::string debug_string() const;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Consecutive checkpoints, each following the one before.
class CheckpointBlock {
 public:
  CheckpointBlock() { checkpoints_.reserve(16); }
  // Requires: `c` follows the last checkpoint (internal fault otherwise).
  void push(const Checkpoint& c);
  size_t size() const { return checkpoints_.size(); }
  bool empty() const { return checkpoints_.empty(); }
  const Checkpoint& get(size_t i) const { return checkpoints_[i]; }
  void clear() { checkpoints_.clear(); }
  void serialize(std::vector<uint8_t>& out) const;
  // Decodes a block from the front of `in`, advancing it. No bytes is an
  // unexpected end of data; a cut VInt is invalid data.
  IoResult<void> deserialize(ByteView& in);

 private:
  std::vector<Checkpoint> checkpoints_;
};

class SkipIndexBuilder {
 public:
  // Adds a bottom-layer checkpoint; checkpoints arrive in document order.
  void insert(const Checkpoint& c);
  // Writes the VInt list and the layers.
  void serialize_into(std::vector<uint8_t>& out);

 private:
  struct LayerBuilder {
    std::vector<uint8_t> buffer;
    CheckpointBlock block;
    // Appends the block's encoding; the checkpoint covering it, if any.
    std::optional<Checkpoint> flush_block();
  };
  std::vector<LayerBuilder> layers_;  // bottom first
};

class SkipIndex {
 public:
  SkipIndex() = default;
  // Views the layers of the skip-index bytes; nothing is copied. A
  // malformed layer list is invalid data.
  static IoResult<SkipIndex> open(OwnedBytes bytes);

  // The bottom checkpoint of the block holding `doc`; nothing when the
  // document is beyond the store (or a layer cannot be decoded). Without
  // layers: doc range [0, 1) and an empty byte range.
  std::optional<Checkpoint> seek(uint32_t doc) const;
  // The bottom layer's checkpoints in order. A damaged layer is invalid data.
  IoResult<std::vector<Checkpoint>> checkpoints() const;
  size_t layer_count() const { return layers_.size(); }

 private:
  std::vector<OwnedBytes> layers_;  // top first
};

}  // namespace tessivo
