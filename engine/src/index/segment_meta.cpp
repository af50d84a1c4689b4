/*
 * Holds what is known about a segment: its JSON form in the meta file, the names of its files, and
 * its tracked metas. A SegmentMeta is not changed in place: with_max_doc and with_delete_meta
 * track a new InnerSegmentMeta under the same id and leave the old one alone. The inventory can
 * therefore hold several metas for one segment while older ones are in use.
 */
#include "tessivo/index/segment_meta.h"

#include <array>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "index/messages.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Value;

Value DeleteMeta::to_json() const {
  Value v = jsonw::object();
  jsonw::add(v, "num_deleted_docs", jsonw::u64(num_deleted_docs));
  jsonw::add(v, "opstamp", jsonw::u64(opstamp));
  return v;
}

std::expected<DeleteMeta, pw::json::Error> DeleteMeta::from_json(const Value& value) {
  static constexpr std::array<pw::json::FieldSpec, 2> kFields = {
      pw::json::FieldSpec{"num_deleted_docs", true}, pw::json::FieldSpec{"opstamp", true}};
  if (value.kind != Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(value, "struct DeleteMeta"));
  auto slots = pw::json::read_record(value, "struct DeleteMeta", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  // Read as 32 bits although written through the 64-bit helper, so a count above 4294967295 is an
  // error and is not cut down.
  auto num = pw::json::read_u32(*(*slots)[0]);
  if (!num) return std::unexpected(std::move(num.error()));
  auto opstamp = pw::json::read_u64(*(*slots)[1]);
  if (!opstamp) return std::unexpected(std::move(opstamp.error()));
  return DeleteMeta{*num, *opstamp};
}

Value InnerSegmentMeta::to_json() const {
  Value v = jsonw::object();
  jsonw::add(v, "segment_id", segment_id.to_json());
  jsonw::add(v, "max_doc", jsonw::u64(max_doc));
  // A segment without deletes gets an explicit null, not a missing key; from_json takes both to
  // mean no deletes.
  jsonw::add(v, "deletes", deletes ? deletes->to_json() : jsonw::null());
  return v;
}

std::expected<InnerSegmentMeta, pw::json::Error> InnerSegmentMeta::from_json(const Value& value) {
  static constexpr std::array<pw::json::FieldSpec, 3> kFields = {
      pw::json::FieldSpec{"segment_id", true}, pw::json::FieldSpec{"max_doc", true},
      pw::json::FieldSpec{"deletes", false}};
  if (value.kind != Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(value, "struct InnerSegmentMeta"));
  auto slots = pw::json::read_record(value, "struct InnerSegmentMeta", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  auto id = SegmentId::from_json(*(*slots)[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  // Limited to 32 bits like the delete count.
  auto max_doc = pw::json::read_u32(*(*slots)[1]);
  if (!max_doc) return std::unexpected(std::move(max_doc.error()));
  InnerSegmentMeta meta{*id, *max_doc, std::nullopt};
  // Two tests are needed: the pointer is null when the key is absent, and the kind is Null when it
  // was written without deletes.
  if (const Value* d = (*slots)[2]; d && d->kind != Value::Kind::Null) {
    auto deletes = DeleteMeta::from_json(*d);
    if (!deletes) return std::unexpected(std::move(deletes.error()));
    meta.deletes = *deletes;
  }
  return meta;
}

std::string InnerSegmentMeta::debug_string() const {
  // The delete part is built first as Some(...) or None, giving for example max_doc: 10, deletes:
  // None.
  std::string d = deletes ? fmt::format("Some(DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }})",
                                        deletes->num_deleted_docs, deletes->opstamp)
                          : "None";
  return fmt::format("InnerSegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {} }}",
                     segment_id.debug_string(), max_doc, d);
}

// The name is the id's 32 digits plus an extension per component. These names are how files are
// found again, so changing an extension makes existing segments unreadable.
std::string SegmentMeta::relative_path(SegmentComponent component) const {
  std::string path = id().uuid_string();
  switch (component) {
    case SegmentComponent::Postings:
      return path + ".idx";
    case SegmentComponent::Positions:
      return path + ".pos";
    case SegmentComponent::FastFields:
      return path + ".fast";
    case SegmentComponent::FieldNorms:
      return path + ".fieldnorm";
    case SegmentComponent::Terms:
      return path + ".term";
    case SegmentComponent::Store:
      return path + ".store";
    case SegmentComponent::Delete:
      // The delete opstamp is part of the name, so a new set of deletes gets a file of its own
      // while the other components keep theirs. Deletes at opstamp 7 give a name ending in .7.del;
      // without deletes it ends in .0.del.
      return fmt::format("{}.{}.del", path, delete_opstamp().value_or(0));
  }
  pw::internal_fault(std::string("unknown segment component"));
}

// Works from names alone and never looks at the directory. The set holds a delete file even for a
// segment without deletes, so callers have to expect files that do not exist.
std::set<std::string> SegmentMeta::list_files() const {
  std::set<std::string> files;
  for (SegmentComponent c : kAllSegmentComponents) files.insert(relative_path(c));
  return files;
}

// Gives a new segment its document count. It can be used only while the count is 0 and there are
// no deletes, which the asserts enforce.
SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  PW_ASSERT(inner_->max_doc == 0);
  PW_ASSERT(!inner_->deletes);
  return SegmentMeta(inventory_, inventory_.track(InnerSegmentMeta{id(), max_doc, std::nullopt}));
}

// The new delete meta replaces an earlier one, so num_deleted_docs is the total and not an
// increment. With max_doc 10, a count of 10 passes and 11 fails the assert. The opstamp also
// decides the delete file's name.
SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
  PW_ASSERT_MSG(num_deleted_docs <= max_doc(), std::string(messages::kMoreDeletedThanDocs));
  return SegmentMeta(inventory_, inventory_.track(InnerSegmentMeta{
                                     id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp}}));
}

std::string SegmentMeta::debug_string() const { return "Tracked(" + inner_->debug_string() + ")"; }

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<SegmentMeta> out;
  // Each entry is paired with the same inventory again, so metas derived from the returned ones
  // are tracked there too.
  for (auto& inner : inventory_.list()) out.push_back(SegmentMeta(inventory_, std::move(inner)));
  return out;
}

}  // namespace tessivo
