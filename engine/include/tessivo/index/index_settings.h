// The document-store settings of an index: how blocks are compressed, how
// large an uncompressed block grows, and whether compression runs on its
// own thread. JSON form (an object; every member optional, defaults below):
//
//   "docstore_compression"                "none" or "lz4" (default "lz4")
//   "docstore_compress_dedicated_thread"  boolean (default true; written only
//                                         when false)
//   "docstore_blocksize"                  unsigned integer (default 16384)
#pragma once

#include <cstddef>
#include <expected>

#include "base/json_text.h"
#include "tessivo/store/compressor.h"

namespace tessivo {

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  size_t docstore_blocksize = 16384;

  // The members in the order above, the thread flag only when false.
  pw::json::Value to_json() const;
  // Reads the object form: absent members take their defaults, unknown ones
  // are skipped, a repeated one fails; another kind of value fails with
  // "expected struct IndexSettings".
  static std::expected<IndexSettings, pw::json::Error> from_json(const pw::json::Value& value);

  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

}  // namespace tessivo
