// The exported C call table of the core library. Each export is the call
// scaffolding (call_scaffold.h) around one core operation; the signatures are
// checked against the declaration at compile time.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "bridge/ffi_abi.h"
#include "core_side/call_scaffold.h"

namespace pw::bridge {

// Marks the call as an internal fault and tries to attach its text. It is noexcept, so it can be
// called from a catch handler without a second exception getting out; the worst outcome is code 2
// with no message.
void report_fault(CallStatus* status, std::string_view message) noexcept {
  status->code = 2;
  // The code and this empty buffer are written before the copy below, which may throw. Moving them
  // after it could leave the reader of the status with stale buffer fields.
  status->errorBuf = ByteBuffer{0, 0, nullptr};
  try {
    // An exception can have an empty what(), so a fixed text takes its place.
    if (message.empty()) message = kMsgUnknownFault;
    // release() hands the memory over to the status, so whoever reads the status has to give the
    // buffer back through ffi_parrowind_ffi_buffer_free.
    status->errorBuf = OwnedBuffer::copy_of(as_bytes(message)).release();
  } catch (...) {
    // Building the message failed: the buffer stays empty.
  }
}

// Code 1 means a declared error with an encoded IndexError in the buffer, unlike code 2, whose
// buffer is plain message text. Encoding comes first because it may throw: code 1 is then not yet
// set, and the reader cannot take a missing payload for an encoded error.
void report_error(CallStatus* status, const IndexError& error) {
  status->errorBuf = encode_value(error).release();
  status->code = 1;
}

namespace {

using services::current_services;
using services::Services;

// Runs a housekeeping export (buffers, clone, free): any fault is code 2.
template <typename R, typename F>
R guarded(CallStatus* status, F&& body) {
  // The callers are extern "C" functions, so an exception has to end here and not unwind into the
  // code beyond the C interface. Nothing is written to the status on success, which means the
  // caller must pass it in with its code already at 0.
  try {
    // With R = void this returns a void expression, which C++ allows, so the same template serves
    // the free exports and those that return a buffer or handle.
    return body();
  } catch (const std::exception& e) {
    // what() points into the exception object, which lives until this handler ends; report_fault
    // copies the text before that.
    report_fault(status, e.what());
  } catch (...) {
    report_fault(status, kMsgUnknownFault);
  }
  // Reached only after a fault. The value is a filler to satisfy the signature, so callers must
  // look at the status before using it.
  return zero_value<R>();
}

// Gives back the very pointer it was given: no second object is made, and the original and its
// clone are equal addresses. Each clone has to be matched by its own free_handle call.
template <typename T>
void* clone_handle(void* handle, CallStatus* status) {
  return guarded<void*>(status, [&]() -> void* {
    // The check comes before Ref<T> works on the handle, since a null handle has no object behind
    // it to refer to.
    PW_ASSERT(handle != nullptr);
    Ref<T>::clone_handle(handle);
    return handle;
  });
}

// Gives up one reference held by the front end. T must be the type the handle was created with,
// because a void* does not carry its type and nothing here can compare the two.
template <typename T>
void free_handle(void* handle, CallStatus* status) {
  guarded<void>(status, [&] {
    PW_ASSERT(handle != nullptr);
    Ref<T>::free_handle(handle);
  });
}

}  // namespace
}  // namespace pw::bridge

using namespace pw::bridge;
using pw::ffi_decl::CFunction;
using pw::ffi_decl::checksum;

