/*
 * Queues delete operations for many independent readers. Pushes collect in a shared writer vector;
 * when a cursor runs out of operations, it freezes that vector into an immutable block and links
 * it behind its own. The last block's next points to the queue itself, the others to the following
 * block. The queue holds its last block only weakly, so a block is freed once no cursor or earlier
 * block refers to it.
 */
#include "tessivo/writer/delete_queue.h"

#include <array>
#include <mutex>

#include "base/json_text.h"
#include "tessivo/postings/block_segment_postings.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

Result<std::shared_ptr<const DeleteTarget>> TermDeleteTarget::build(const Schema& schema,
                                                                    Term term) {
  const FieldEntry& entry = schema.field_entry(term.field());
  if (!entry.is_indexed())
    return std::unexpected(TessivoError::schema_error(
        "Field " + pw::json::debug_quote(entry.name()) + " is not indexed."));
  return std::shared_ptr<const DeleteTarget>(new TermDeleteTarget(std::move(term)));
}

Result<void> TermDeleteTarget::for_each_no_score(const SegmentReader& reader,
                                                 const DocBatchCallback& callback) const {
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto info = (*inverted)->get_term_info(term_);
  if (!info) return std::unexpected(TessivoError(std::move(info.error())));
  // A term missing from this segment matches nothing and is not an error.
  if (!*info) return {};
  auto postings = (*inverted)->read_postings_from_terminfo(**info, IndexRecordOption::Basic);
  if (!postings) return std::unexpected(std::move(postings.error()));
  // Ids go out in groups of up to 64: 150 documents make calls of 64, 64 and 22. The span points
  // into this reused local array, so a callback must not keep it.
  std::array<uint32_t, 64> batch{};
  size_t len = 0;
  for (uint32_t doc = postings->doc(); doc != postings::kTerminated; doc = postings->advance()) {
    batch[len++] = doc;
    if (len == batch.size()) {
      callback(std::span<const uint32_t>(batch.data(), len));
      len = 0;
    }
  }
  if (len > 0) callback(std::span<const uint32_t>(batch.data(), len));
  return {};
}

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

void DeleteQueue::push(DeleteOperation op) {
  std::unique_lock lock(inner_->mutex);
  inner_->writer.push_back(std::move(op));
}

Opstamp DeleteQueue::push_stamped(const Stamper& stamper,
                                  std::shared_ptr<const DeleteTarget> target) {
  std::unique_lock lock(inner_->mutex);
  // Stamping under the lock makes the queue order of these operations agree with their opstamps,
  // which skip_to relies on.
  const Opstamp opstamp = stamper.stamp();
  inner_->writer.push_back({opstamp, std::move(target)});
  return opstamp;
}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lock(inner_->mutex);
    if (auto block = inner_->last_block.lock()) {
      // Starting at the end skips operations already frozen, but those still waiting in writer
      // will be seen, as they go into a later block.
      const size_t end = block->operations->size();
      return DeleteCursor(std::move(block), end);
    }
  }
  std::unique_lock lock(inner_->mutex);
  // Checked again because another thread may have created a block between the two locks. Two
  // separate chains would split the operations, since each freeze empties writer into just one of
  // them.
  if (auto block = inner_->last_block.lock()) {
    const size_t end = block->operations->size();
    return DeleteCursor(std::move(block), end);
  }
  auto block = std::make_shared<Block>();
  block->operations = std::make_shared<const std::vector<DeleteOperation>>();
  block->next = inner_;
  inner_->last_block = block;
  return DeleteCursor(std::move(block), 0);
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations->size()) return true;
  std::shared_ptr<DeleteQueue::Block> next;
  {
    std::shared_lock lock(block_->next_mutex);
    if (auto* linked = std::get_if<std::shared_ptr<DeleteQueue::Block>>(&block_->next))
      next = *linked;
  }
  if (!next) {
    // The link is checked again under the exclusive lock, as another cursor may have frozen the
    // writer meanwhile. The block's lock is taken before the queue's; code that needs both must
    // keep this order to avoid deadlock.
    std::unique_lock block_lock(block_->next_mutex);
    if (auto* linked = std::get_if<std::shared_ptr<DeleteQueue::Block>>(&block_->next)) {
      next = *linked;
    } else {
      // This copy keeps the queue and its mutex alive after block_->next is overwritten below.
      auto queue = std::get<std::shared_ptr<DeleteQueue::Inner>>(block_->next);
      std::unique_lock queue_lock(queue->mutex);
      if (queue->writer.empty()) return false;
      next = std::make_shared<DeleteQueue::Block>();
      next->operations =
          std::make_shared<const std::vector<DeleteOperation>>(std::move(queue->writer));
      queue->writer.clear();
      next->next = queue;
      queue->last_block = next;
      queue_lock.unlock();
      block_->next = next;
    }
  }
  // Done only after the block's locks are released: dropping the last reference destroys the old
  // block along with its mutex.
  block_ = std::move(next);
  pos_ = 0;
  // A frozen block is never empty, but a chain of them is walked the same.
  return load_block_if_required();
}

// Null means nothing is pending now; a later push can make it return an operation again. The
// pointer stays valid only while its block lives, and moving this cursor on may free that block.
const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &(*block_->operations)[pos_];
}

void DeleteCursor::advance() {
  if (load_block_if_required()) ++pos_;
}

// Stops at the first operation not below opstamp: with 3, 5, 8 queued, skip_to(5) leaves the
// cursor on 5. Relies on ascending opstamps.
void DeleteCursor::skip_to(Opstamp opstamp) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= opstamp) return;
    advance();
  }
}

}  // namespace tessivo
