// Failures of the key-value store and of folder removal as catalogue errors,
// shared by the catalogue database and the content index.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

#include "base/os_error.h"
#include "core/catalogue/catalog_error.h"

namespace pw::core {

// A store failure as an other failure carrying the store's own message.
template <typename E>
CatalogError store_error(const E& e) {
  return CatalogError::other(e.to_string());
}

// A store result with its failure turned into the catalogue's.
template <typename T, typename E>
std::expected<T, CatalogError> lift(std::expected<T, E> r) {
  if (!r) return std::unexpected(store_error(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// Removes the folder `path` with everything in it when it exists; a failure to
// test or remove it answers the system's message.
inline std::expected<void, CatalogError> remove_folder(const std::string& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) return std::unexpected(CatalogError::other(os_error_text(error.value())));
  if (!exists) return {};
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(CatalogError::other(os_error_text(error.value())));
  return {};
}

}  // namespace pw::core