extern "C" {

// Creates the object that the longer-running exports below take as their `cancel` argument. The
// lambda has no parameters, so nothing follows it in the run_export call.
void* parrowind_ffi_fn_constructor_cancellation_new(CallStatus* status) {
  return run_export<ops::ConstructorCancellationNew>(status,
                                                     [] { return Ref<Cancellation>::make(); });
}

void* parrowind_ffi_fn_constructor_catalog_open(ByteBuffer id, ByteBuffer root,
                                                ByteBuffer directory, ByteBuffer legacy,
                                                void* cancel, CallStatus* status) {
  // The arguments after the lambda are matched to its parameters by position, so both lists must
  // keep the same order. The parameter types say what each raw argument is decoded into: `legacy`,
  // for example, may be absent, while the other texts may not.
  return run_export<ops::ConstructorCatalogOpen>(
      status,
      [](Text id, Text root, Text directory, Opt<Text> legacy, Ref<Cancellation> cancel) {
        // The lambda holds its Ref<Cancellation> by value until it returns, so the object behind
        // the flag stays referenced for the whole call. The other exports with a `cancel` argument
        // rely on the same thing.
        return Catalog::open(*current_services(), id, root, directory, legacy, cancel->flag());
      },
      id, root, directory, legacy, cancel);
}

void* parrowind_ffi_fn_constructor_searchsession_new(ByteBuffer catalogs, ByteBuffer options,
                                                     CallStatus* status) {
  return run_export<ops::ConstructorSearchSessionNew>(
      status,
      [](List<Ref<Catalog>> catalogs, SearchOptions options) {
        // The session stores the services pointer and uses it in later calls, so it gets the
        // pointer itself and not a dereferenced object as Catalog::open does. The decoded lists
        // belong to this lambda and can be moved. With no previous session given, the new one
        // starts with a fresh search memory.
        return Ref<SearchSession>::make(current_services(), std::move(catalogs),
                                        std::move(options));
      },
      catalogs, options);
}

void* parrowind_ffi_fn_constructor_searchsession_after(void* previous, ByteBuffer catalogs,
                                                       ByteBuffer options, CallStatus* status) {
  return run_export<ops::ConstructorSearchSessionAfter>(
      status,
      [](Ref<SearchSession> previous, List<Ref<Catalog>> catalogs, SearchOptions options) {
        // The constructor reads the previous session only to take over its search memory and keeps
        // no pointer to it, so a raw pointer is enough: `previous` holds the object until make
        // returns. The catalogs and options are not inherited and have to be passed again.
        return Ref<SearchSession>::make(current_services(), std::move(catalogs), std::move(options),
                                        &*previous);
      },
      previous, catalogs, options);
}

void parrowind_ffi_fn_method_cancellation_cancel(void* self, CallStatus* status) {
  // `self` arrives as a plain reference to the core object, while handles passed as ordinary
  // arguments arrive as Refs. The object is the one other exports read through cancel->flag().
  run_export<ops::MethodCancellationCancel>(
      status, [](Cancellation& c) { c.cancel(); }, self);
}

void parrowind_ffi_fn_method_catalog_disable_text(void* self, void* cancel, CallStatus* status) {
  // `self` comes first among the forwarded arguments because the receiver is the lambda's first
  // parameter.
  run_export<ops::MethodCatalogDisableText>(
      status, [](Catalog& c, Ref<Cancellation> cancel) { return c.disable_text(cancel->flag()); },
      self, cancel);
}

void parrowind_ffi_fn_method_catalog_process_batch(void* self, ByteBuffer root, void* cancel,
                                                   CallStatus* status) {
  // The export returns void, yet the lambda still returns the result of the call: run_export can
  // act only on what the lambda hands back.
  run_export<ops::MethodCatalogProcessBatch>(
      status,
      [](Catalog& c, ScanRoot root, Ref<Cancellation> cancel) {
        return c.process_batch(root, cancel->flag());
      },
      self, root, cancel);
}

void parrowind_ffi_fn_method_catalog_rebuild(void* self, ByteBuffer root, void* cancel,
                                             CallStatus* status) {
  // This export has the same C signature as the process_batch one, so the signature checks at the
  // end cannot tell the two apart. The operation tag, the method called and the exported name have
  // to be kept in step by hand.
  run_export<ops::MethodCatalogRebuild>(
      status,
      [](Catalog& c, ScanRoot root, Ref<Cancellation> cancel) {
        return c.rebuild(root, cancel->flag());
      },
      self, root, cancel);
}

void parrowind_ffi_fn_method_catalog_refresh(void* self, int8_t with_text, ByteBuffer files,
                                             ByteBuffer root, void* cancel, CallStatus* status) {
  // `with_text` crosses the interface as an int8_t and reaches the lambda as a bool, so the
  // conversion belongs to the scaffolding and not to this code.
  run_export<ops::MethodCatalogRefresh>(
      status,
      [](Catalog& c, bool with_text, List<Bytes> files, ScanRoot root, Ref<Cancellation> cancel) {
        // Paths arrive as lists of bytes, while refresh takes strings. The bytes are copied as
        // they are, with no UTF-8 check at this point: 0x61 0x2F 0x62 becomes "a/b", and a zero
        // byte would be kept because the copy goes by range and not by terminator.
        std::vector<std::string> paths;
        paths.reserve(files.size());
        for (const Bytes& path : files) paths.emplace_back(path.begin(), path.end());
        return c.refresh(with_text, paths, root, cancel->flag());
      },
      self, with_text, files, root, cancel);
}

// The returned buffer holds the encoded result and passes to the front end, which frees it with
// ffi_parrowind_ffi_buffer_free. The same goes for the other exports that return a ByteBuffer.
ByteBuffer parrowind_ffi_fn_method_catalog_stats(void* self, CallStatus* status) {
  return run_export<ops::MethodCatalogStats>(
      status, [](Catalog& c) { return c.stats(); }, self);
}

ByteBuffer parrowind_ffi_fn_method_catalog_text_issues(void* self, CallStatus* status) {
  return run_export<ops::MethodCatalogTextIssues>(
      status, [](Catalog& c) { return c.text_issues(); }, self);
}

ByteBuffer parrowind_ffi_fn_method_searchsession_columns(void* self, ByteBuffer source,
                                                         ByteBuffer selected, uint64_t limit,
                                                         void* cancel, CallStatus* status) {
  // `limit` is a plain number here, not an optional one as in page. It caps just the rows taken
  // from the selected folder; the single rows standing for other folders come on top of it.
  return run_export<ops::MethodSearchSessionColumns>(
      status,
      [](SearchSession& s, Text source, Text selected, U64 limit, Ref<Cancellation> cancel) {
        return s.columns(source, selected, limit, cancel->flag());
      },
      self, source, selected, limit, cancel);
}

void parrowind_ffi_fn_method_searchsession_include_nas(void* self, ByteBuffer accounts,
                                                       CallStatus* status) {
  // include_nas returns an expected with no value, so the return is what carries a failed
  // connection out to the status even though the export itself is void.
  run_export<ops::MethodSearchSessionIncludeNas>(
      status, [](SearchSession& s, List<NasAccount> accounts) { return s.include_nas(accounts); },
      self, accounts);
}

ByteBuffer parrowind_ffi_fn_method_searchsession_page(void* self, ByteBuffer offset,
                                                      ByteBuffer limit, void* cancel,
                                                      CallStatus* status) {
  // `offset` and `limit` travel as buffers because they may be absent, which a bare integer could
  // not express. An absent one falls back to the value in the session's options, so an explicit 0
  // and no value at all are different requests.
  return run_export<ops::MethodSearchSessionPage>(
      status,
      [](SearchSession& s, Opt<U64> offset, Opt<U32> limit, Ref<Cancellation> cancel) {
        return s.page(offset, limit, cancel->flag());
      },
      self, offset, limit, cancel);
}

// The total is returned as a bare number, and 0 is a valid answer for an empty share. Only the
// status tells whether the check succeeded.
uint64_t parrowind_ffi_fn_func_check_nas(ByteBuffer account, int8_t synchronize, void* cancel,
                                         CallStatus* status) {
  return run_export<ops::FuncCheckNas>(
      status,
      [](NasAccount account, bool synchronize, Ref<Cancellation> cancel) {
        // The pointer returned by current_services() lasts until the end of this full expression,
        // so the services are held while the check runs.
        return check_nas(*current_services()->nas, account, synchronize, cancel->flag());
      },
      account, synchronize, cancel);
}

ByteBuffer parrowind_ffi_fn_func_document_preview(ByteBuffer ext, ByteBuffer bytes,
                                                  ByteBuffer entry, CallStatus* status) {
  return run_export<ops::FuncDocumentPreview>(
      status,
      [](Text ext, Bytes bytes, Opt<U32> entry) -> std::expected<List<Text>, IndexError> {
        auto lines = current_services()->extract->document_preview(ext, bytes, entry);
        // The extraction service has its own error type; it is turned into the one declared error
        // that the front end can decode.
        if (!lines) return std::unexpected(index_error(lines.error()));
        // `lines` has another error type than the result, so it cannot be returned whole. Moving
        // the list out of it avoids a copy of all the lines.
        return std::move(*lines);
      },
      ext, bytes, entry);
}

ByteBuffer parrowind_ffi_fn_func_nas_thumbnail(ByteBuffer account, ByteBuffer path,
                                               CallStatus* status) {
  // There is no `cancel` argument, so a thumbnail request cannot be stopped through a
  // Cancellation. Each call makes its own connection to the account.
  return run_export<ops::FuncNasThumbnail>(
      status,
      [](NasAccount account, Text path) {
        return nas_thumbnail(*current_services()->nas, account, path);
      },
      account, path);
}

ByteBuffer parrowind_ffi_fn_func_search_catalogs(ByteBuffer catalogs, ByteBuffer options,
                                                 void* cancel, CallStatus* status) {
  // A search without a session handle: the session is built for this one call and dropped
  // afterwards, so nothing is left for the front end to free but the result buffer.
  return run_export<ops::FuncSearchCatalogs>(
      status,
      [](List<Ref<Catalog>> catalogs, SearchOptions options, Ref<Cancellation> cancel) {
        return search_catalogs(current_services(), std::move(catalogs), std::move(options),
                               cancel->flag());
      },
      catalogs, options, cancel);
}

// The exported name alone selects T for the clone and free functions. A catalog handle passed to
// the function of another type would be treated as that type.
void* parrowind_ffi_fn_clone_cancellation(void* handle, CallStatus* status) {
  return clone_handle<Cancellation>(handle, status);
}
void* parrowind_ffi_fn_clone_catalog(void* handle, CallStatus* status) {
  return clone_handle<Catalog>(handle, status);
}
void* parrowind_ffi_fn_clone_searchsession(void* handle, CallStatus* status) {
  return clone_handle<SearchSession>(handle, status);
}
// After this call the front end must not use this reference again; clones it made earlier still
// need their own free.
void parrowind_ffi_fn_free_cancellation(void* handle, CallStatus* status) {
  free_handle<Cancellation>(handle, status);
}
void parrowind_ffi_fn_free_catalog(void* handle, CallStatus* status) {
  free_handle<Catalog>(handle, status);
}
void parrowind_ffi_fn_free_searchsession(void* handle, CallStatus* status) {
  free_handle<SearchSession>(handle, status);
}

ByteBuffer ffi_parrowind_ffi_buffer_alloc(uint64_t size, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] {
    // Sizes must fit a signed 64-bit integer: 9223372036854775807 passes this check and one more
    // is refused before any allocation is tried. A size that passes can still fail to allocate,
    // which guarded reports as a fault.
    PW_ASSERT_MSG(size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                  "buffer size {} is beyond the signed 64-bit range", size);
    return OwnedBuffer::zeroed(size).release();
  });
}

