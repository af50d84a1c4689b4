// The declared operations with the front end's types, each tied to its
// export; the pointer types are checked against the declaration, so a call
// with the wrong argument order does not compile.
#pragma once

#include "bindings/core_call.h"
#include "bindings/outside_text.h"
#include "bridge/bindings.h"
#include "bridge/c_signature.h"
#include "bridge/interface_decl.h"

namespace pw::bindings::ops {

using CatalogRef = Catalog;
using SearchSessionRef = SearchSession;
using CancellationRef = Cancellation;

PW_FFI_OPERATIONS(PW_FFI_DEFINE_OPERATION)

// The export of each operation.
template <typename Op>
inline constexpr CFunction<Op> kExport = nullptr;

#define PW_FFI_FRONT_EXPORT(Id, suffix)                                      \
  template <>                                                                \
  inline constexpr CFunction<Id> kExport<Id> = &::parrowind_ffi_fn_##suffix; \
  static_assert(Id::kName == #suffix);

PW_FFI_FRONT_EXPORT(FuncCheckNas, func_check_nas)
PW_FFI_FRONT_EXPORT(FuncDocumentPreview, func_document_preview)
PW_FFI_FRONT_EXPORT(FuncNasThumbnail, func_nas_thumbnail)
PW_FFI_FRONT_EXPORT(FuncSearchCatalogs, func_search_catalogs)
PW_FFI_FRONT_EXPORT(MethodCancellationCancel, method_cancellation_cancel)
PW_FFI_FRONT_EXPORT(MethodCatalogDisableText, method_catalog_disable_text)
PW_FFI_FRONT_EXPORT(MethodCatalogProcessBatch, method_catalog_process_batch)
PW_FFI_FRONT_EXPORT(MethodCatalogRebuild, method_catalog_rebuild)
PW_FFI_FRONT_EXPORT(MethodCatalogRefresh, method_catalog_refresh)
PW_FFI_FRONT_EXPORT(MethodCatalogStats, method_catalog_stats)
PW_FFI_FRONT_EXPORT(MethodCatalogTextIssues, method_catalog_text_issues)
PW_FFI_FRONT_EXPORT(MethodSearchSessionColumns, method_searchsession_columns)
PW_FFI_FRONT_EXPORT(MethodSearchSessionIncludeNas, method_searchsession_include_nas)
PW_FFI_FRONT_EXPORT(MethodSearchSessionPage, method_searchsession_page)
PW_FFI_FRONT_EXPORT(ConstructorCancellationNew, constructor_cancellation_new)
PW_FFI_FRONT_EXPORT(ConstructorCatalogOpen, constructor_catalog_open)
PW_FFI_FRONT_EXPORT(ConstructorSearchSessionNew, constructor_searchsession_new)
PW_FFI_FRONT_EXPORT(ConstructorSearchSessionAfter, constructor_searchsession_after)
#undef PW_FFI_FRONT_EXPORT

// Runs operation Op: refuses it with an IndexError when a text of an argument
// is not UTF-8 (outside_text.h), then lowers the receiver (a new reference)
// and every argument in declared order, calls the export through
// makeCoreCall with the IndexError handler when the operation can fail, and
// lifts the result.
template <typename Op, typename... A, typename... V>
auto callWith(ArgList<A...>, const HandleBase* self, const V&... values) {
  static_assert(sizeof...(A) == sizeof...(V), "argument count differs from the declaration");
  (requireUtf8<typename A::Type>(A::kName, values), ...);
  ErrorHandler handler = Op::kFails ? &throwIndexError : nullptr;
  auto invoke = [&](CallStatus* status) {
    if constexpr (std::is_same_v<typename Op::Self, NoSelf>) {
      // Braced initialisation lowers the arguments in order.
      std::tuple<CType<typename A::Type>...> args{lowerArg<typename A::Type>(values)...};
      return std::apply([&](auto... a) { return kExport<Op>(a..., status); }, args);
    } else {
      // The receiver's new reference is taken before any argument is lowered.
      void* receiver = static_cast<const typename Op::Self*>(self)->clonePointer();
      std::tuple<CType<typename A::Type>...> args{lowerArg<typename A::Type>(values)...};
      return std::apply([&](auto... a) { return kExport<Op>(receiver, a..., status); }, args);
    }
  };
  return makeCoreCall(invoke, handler);
}

// Calls operation Op and returns its raw C result.
template <typename Op, typename... V>
auto callRaw(const HandleBase* self, const V&... values) {
  return callWith<Op>(typename Op::Args{}, self, values...);
}

// Calls operation Op and lifts its result into the front-end form.
template <typename Op, typename... V>
auto call(const HandleBase* self, const V&... values) {
  if constexpr (std::is_same_v<typename Op::Result, Unit>) {
    callRaw<Op>(self, values...);
  } else {
    return liftResult<typename Op::Result>(callRaw<Op>(self, values...));
  }
}

}  // namespace pw::bindings::ops
