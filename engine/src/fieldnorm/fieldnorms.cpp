/*
 * Collects one fieldnorm byte per document for each field that keeps them, writes them as sections
 * of a composite file and reads them back. Documents are recorded in increasing order, then
 * fill_up_to_max_doc evens out the buffers, and serialize writes them by ascending field id and
 * closes the file. On reading, most sections are opened up front and the rest on request.
 */
#include "tessivo/fieldnorm/fieldnorms.h"

#include <algorithm>

#include "base/internal_fault.h"
#include "schema/messages.h"

namespace tessivo {

IoResult<void> FieldNormsSerializer::serialize_field(Field field, std::span<const uint8_t> norms) {
  // A field may be written once per file; a second call for the same id trips this assertion.
  PW_ASSERT(std::find(written_.begin(), written_.end(), field.id) == written_.end());
  written_.push_back(field.id);
  auto& w = composite_->for_field(field.id);
  if (auto r = w.write_all(norms); !r) return r;
  return w.flush();
}

IoResult<void> FieldNormsSerializer::close() && { return std::move(*composite_).close(); }

std::vector<Field> FieldNormsWriter::fields_with_fieldnorm(const Schema& schema) {
  std::vector<Field> out;
  for (const auto& [field, entry] : schema.fields())
    if (entry->is_indexed() && entry->has_fieldnorms()) out.push_back(field);
  return out;
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter w;
  w.buffers_.resize(schema.field_count());
  for (Field f : fields_with_fieldnorm(schema)) {
    w.buffers_[f.id].emplace();
    w.buffers_[f.id]->reserve(1000);
  }
  return w;
}

void FieldNormsWriter::record(uint32_t doc, Field field, uint32_t token_count) {
  if (field.id >= buffers_.size() || !buffers_[field.id]) return;
  auto& buffer = *buffers_[field.id];
  // Documents without this field are padded with id 0. With 2 entries and doc 5, slots 2 to 4
  // become 0 and the push makes 6 entries; recording doc 5 again then fails the assertion, as 6 is
  // not 5.
  if (buffer.size() < doc) buffer.resize(doc, 0);
  PW_ASSERT_MSG(buffer.size() == doc, std::string(messages::kFieldnormTwice));
  buffer.push_back(fieldnorm_id_of_count(token_count));
}

// Must run before serialize, which does not pad. max_doc must exceed every recorded doc, since
// resize would also cut entries off.
void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
  for (auto& b : buffers_)
    if (b) b->resize(max_doc, 0);
}

// Counts reserved capacity, not entries, so a fresh buffer already accounts for at least 1000
// bytes.
size_t FieldNormsWriter::mem_usage() const {
  size_t total = 0;
  for (const auto& b : buffers_)
    if (b) total += b->capacity();
  return total;
}

IoResult<void> FieldNormsWriter::serialize(FieldNormsSerializer serializer) const {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (!buffers_[i]) continue;
    if (auto r = serializer.serialize_field(Field{static_cast<uint32_t>(i)}, *buffers_[i]); !r)
      return r;
  }
  return std::move(serializer).close();
}

const std::vector<uint8_t>* FieldNormsWriter::norms(Field field) const {
  if (field.id >= buffers_.size() || !buffers_[field.id]) return nullptr;
  return &*buffers_[field.id];
}

namespace {

// Sections of fields numbered from this on are read each time they are asked
// for.
constexpr uint32_t kOpenedFields = 1024;

}  // namespace

std::expected<FieldNormReaders, TessivoError> FieldNormReaders::open(const FileSlice& file) {
  auto composite = CompositeFile::open(file);
  if (!composite) return std::unexpected(TessivoError(std::move(composite.error())));
  FieldNormReaders readers(std::move(*composite));
  // Each field's bytes are a view of the file (nothing is copied); a
  // section whose bytes do not read is read, and fails, when asked for.
  for (const auto& [addr, range] : readers.file_.offsets_index()) {
    // Field ids come from the file: a damaged one must not size the table.
    if (addr.idx != 0 || addr.field >= kOpenedFields) continue;
    auto section = readers.file_.open_read(addr.field);
    if (!section) continue;
    auto bytes = section->read_bytes();
    if (!bytes) continue;
    // The table grows to the highest id seen, so field 7 alone gives 8 slots, and the
    // kOpenedFields check caps it at 1024.
    if (readers.opened_.size() <= addr.field) readers.opened_.resize(size_t{addr.field} + 1);
    readers.opened_[addr.field] = FieldNormReader::open(std::move(*bytes));
  }
  return readers;
}

// Returns nullopt if the field has no section, an error if its bytes cannot be read, and otherwise
// a reader. Sections that open skipped are read again on each call.
std::optional<std::expected<FieldNormReader, TessivoError>> FieldNormReaders::get_field(
    Field field) const {
  if (field.id < opened_.size() && opened_[field.id]) return *opened_[field.id];
  auto section = file_.open_read(field.id);
  if (!section) return std::nullopt;
  auto bytes = section->read_bytes();
  if (!bytes) return std::unexpected(TessivoError(std::move(bytes.error())));
  return FieldNormReader::open(std::move(*bytes));
}

}  // namespace tessivo