// Copies the foreign bytes into a buffer of the core's own, so the caller keeps its memory and may
// reuse it once the call returns.
ByteBuffer ffi_parrowind_ffi_buffer_from_bytes(ForeignByteView bytes, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] {
    // The length is signed and has to be checked before the cast below, where -1 would turn into
    // the largest size_t.
    PW_ASSERT_MSG(bytes.len >= 0, "bytes length negative or overflowed ({})", bytes.len);
    PW_ASSERT_MSG(bytes.data != nullptr || bytes.len == 0, "null data with a non-zero length ({})",
                  bytes.len);
    // Empty input needs no memory. Null data with length 0 is accepted and ends here, so the copy
    // always gets a non-null pointer and at least one byte.
    if (bytes.len == 0) return ByteBuffer{0, 0, nullptr};
    return OwnedBuffer::copy_of({bytes.data, static_cast<size_t>(bytes.len)}).release();
  });
}

void ffi_parrowind_ffi_buffer_free(ByteBuffer buf, CallStatus* status) {
  guarded<void>(status, [&] {
    PW_ASSERT_MSG(OwnedBuffer::valid(buf), "invalid buffer (capacity {}, len {}, data {})",
                  buf.capacity, buf.len, static_cast<const void*>(buf.data));
    // The buffer was passed by value, so the caller's own copy still holds the old address
    // afterwards. It must not be used or freed again.
    OwnedBuffer::release_memory(buf);
  });
}

