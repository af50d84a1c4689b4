// The C call table of libparrowind_core: the three records of the calling
// convention and every exported function. The core defines them; the front-end
// bindings call them. All else in the core library is hidden.
//
// Conventions: every call takes a `CallStatus*` last, which the caller set to
// code 0 and an all-zero `errorBuf`. Code 0 success (status untouched), 1 the
// operation's declared error (`errorBuf` = encoded `IndexError`), 2 internal
// failure (`errorBuf` = bare UTF-8 message, possibly empty). A handle is a
// pointer-sized value standing for one counted reference; handles and buffers
// passed as arguments are taken over by the core. Result buffers and error
// buffers belong to the caller, who gives them back through
// ffi_parrowind_ffi_buffer_free.
#pragma once

#include <cstdint>

#define PW_FFI_EXPORT __attribute__((visibility("default")))

extern "C" {

// A byte array made by the core's allocator, handed across by value.
// Invariants: len <= capacity; null data requires capacity = len = 0.
struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};

// Bytes of the caller, borrowed for one call. data may be null only when len is 0.
struct ForeignByteView {
  int32_t len;
  const uint8_t* data;
};

struct CallStatus {
  int8_t code;
  ByteBuffer errorBuf;
};

// Operations. Handles travel as void*; text, records, optionals, lists and
// byte strings as ByteBuffer; bools as int8_t 0/1.
PW_FFI_EXPORT void* parrowind_ffi_fn_constructor_cancellation_new(CallStatus* status);
PW_FFI_EXPORT void* parrowind_ffi_fn_constructor_catalog_open(ByteBuffer id, ByteBuffer root,
                                                              ByteBuffer directory,
                                                              ByteBuffer legacy, void* cancel,
                                                              CallStatus* status);
PW_FFI_EXPORT void* parrowind_ffi_fn_constructor_searchsession_new(ByteBuffer catalogs,
                                                                   ByteBuffer options,
                                                                   CallStatus* status);
PW_FFI_EXPORT void* parrowind_ffi_fn_constructor_searchsession_after(void* previous,
                                                                     ByteBuffer catalogs,
                                                                     ByteBuffer options,
                                                                     CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_method_cancellation_cancel(void* self, CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_method_catalog_disable_text(void* self, void* cancel,
                                                                CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_method_catalog_process_batch(void* self, ByteBuffer root,
                                                                 void* cancel, CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_method_catalog_rebuild(void* self, ByteBuffer root,
                                                           void* cancel, CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_method_catalog_refresh(void* self, int8_t with_text,
                                                           ByteBuffer files, ByteBuffer root,
                                                           void* cancel, CallStatus* status);
PW_FFI_EXPORT ByteBuffer parrowind_ffi_fn_method_catalog_stats(void* self, CallStatus* status);
PW_FFI_EXPORT ByteBuffer parrowind_ffi_fn_method_catalog_text_issues(void* self,
                                                                     CallStatus* status);
PW_FFI_EXPORT ByteBuffer parrowind_ffi_fn_method_searchsession_columns(void* self,
                                                                       ByteBuffer source,
                                                                       ByteBuffer selected,
                                                                       uint64_t limit, void* cancel,
                                                                       CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_method_searchsession_include_nas(void* self,
                                                                     ByteBuffer accounts,
                                                                     CallStatus* status);
PW_FFI_EXPORT ByteBuffer parrowind_ffi_fn_method_searchsession_page(void* self, ByteBuffer offset,
                                                                    ByteBuffer limit, void* cancel,
                                                                    CallStatus* status);
PW_FFI_EXPORT uint64_t parrowind_ffi_fn_func_check_nas(ByteBuffer account, int8_t synchronize,
                                                       void* cancel, CallStatus* status);
PW_FFI_EXPORT ByteBuffer parrowind_ffi_fn_func_document_preview(ByteBuffer ext, ByteBuffer bytes,
                                                                ByteBuffer entry,
                                                                CallStatus* status);
PW_FFI_EXPORT ByteBuffer parrowind_ffi_fn_func_nas_thumbnail(ByteBuffer account, ByteBuffer path,
                                                             CallStatus* status);
PW_FFI_EXPORT ByteBuffer parrowind_ffi_fn_func_search_catalogs(ByteBuffer catalogs,
                                                               ByteBuffer options, void* cancel,
                                                               CallStatus* status);

// Reference counting of the three handle types.
PW_FFI_EXPORT void* parrowind_ffi_fn_clone_cancellation(void* handle, CallStatus* status);
PW_FFI_EXPORT void* parrowind_ffi_fn_clone_catalog(void* handle, CallStatus* status);
PW_FFI_EXPORT void* parrowind_ffi_fn_clone_searchsession(void* handle, CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_free_cancellation(void* handle, CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_free_catalog(void* handle, CallStatus* status);
PW_FFI_EXPORT void parrowind_ffi_fn_free_searchsession(void* handle, CallStatus* status);

// Buffers.
PW_FFI_EXPORT ByteBuffer ffi_parrowind_ffi_buffer_alloc(uint64_t size, CallStatus* status);
PW_FFI_EXPORT ByteBuffer ffi_parrowind_ffi_buffer_from_bytes(ForeignByteView bytes,
                                                             CallStatus* status);
PW_FFI_EXPORT void ffi_parrowind_ffi_buffer_free(ByteBuffer buf, CallStatus* status);
PW_FFI_EXPORT ByteBuffer ffi_parrowind_ffi_buffer_reserve(ByteBuffer buf, uint64_t additional,
                                                          CallStatus* status);

// Identification.
PW_FFI_EXPORT uint32_t ffi_parrowind_ffi_contract_version();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_func_check_nas();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_func_document_preview();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_func_nas_thumbnail();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_func_search_catalogs();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_cancellation_cancel();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_catalog_disable_text();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_catalog_process_batch();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_catalog_rebuild();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_catalog_refresh();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_catalog_stats();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_catalog_text_issues();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_searchsession_columns();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_searchsession_include_nas();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_method_searchsession_page();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_constructor_cancellation_new();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_constructor_catalog_open();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_constructor_searchsession_new();
PW_FFI_EXPORT uint16_t parrowind_ffi_checksum_constructor_searchsession_after();

}  // extern "C"

// The other exports, by name, besides the seventeen operations and their
// checksums: for tests that resolve the whole table from the built library.
inline constexpr const char* kPwFfiHousekeepingExports[] = {
    "parrowind_ffi_fn_clone_cancellation",  "parrowind_ffi_fn_clone_catalog",
    "parrowind_ffi_fn_clone_searchsession", "parrowind_ffi_fn_free_cancellation",
    "parrowind_ffi_fn_free_catalog",        "parrowind_ffi_fn_free_searchsession",
    "ffi_parrowind_ffi_buffer_alloc",       "ffi_parrowind_ffi_buffer_from_bytes",
    "ffi_parrowind_ffi_buffer_free",        "ffi_parrowind_ffi_buffer_reserve",
    "ffi_parrowind_ffi_contract_version",
};
