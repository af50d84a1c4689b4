/*
 * Builds and reads a layered index from document numbers to byte ranges. Checkpoints gather in
 * blocks of up to eight; a full block is written to its layer's buffer and summed up as one
 * checkpoint in the layer above. A lookup starts in the top layer and uses each hit's byte offset
 * to enter the next one, until the bottom layer gives the range in the data. serialize_into
 * flushes the partial blocks, so it comes after the last insert.
 */
#include "tessivo/store/skip_index.h"

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "schema/messages.h"

namespace tessivo {

std::string Checkpoint::debug_string() const {
  return fmt::format("(doc={}..{}, bytes={}..{})", doc_start, doc_end, byte_start, byte_end);
}

// Checkpoints must be contiguous, since serialize stores only lengths after the first start.
void CheckpointBlock::push(const Checkpoint& c) {
  if (!checkpoints_.empty())
    PW_ASSERT_MSG(c.follows(checkpoints_.back()), std::string(messages::kCheckpointFollows));
  checkpoints_.push_back(c);
}

// Documents 0..5 and 5..9 at bytes 0..100 and 100..180 give 2, then 0, 0, then 5, 100 and 4, 80.
void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
  vint_serialize_into_vec(checkpoints_.size(), out);
  if (checkpoints_.empty()) return;
  vint_serialize_into_vec(checkpoints_.front().doc_start, out);
  vint_serialize_into_vec(checkpoints_.front().byte_start, out);
  for (const auto& c : checkpoints_) {
    vint_serialize_into_vec(c.doc_end - c.doc_start, out);
    vint_serialize_into_vec(c.byte_end - c.byte_start, out);
  }
}

IoResult<void> CheckpointBlock::deserialize(ByteView& in) {
  checkpoints_.clear();
  if (in.empty()) return io_fail(IoErrorKind::UnexpectedEof, "");
  auto n = read_u32_vint(in);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return {};
  auto doc = read_u32_vint(in);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto byte = vint_deserialize(in);
  if (!byte) return std::unexpected(std::move(byte.error()));
  // Each checkpoint takes at least two bytes; refuse counts the input cannot hold.
  if (*n > in.size() / 2) return io_fail(IoErrorKind::InvalidData, messages::kBadCheckpointBlock);
  checkpoints_.reserve(*n);
  uint32_t d = *doc;
  uint64_t b = *byte;
  for (uint32_t i = 0; i < *n; ++i) {
    auto docs = read_u32_vint(in);
    if (!docs) return std::unexpected(std::move(docs.error()));
    auto bytes = read_u32_vint(in);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Tested by subtraction, as the sums themselves could wrap and yield ranges that run
    // backwards.
    if (*docs > UINT32_MAX - d || *bytes > UINT64_MAX - b)
      return io_fail(IoErrorKind::InvalidData, messages::kBadCheckpointBlock);
    checkpoints_.push_back({d, d + *docs, b, b + *bytes});
    d += *docs;
    b += *bytes;
  }
  return {};
}

// The returned checkpoint covers the documents of the whole block, but its byte range is the
// block's place in this layer's buffer.
std::optional<Checkpoint> SkipIndexBuilder::LayerBuilder::flush_block() {
  if (block.empty()) return std::nullopt;
  const uint64_t start = buffer.size();
  block.serialize(buffer);
  Checkpoint c{block.get(0).doc_start, block.get(block.size() - 1).doc_end, start, buffer.size()};
  block.clear();
  return c;
}

// The eighth checkpoint closes a block and its summary moves up, where it may close another. After
// 64 inserts the bottom layer has written eight blocks and the second layer one.
void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint c = checkpoint;
  for (size_t layer = 0;; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    LayerBuilder& l = layers_[layer];
    l.block.push(c);
    if (l.block.size() < 8) return;
    c = *l.flush_block();
  }
}

// Partial blocks are flushed from the bottom up, each summary joining the layer above before that
// one is flushed. Ten checkpoints give bottom blocks of 8 and 2 and a top block of 2.
void SkipIndexBuilder::serialize_into(std::vector<uint8_t>& out) {
  std::optional<Checkpoint> carry;
  for (auto& layer : layers_) {
    if (carry) layer.block.push(*carry);
    carry = layer.flush_block();
  }
  vint_serialize_into_vec(layers_.size(), out);
  uint64_t end = 0;
  // Layers are written top first, with cumulative ends, so a reader meets them in the order a
  // lookup walks them.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer.size();
    vint_serialize_into_vec(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it)
    out.insert(out.end(), it->buffer.begin(), it->buffer.end());
}

IoResult<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  ByteView view = bytes.as_slice();
  auto count = vint_deserialize(view);
  if (!count) return std::unexpected(std::move(count.error()));
  // Each end takes at least one byte, so a larger count is damage.
  if (*count > view.size()) return io_fail(IoErrorKind::InvalidData, messages::kBadSkipIndex);
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < *count; ++i) {
    auto end = vint_deserialize(view);
    if (!end) return std::unexpected(std::move(end.error()));
    ends.push_back(*end);
  }
  const size_t body_start = bytes.len() - view.size();
  SkipIndex index;
  uint64_t start = 0;
  for (uint64_t end : ends) {
    if (end < start || end > view.size())
      return io_fail(IoErrorKind::InvalidData, messages::kBadSkipIndex);
    index.layers_.push_back(bytes.slice(body_start + start, body_start + end));
    start = end;
  }
  return index;
}

// In each layer, scans from the given offset for the first checkpoint ending after doc. For doc 9
// in ten one-document checkpoints the top layer gives 8..10, whose offset skips the first bottom
// block, and the scan there ends at 9..10. A document past the end, or a damaged block, gives
// nothing.
std::optional<Checkpoint> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return Checkpoint{0, 1, 0, 0};
  uint64_t offset = 0;
  std::optional<Checkpoint> found;
  for (const auto& layer : layers_) {
    if (offset > layer.len()) return std::nullopt;
    ByteView view = layer.as_slice().subspan(offset);
    CheckpointBlock block;
    found.reset();
    while (!found && !view.empty()) {
      if (!block.deserialize(view)) return std::nullopt;
      for (size_t i = 0; i < block.size(); ++i) {
        if (block.get(i).doc_end > doc) {
          found = block.get(i);
          break;
        }
      }
    }
    if (!found) return std::nullopt;
    offset = found->byte_start;
  }
  return found;
}

// Reads the bottom layer, which holds the full list. Checkpoints within a block are contiguous by
// construction, so the follows test matters where one block meets the next.
IoResult<std::vector<Checkpoint>> SkipIndex::checkpoints() const {
  std::vector<Checkpoint> out;
  if (layers_.empty()) return out;
  ByteView view = layers_.back().as_slice();
  CheckpointBlock block;
  while (!view.empty()) {
    if (auto r = block.deserialize(view); !r) return std::unexpected(std::move(r.error()));
    for (size_t i = 0; i < block.size(); ++i) {
      if (!out.empty() && !block.get(i).follows(out.back()))
        return io_fail(IoErrorKind::InvalidData, messages::kBadSkipIndex);
      out.push_back(block.get(i));
    }
  }
  return out;
}

}  // namespace tessivo