// Makes room for `additional` more bytes after the current length. The caller has to go on with
// the returned buffer and forget the one passed in, as the data may have moved.
ByteBuffer ffi_parrowind_ffi_buffer_reserve(ByteBuffer buf, uint64_t additional,
                                            CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] {
    PW_ASSERT_MSG(OwnedBuffer::valid(buf), "invalid buffer (capacity {}, len {}, data {})",
                  buf.capacity, buf.len, static_cast<const void*>(buf.data));
    // Subtracting relies on the validity check above and avoids the overflow that len + additional
    // could cause. With capacity 64 and length 40, 24 more bytes fit and the same buffer comes
    // back; 25 make it grow.
    if (buf.capacity - buf.len >= additional) return buf;
    // From here `owned` holds the memory until release() passes it on to the caller.
    OwnedBuffer owned(buf);
    owned.reserve(additional);
    return owned.release();
  });
}

// Takes no status, since returning a constant cannot fail. The checksum functions below do without
// one for the same reason.
uint32_t ffi_parrowind_ffi_contract_version() { return pw::ffi_decl::kContractVersion; }

// A checksum is computed from the operation's declaration alone. Changing the body of an export
// leaves it as it was, so it says nothing about a change in behaviour.
uint16_t parrowind_ffi_checksum_func_check_nas() { return checksum<ops::FuncCheckNas>(); }
uint16_t parrowind_ffi_checksum_func_document_preview() {
  return checksum<ops::FuncDocumentPreview>();
}
uint16_t parrowind_ffi_checksum_func_nas_thumbnail() { return checksum<ops::FuncNasThumbnail>(); }
uint16_t parrowind_ffi_checksum_func_search_catalogs() {
  return checksum<ops::FuncSearchCatalogs>();
}
uint16_t parrowind_ffi_checksum_method_cancellation_cancel() {
  return checksum<ops::MethodCancellationCancel>();
}
uint16_t parrowind_ffi_checksum_method_catalog_disable_text() {
  return checksum<ops::MethodCatalogDisableText>();
}
uint16_t parrowind_ffi_checksum_method_catalog_process_batch() {
  return checksum<ops::MethodCatalogProcessBatch>();
}
uint16_t parrowind_ffi_checksum_method_catalog_rebuild() {
  return checksum<ops::MethodCatalogRebuild>();
}
uint16_t parrowind_ffi_checksum_method_catalog_refresh() {
  return checksum<ops::MethodCatalogRefresh>();
}
uint16_t parrowind_ffi_checksum_method_catalog_stats() {
  return checksum<ops::MethodCatalogStats>();
}
uint16_t parrowind_ffi_checksum_method_catalog_text_issues() {
  return checksum<ops::MethodCatalogTextIssues>();
}
uint16_t parrowind_ffi_checksum_method_searchsession_columns() {
  return checksum<ops::MethodSearchSessionColumns>();
}
uint16_t parrowind_ffi_checksum_method_searchsession_include_nas() {
  return checksum<ops::MethodSearchSessionIncludeNas>();
}
uint16_t parrowind_ffi_checksum_method_searchsession_page() {
  return checksum<ops::MethodSearchSessionPage>();
}
// Only declared operations have a checksum. The clone, free and buffer exports have no operation
// type behind them and so none to offer.
uint16_t parrowind_ffi_checksum_constructor_cancellation_new() {
  return checksum<ops::ConstructorCancellationNew>();
}
uint16_t parrowind_ffi_checksum_constructor_catalog_open() {
  return checksum<ops::ConstructorCatalogOpen>();
}
uint16_t parrowind_ffi_checksum_constructor_searchsession_new() {
  return checksum<ops::ConstructorSearchSessionNew>();
}
uint16_t parrowind_ffi_checksum_constructor_searchsession_after() {
  return checksum<ops::ConstructorSearchSessionAfter>();
}

}  // extern "C"

