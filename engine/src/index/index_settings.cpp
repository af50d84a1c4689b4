/*
 * Converts index settings to and from the JSON object kept in the meta file. All keys are optional
 * on reading, and a missing one leaves the default of IndexSettings.
 */
#include "tessivo/index/index_settings.h"

#include <array>

#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Value;

Value IndexSettings::to_json() const {
  Value v = jsonw::object();
  jsonw::add(v, "docstore_compression", compressor_to_json(docstore_compression));
  // Written only when false. A missing key reads back as the default, so the value survives a
  // round trip only as long as that default is true.
  if (!docstore_compress_dedicated_thread)
    jsonw::add(v, "docstore_compress_dedicated_thread", jsonw::boolean(false));
  jsonw::add(v, "docstore_blocksize", jsonw::u64(docstore_blocksize));
  return v;
}

std::expected<IndexSettings, pw::json::Error> IndexSettings::from_json(const Value& value) {
  static constexpr std::array<pw::json::FieldSpec, 3> kFields = {
      pw::json::FieldSpec{"docstore_compression", false},
      pw::json::FieldSpec{"docstore_compress_dedicated_thread", false},
      pw::json::FieldSpec{"docstore_blocksize", false}};
  if (value.kind != Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(value, "struct IndexSettings"));
  auto slots = pw::json::read_record(value, "struct IndexSettings", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  IndexSettings s;
  // A null pointer means the key is absent. A JSON null still reaches compressor_from_json, which
  // decides what to make of it.
  if (const Value* c = (*slots)[0]) {
    auto compressor = compressor_from_json(*c);
    if (!compressor) return std::unexpected(std::move(compressor.error()));
    s.docstore_compression = *compressor;
  }
  if (const Value* t = (*slots)[1]) {
    auto flag = pw::json::read_bool(*t);
    if (!flag) return std::unexpected(std::move(flag.error()));
    s.docstore_compress_dedicated_thread = *flag;
  }
  if (const Value* b = (*slots)[2]) {
    // Read as 64 bits and then narrowed to size_t, which loses nothing where size_t has 64 bits.
    auto size = pw::json::read_u64(*b, "usize");
    if (!size) return std::unexpected(std::move(size.error()));
    s.docstore_blocksize = static_cast<size_t>(*size);
  }
  return s;
}

}  // namespace tessivo
