// A stand-in core library that identifies itself like the real one except for
// one deliberate difference: with PW_SKEW_checksum the checksum of `rebuild`
// is off by one, with PW_SKEW_version the contract version is one below ours. The start-up
// gate's tests load it to show that the gate refuses such a library.
#include <cstdint>

#include "bindings/operations.h"
#include "bridge/ffi_abi.h"

namespace {
template <typename Op>
uint16_t reported() {
  uint16_t sum = pw::ffi_decl::checksum<Op>();
#ifdef PW_SKEW_checksum
  if constexpr (std::is_same_v<Op, pw::bindings::ops::MethodCatalogRebuild>) sum ^= 1;
#endif
  return sum;
}
}  // namespace

extern "C" {

PW_FFI_EXPORT uint32_t ffi_parrowind_ffi_contract_version() {
#ifdef PW_SKEW_version
  return pw::ffi_decl::kContractVersion - 1;
#else
  return pw::ffi_decl::kContractVersion;
#endif
}

#define PW_SKEWED_SUM(suffix, Id)                            \
  PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_##suffix() { \
    return reported<pw::bindings::ops::Id>();                \
  }
PW_SKEWED_SUM(func_check_nas, FuncCheckNas)
PW_SKEWED_SUM(func_document_preview, FuncDocumentPreview)
PW_SKEWED_SUM(func_nas_thumbnail, FuncNasThumbnail)
PW_SKEWED_SUM(func_search_catalogs, FuncSearchCatalogs)
PW_SKEWED_SUM(method_cancellation_cancel, MethodCancellationCancel)
PW_SKEWED_SUM(method_catalog_disable_text, MethodCatalogDisableText)
PW_SKEWED_SUM(method_catalog_process_batch, MethodCatalogProcessBatch)
PW_SKEWED_SUM(method_catalog_rebuild, MethodCatalogRebuild)
PW_SKEWED_SUM(method_catalog_refresh, MethodCatalogRefresh)
PW_SKEWED_SUM(method_catalog_stats, MethodCatalogStats)
PW_SKEWED_SUM(method_catalog_text_issues, MethodCatalogTextIssues)
PW_SKEWED_SUM(method_searchsession_columns, MethodSearchSessionColumns)
PW_SKEWED_SUM(method_searchsession_include_nas, MethodSearchSessionIncludeNas)
PW_SKEWED_SUM(method_searchsession_page, MethodSearchSessionPage)
PW_SKEWED_SUM(constructor_cancellation_new, ConstructorCancellationNew)
PW_SKEWED_SUM(constructor_catalog_open, ConstructorCatalogOpen)
PW_SKEWED_SUM(constructor_searchsession_new, ConstructorSearchSessionNew)
PW_SKEWED_SUM(constructor_searchsession_after, ConstructorSearchSessionAfter)

}  // extern "C"