// Every export has the C signature its declaration gives it, and the name.
static_assert(
    std::is_same_v<decltype(&parrowind_ffi_fn_func_check_nas), CFunction<ops::FuncCheckNas>>);
// C++ cannot compare a function's identifier with a string, so the name is repeated here by hand.
// It is the export's name without its prefix: parrowind_ffi_fn_func_check_nas gives
// "func_check_nas".
static_assert(ops::FuncCheckNas::kName == "func_check_nas");
// The function pointer types must match exactly, so a parameter added, dropped or changed on one
// side alone stops the build. A new export needs its own pair of these checks.
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_func_document_preview),
                             CFunction<ops::FuncDocumentPreview>>);
static_assert(ops::FuncDocumentPreview::kName == "func_document_preview");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_func_nas_thumbnail),
                             CFunction<ops::FuncNasThumbnail>>);
static_assert(ops::FuncNasThumbnail::kName == "func_nas_thumbnail");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_func_search_catalogs),
                             CFunction<ops::FuncSearchCatalogs>>);
static_assert(ops::FuncSearchCatalogs::kName == "func_search_catalogs");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_cancellation_cancel),
                             CFunction<ops::MethodCancellationCancel>>);
static_assert(ops::MethodCancellationCancel::kName == "method_cancellation_cancel");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_catalog_disable_text),
                             CFunction<ops::MethodCatalogDisableText>>);
