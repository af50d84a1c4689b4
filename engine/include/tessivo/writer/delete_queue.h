// Deletes wait in a queue until they are applied. `IndexWriter::delete_term`
// stamps a `DeleteOperation` and pushes it onto the writer's `DeleteQueue`;
// each consumer that must apply deletes to some segment (an indexing worker,
// every registered segment) holds a `DeleteCursor` marking how far it got.
// Operations are frozen into an immutable chain of blocks as cursors reach
// them: a block lives while some cursor still stands in it or before it, so
// a delete is freed once every segment has moved past it.
//
// Lock order: a block's `next` lock, then the queue's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <variant>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/term.h"
#include "tessivo/writer/stamper.h"

namespace tessivo {

class SegmentReader;

// Receives the matching document ids of one segment, in batches.
using DocBatchCallback = std::function<void(std::span<const uint32_t>)>;

// What a delete removes. Targets are immutable and shared by every segment
// the delete reaches, from any thread.
class DeleteTarget {
 public:
  virtual ~DeleteTarget() = default;
  // Reports every document of the segment that matches (deleted ones
  // included), without scoring.
  virtual Result<void> for_each_no_score(const SegmentReader& reader,
                                         const DocBatchCallback& callback) const = 0;
};

// The documents holding one term: a walk of the term's postings.
class TermDeleteTarget final : public DeleteTarget {
 public:
  // SchemaError "Field \"name\" is not indexed." when the term's field keeps
  // no postings.
  static Result<std::shared_ptr<const DeleteTarget>> build(const Schema& schema, Term term);

  Result<void> for_each_no_score(const SegmentReader& reader,
                                 const DocBatchCallback& callback) const override;

 private:
  explicit TermDeleteTarget(Term term) : term_(std::move(term)) {}
  Term term_;
};

struct DeleteOperation {
  Opstamp opstamp = 0;
  std::shared_ptr<const DeleteTarget> target;
};

class DeleteCursor;

class DeleteQueue {
 public:
  DeleteQueue();

  // Appends the operation.
  void push(DeleteOperation op);
  // Stamps and appends under one hold of the queue's lock, so that no
  // cursor can freeze a later stamp ahead of this one.
  Opstamp push_stamped(const Stamper& stamper, std::shared_ptr<const DeleteTarget> target);
  // A cursor that sees every operation not yet frozen and every later one.
  DeleteCursor cursor() const;

 private:
  friend class DeleteCursor;
  struct Block;
  struct Inner {
    std::shared_mutex mutex;
    std::vector<DeleteOperation> writer;  // pushed, not yet frozen
    std::weak_ptr<Block> last_block;
  };
  struct Block {
    std::shared_ptr<const std::vector<DeleteOperation>> operations;
    std::shared_mutex next_mutex;
    // The queue while this is the newest block, then the following block.
    std::variant<std::shared_ptr<Inner>, std::shared_ptr<Block>> next;
  };
  std::shared_ptr<Inner> inner_;
};

class DeleteCursor {
 public:
  // Whether an operation is available, freezing the queue's pending
  // operations into a new block when this cursor reached the newest one.
  bool load_block_if_required();
  // The current operation, or null at the end of everything pushed so far.
  const DeleteOperation* get();
  void advance();
  // Moves past every operation stamped below `opstamp`.
  void skip_to(Opstamp opstamp);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<DeleteQueue::Block> block, size_t pos)
      : block_(std::move(block)), pos_(pos) {}
  std::shared_ptr<DeleteQueue::Block> block_;
  size_t pos_ = 0;
};

}  // namespace tessivo
