// The legacy snapshot file: how a location's catalogue was kept before it
// lived in a database. It is only ever read, once, to import an older
// catalogue (`Index::load_legacy`); the format is drawn in legacy_snapshot.cpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/catalogue/catalog_error.h"

namespace pw::core::snapshot {

// The header a file written for this root folder starts with: "PARRO", 0x01,
// 0x00, 0x00, version 1, the root's byte length as u64 LE, the root's bytes.
std::vector<uint8_t> header(std::string_view root);

// The invalid-data error every format failure of the file answers.
inline CatalogError invalid() { return CatalogError::invalid_data(); }

}  // namespace pw::core::snapshot