static_assert(ops::MethodCatalogDisableText::kName == "method_catalog_disable_text");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_catalog_process_batch),
                             CFunction<ops::MethodCatalogProcessBatch>>);
static_assert(ops::MethodCatalogProcessBatch::kName == "method_catalog_process_batch");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_catalog_rebuild),
                             CFunction<ops::MethodCatalogRebuild>>);
static_assert(ops::MethodCatalogRebuild::kName == "method_catalog_rebuild");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_catalog_refresh),
                             CFunction<ops::MethodCatalogRefresh>>);
static_assert(ops::MethodCatalogRefresh::kName == "method_catalog_refresh");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_catalog_stats),
                             CFunction<ops::MethodCatalogStats>>);
static_assert(ops::MethodCatalogStats::kName == "method_catalog_stats");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_catalog_text_issues),
                             CFunction<ops::MethodCatalogTextIssues>>);
static_assert(ops::MethodCatalogTextIssues::kName == "method_catalog_text_issues");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_searchsession_columns),
                             CFunction<ops::MethodSearchSessionColumns>>);
static_assert(ops::MethodSearchSessionColumns::kName == "method_searchsession_columns");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_searchsession_include_nas),
                             CFunction<ops::MethodSearchSessionIncludeNas>>);
static_assert(ops::MethodSearchSessionIncludeNas::kName == "method_searchsession_include_nas");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_method_searchsession_page),
                             CFunction<ops::MethodSearchSessionPage>>);
static_assert(ops::MethodSearchSessionPage::kName == "method_searchsession_page");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_constructor_cancellation_new),
                             CFunction<ops::ConstructorCancellationNew>>);
static_assert(ops::ConstructorCancellationNew::kName == "constructor_cancellation_new");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_constructor_catalog_open),
                             CFunction<ops::ConstructorCatalogOpen>>);
static_assert(ops::ConstructorCatalogOpen::kName == "constructor_catalog_open");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_constructor_searchsession_new),
                             CFunction<ops::ConstructorSearchSessionNew>>);
static_assert(ops::ConstructorSearchSessionNew::kName == "constructor_searchsession_new");
static_assert(std::is_same_v<decltype(&parrowind_ffi_fn_constructor_searchsession_after),
                             CFunction<ops::ConstructorSearchSessionAfter>>);
static_assert(ops::ConstructorSearchSessionAfter::kName == "constructor_searchsession_after");
