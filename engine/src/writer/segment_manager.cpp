/*
 * Tracks which segments are committed and which are not, and applies deletes to them. Two
 * registers keyed by segment id sit behind one shared mutex, so readers never see a commit or the
 * end of a merge half done. Deletes are replayed in two stages: apply_deletes compares opstamps
 * document by document for a fresh segment, and advance_deletes later continues from the same
 * cursor up to a target opstamp and writes the delete file.
 */
#include "tessivo/writer/segment_manager.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "tessivo/common/log.h"
#include "tessivo/reader/segment_reader.h"
#include "writer/messages.h"

namespace tessivo {

namespace msg = writer_messages;

SegmentRegister::SegmentRegister(const std::vector<SegmentMeta>& metas,
                                 const DeleteCursor& cursor) {
  // Each entry starts from the same cursor position and without an alive bitset.
  for (const SegmentMeta& meta : metas) add_segment_entry(SegmentEntry(meta, cursor, std::nullopt));
}

std::vector<SegmentId> SegmentRegister::segment_ids() const {
  std::vector<SegmentId> out;
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

bool SegmentRegister::contains_all(const std::vector<SegmentId>& ids) const {
  return std::ranges::all_of(ids, [&](const SegmentId& id) { return entries_.contains(id); });
}

std::vector<SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, entry] : entries_) out.push_back(entry.meta());
  return out;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

// Returns a copy, so changes to it don't reach the register until it is added again.
std::optional<SegmentEntry> SegmentRegister::get(const SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SegmentRegister::add_segment_entry(SegmentEntry entry) {
  // Copied first, because the entry is moved from in the next statement. An entry with the same id
  // is replaced.
  const SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

void SegmentRegister::remove_segment(const SegmentId& id) { entries_.erase(id); }

// Leaves out segments already taking part in a merge, so none is offered to two merges at once.
std::vector<SegmentMeta> SegmentRegister::get_mergeable_segments(
    const SegmentIdSet& in_merge) const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, entry] : entries_)
    if (!in_merge.contains(id)) out.push_back(entry.meta());
  return out;
}

std::string SegmentRegister::to_string() const {
  std::string out = "SegmentRegister(";
  // Each id is followed by a separator, the last one included.
  for (const auto& [id, entry] : entries_) out += id.short_uuid_string() + ", ";
  return out + ")";
}

SegmentManager::SegmentManager(const std::vector<SegmentMeta>& committed,
                               const DeleteCursor& cursor) {
  registers_.committed = SegmentRegister(committed, cursor);
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mutex_);
  registers_.uncommitted.add_segment_entry(std::move(entry));
}

// `entries` becomes the whole committed set: a segment missing from it is forgotten, whichever
// register held it.
void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mutex_);
  registers_.committed.clear();
  registers_.uncommitted.clear();
  for (SegmentEntry& entry : entries) registers_.committed.add_segment_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<SegmentEntry> out = registers_.uncommitted.segment_entries();
  for (SegmentEntry& entry : registers_.committed.segment_entries()) out.push_back(entry);
  return out;
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() const {
  std::shared_lock lock(mutex_);
  return registers_.committed.segment_metas();
}

void SegmentManager::remove_empty_segments() {
  std::unique_lock lock(mutex_);
  // Walks a copy of the metas, so removing from the register doesn't disturb the loop.
  for (const SegmentMeta& meta : registers_.committed.segment_metas())
    if (meta.num_docs() == 0) registers_.committed.remove_segment(meta.id());
}

void SegmentManager::remove_all_segments() {
  std::unique_lock lock(mutex_);
  registers_.committed.clear();
  registers_.uncommitted.clear();
}

std::string segment_ids_debug(const std::vector<SegmentId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].debug_string();
  return out + "]";
}

// Replaces the merged segments by their result in the register that holds them all. One id in each
// register matches neither and fails without changing anything. Without a result the sources are
// simply removed. The returned location tells the caller which register was changed.
Result<SegmentsLocation> SegmentManager::end_merge(const std::vector<SegmentId>& merged,
                                                   std::optional<SegmentEntry> result) {
  std::unique_lock lock(mutex_);
  SegmentRegister* target = nullptr;
  SegmentsLocation location = SegmentsLocation::Uncommitted;
  // An empty list passes this test, so it counts as uncommitted.
  if (registers_.uncommitted.contains_all(merged)) {
    target = &registers_.uncommitted;
  } else if (registers_.committed.contains_all(merged)) {
    target = &registers_.committed;
    location = SegmentsLocation::Committed;
  } else {
    TESSIVO_LOG(Warning, msg::kManagerTarget,
                "segment_ids: {}, committed_ids: {}, uncommitted_ids {}", segment_ids_debug(merged),
                segment_ids_debug(registers_.committed.segment_ids()),
                segment_ids_debug(registers_.uncommitted.segment_ids()));
    TESSIVO_LOG(Warning, msg::kManagerTarget, "couldn't find segment in SegmentManager");
    return std::unexpected(TessivoError::invalid_argument(msg::kMergedNotFound));
  }
  for (const SegmentId& id : merged) target->remove_segment(id);
  if (result) target->add_segment_entry(std::move(*result));
  return location;
}

std::string SegmentManager::debug_string() const {
  std::shared_lock lock(mutex_);
  return "{ uncommitted: " + registers_.uncommitted.to_string() +
         ", committed: " + registers_.committed.to_string() + " }";
}

// Returns the documents of a fresh segment that survive the deletes queued while it was built, or
// none if nothing was deleted. `doc_opstamps` is indexed by document id. The cursor is left on the
// first delete newer than every document, for advance_deletes to pick up.
Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const Opstamp> doc_opstamps) {
  // With no delete pending, the segment need not be opened at all.
  if (!cursor.get()) return std::nullopt;
  PW_ASSERT_MSG(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  const Opstamp newest = *std::ranges::max_element(doc_opstamps);
  auto reader = SegmentReader::open(segment);
  if (!reader) return std::unexpected(std::move(reader.error()));
  BitSet alive = BitSet::with_max_value_and_full(reader->max_doc());
  bool changed = false;
  while (const DeleteOperation* op = cursor.get()) {
    // Such a delete hits every matching document, so it needs no opstamp comparison and can wait.
    if (op->opstamp > newest) break;
    const Opstamp delete_stamp = op->opstamp;
    auto walked = op->target->for_each_no_score(*reader, [&](std::span<const uint32_t> docs) {
      for (uint32_t doc : docs) {
        // Only documents added before the delete are hit. With opstamps 10, 12 and 15, a delete at
        // 13 can remove documents 0 and 1 but not 2; one at 16 ends the loop above.
        if (doc < doc_opstamps.size() && doc_opstamps[doc] < delete_stamp) {
          alive.remove(doc);
          changed = true;
        }
      }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    cursor.advance();
  }
  // Documents found over the zeros of a failed mapping are not the file's.
  if (auto sound = reader->check_mapped_reads(); !sound) return std::unexpected(sound.error());
  // None stands for all alive and spares the entry a full bitset.
  if (!changed) return std::nullopt;
  return alive;
}

// Brings an entry's deletes up to `target`, inclusive, and stores them if there are new ones. No
// per-document opstamps are needed: apply_deletes has already consumed the deletes that fall among
// a fresh segment's documents, so those left on its cursor are newer than all of them.
Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta().delete_opstamp() == target) return {};
  // A bitset without pending deletes still goes on, since it may hold deletes that were never
  // written to a file.
  if (!entry.alive_bitset() && !entry.delete_cursor().get()) return {};
  auto reader = SegmentReader::open(segment);
  if (!reader) return std::unexpected(std::move(reader.error()));
  BitSet alive = entry.alive_bitset() ? *entry.alive_bitset()
                                      : BitSet::with_max_value_and_full(reader->max_doc());
  const uint32_t previously_deleted = segment.meta().num_deleted_docs();
  DeleteCursor& cursor = entry.delete_cursor();
  while (const DeleteOperation* op = cursor.get()) {
    // Deletes after the target stay on the cursor for a later call.
    if (op->opstamp > target) break;
    auto walked = op->target->for_each_no_score(*reader, [&](std::span<const uint32_t> docs) {
      for (uint32_t doc : docs)
        if (doc < alive.max_value()) alive.remove(doc);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    cursor.advance();
  }
  // Keeps documents deleted that the segment's stored delete file already marks, which a bitset
  // started full would otherwise bring back.
  if (const auto& existing = reader->alive_bitset()) alive.intersect_update(existing->bitset());
  // A delete file must not be written from the zeros of a failed mapping.
  if (auto sound = reader->check_mapped_reads(); !sound) return std::unexpected(sound.error());
  const uint32_t deleted = reader->max_doc() - static_cast<uint32_t>(alive.len());
  Segment current = segment;
  // Writes a file only when the count grew. With 100 documents, 97 alive and 3 already recorded as
  // deleted, nothing is written and the meta stays as it was; with 96 alive, a new file records 4.
  if (deleted > previously_deleted) {
    current = segment.with_delete_meta(deleted, target);
    auto file = current.open_write(SegmentComponent::Delete);
    if (!file) return std::unexpected(TessivoError(std::move(file.error())));
    if (auto r = alive.serialize(**file); !r) return std::unexpected(TessivoError(r.error()));
    if (auto r = (*file)->terminate(); !r) return std::unexpected(TessivoError(r.error()));
  }
  // Reached only after the delete file was written and terminated, so on failure the entry keeps
  // its previous meta.
  entry.set_meta(current.meta());
  return {};
}

}  // namespace tessivo
