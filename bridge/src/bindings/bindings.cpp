/*
 * Puts the front-end classes and free functions on top of the core's C exports. A public method
 * adapts its arguments where needed and hands them to ops::call or ops::callRaw, while
 * checkCallStatus turns a failed call's status into an exception or a stop of the process.
 * Housekeeping such as cloning, freeing and buffer copies goes through mustSucceed, where a
 * std::exception becomes fatal. Handle classes give HandleBase their pointer together with the
 * matching free export, and its destructor releases the reference.
 */
#include "bridge/bindings.h"

#include <string>

#include "base/internal_fault.h"
#include "bindings/core_call.h"
#include "bindings/operations.h"
#include "bindings/outside_text.h"

namespace pw::bindings {
namespace {

std::string_view description_of(BridgeInternalError::Kind kind) {
  using Kind = BridgeInternalError::Kind;
  switch (kind) {
    case Kind::bufferOverflow:
      return "Reading the requested value would read past the end of the buffer";
    case Kind::incompleteData:
      return "The buffer still has data after lifting its containing value";
    case Kind::unexpectedOptionalTag:
      return "Unexpected optional tag; should be 0 or 1";
    case Kind::unexpectedEnumCase:
      return "Raw enum value doesn't match any cases";
    case Kind::unexpectedNullPointer:
      return "Raw pointer value was null";
    case Kind::unexpectedCallStatusCode:
      return "Unexpected call status code: the core set a code that is not a known one";
    case Kind::unexpectedCallError:
      return "CALL_ERROR but no errorClass specified";
    case Kind::coreFailure:
      return kMsgCoreInternalFailure;
  }
  return {};
}

// The catalogues of a search that none of them can answer.
const std::vector<std::shared_ptr<Catalog>> kNoCatalogs;

// Runs a housekeeping call (clone, free, buffers) that may not fail.
template <typename F>
auto mustSucceed(std::string_view what, F&& call) {
  // With a null error handler even status 1 arrives here as unexpectedCallError, its buffer
  // already freed by checkCallStatus, so a result is returned for status 0 alone.
  try {
    return makeCoreCall(std::forward<F>(call), nullptr);
  } catch (const std::exception& e) {
    fatal(std::string(what) + " failed: " + e.what());
  }
}

}  // namespace

// An empty description is replaced by the fixed text of the kind, so checkCallStatus can throw
// with the kind alone.
BridgeInternalError::BridgeInternalError(Kind kind, std::string description)
    : kind_(kind),
      description_(description.empty() ? std::string(description_of(kind))
                                       : std::move(description)) {}

size_t IndexError::hash() const {
  uint64_t h = 0xcbf29ce484222325ULL;
  RecordHash::feed_word(h, 0);  // the case number of Failed
  RecordHash::feed(h, message_);
  return static_cast<size_t>(h);
}

void fatal(std::string_view message) { abort_with_fault(message); }

// The buffer is gone after this call although the caller still holds a copy of the struct, so its
// data must be read beforehand.
void freeCoreBuffer(ByteBuffer buf) {
  mustSucceed("freeing a core buffer",
              [&](CallStatus* status) { ffi_parrowind_ffi_buffer_free(buf, status); });
}

ByteBuffer bufferFromBytes(std::span<const uint8_t> bytes) {
  // The length travels as a signed 32-bit number: 2147483647 bytes still pass, while 2147483648
  // would turn negative in the cast below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX))
    fatal("value too long for the interface encoding (2^31 bytes or more)");
  ForeignByteView view{static_cast<int32_t>(bytes.size()), bytes.data()};
  return mustSucceed("copying an argument into the core", [&](CallStatus* status) {
    return ffi_parrowind_ffi_buffer_from_bytes(view, status);
  });
}

// liftBuffer frees the buffer before the exception leaves. Bytes left over after the error value
// raise incompleteData instead, so a malformed buffer surfaces as BridgeInternalError rather than
// IndexError.
void throwIndexError(ByteBuffer errorBuf) { throw liftBuffer<IndexError>(errorBuf); }

void checkCallStatus(CallStatus& status, ErrorHandler errorHandler) {
  switch (status.code) {
    case 0:
      return;
    case 1:
      if (errorHandler) {
        errorHandler(status.errorBuf);
        // The handler owns the buffer. If it came back, running on to freeCoreBuffer below would
        // free the same buffer twice.
        fatal("an error handler returned instead of throwing");
      }
      freeCoreBuffer(status.errorBuf);
      throw BridgeInternalError(BridgeInternalError::Kind::unexpectedCallError);
    case 2: {
      ByteBuffer buf = status.errorBuf;
      // The text lives in the core's buffer, so it is copied before the free. A length of 0 gives
      // the fixed text; a positive length with a null pointer does too, because the message stays
      // empty and the BridgeInternalError constructor fills it in.
      std::string message;
      if (buf.len > 0 && buf.data != nullptr)
        message.assign(reinterpret_cast<const char*>(buf.data), static_cast<size_t>(buf.len));
      bool empty = buf.len == 0;
      freeCoreBuffer(buf);
      throw BridgeInternalError(BridgeInternalError::Kind::coreFailure,
                                empty ? std::string(kMsgCoreInternalFailure) : message);
    }
    case 3:
      fatal(kMsgCancellationUnsupported);
    default:
      throw BridgeInternalError(BridgeInternalError::Kind::unexpectedCallStatusCode);
  }
}

// A null pointer, as set by the NoPointer constructors, owns nothing and makes no core call.
// Otherwise the reference held here is given back; a failure stops the process, since an exception
// must not leave a destructor.
HandleBase::~HandleBase() {
  if (pointer_ == nullptr) return;
  void* p = pointer_;
  mustSucceed("releasing a core object", [&](CallStatus* status) { free_(p, status); });
}

// Asks the core for a further reference and leaves pointer_ as it is, so this object still
// releases its own. lowerArg obtains the pointer for a handle argument this way.
void* HandleBase::clone_with(void* (*clone)(void*, CallStatus*)) const {
  return mustSucceed("cloning a core reference",
                     [&](CallStatus* status) { return clone(pointer_, status); });
}

// Cancellation

Cancellation::Cancellation()
    : HandleBase(mustSucceed("creating a cancellation",
                             [](CallStatus* status) {
                               return ops::kExport<ops::ConstructorCancellationNew>(status);
                             }),
                 &parrowind_ffi_fn_free_cancellation) {}
// Takes over the reference without cloning it. The destructor releases it, so the same reference
// must not be wrapped twice.
Cancellation::Cancellation(UnsafeFromRawPointer, void* pointer)
    : HandleBase(pointer, &parrowind_ffi_fn_free_cancellation) {}
Cancellation::Cancellation(NoPointer) : HandleBase(nullptr, &parrowind_ffi_fn_free_cancellation) {}

void* Cancellation::clonePointer() const {
  return clone_with(&parrowind_ffi_fn_clone_cancellation);
}

void Cancellation::cancel() {
  try {
    ops::call<ops::MethodCancellationCancel>(this);
  } catch (const std::exception& e) {
    fatal(std::string("cancel failed: ") + e.what());
  }
}

// Catalog

Catalog::Catalog(UnsafeFromRawPointer, void* pointer)
    : HandleBase(pointer, &parrowind_ffi_fn_free_catalog) {}
Catalog::Catalog(NoPointer) : HandleBase(nullptr, &parrowind_ffi_fn_free_catalog) {}

void* Catalog::clonePointer() const { return clone_with(&parrowind_ffi_fn_clone_catalog); }

std::shared_ptr<Catalog> Catalog::open(const std::string& id, const std::string& root,
                                       const std::string& directory,
                                       const std::optional<std::string>& legacy,
                                       Cancellation& cancel) {
  // The nullptr fills the receiver's place, since no object exists yet; the free functions below
  // do the same.
  return ops::call<ops::ConstructorCatalogOpen>(nullptr, id, root, directory, legacy, cancel);
}

void Catalog::disableText(Cancellation& cancel) {
  ops::call<ops::MethodCatalogDisableText>(this, cancel);
}
void Catalog::processBatch(const ScanRoot& root, Cancellation& cancel) {
  ops::call<ops::MethodCatalogProcessBatch>(this, decodableRoot(root), cancel);
}
void Catalog::rebuild(const ScanRoot& root, Cancellation& cancel) {
  ops::call<ops::MethodCatalogRebuild>(this, decodableRoot(root), cancel);
}
void Catalog::refresh(bool withText, const std::vector<std::string>& files, const ScanRoot& root,
                      Cancellation& cancel) {
  List<Bytes> paths;
  paths.reserve(files.size());
  // Paths go over as bytes rather than text, so a name that is not valid UTF-8 keeps its exact
  // bytes. Order and duplicates are kept.
  for (const std::string& file : files) paths.emplace_back(file.begin(), file.end());
  ops::call<ops::MethodCatalogRefresh>(this, withText, paths, decodableRoot(root), cancel);
}
ScanStats Catalog::stats() {
  // Unlike textIssues, which lets errors through to its caller, a std::exception here ends the
  // process.
  try {
    return ops::call<ops::MethodCatalogStats>(this);
  } catch (const std::exception& e) {
    fatal(std::string("stats failed: ") + e.what());
  }
}
std::vector<std::string> Catalog::textIssues() {
  return ops::call<ops::MethodCatalogTextIssues>(this);
}

// SearchSession

SearchSession::SearchSession(const std::vector<std::shared_ptr<Catalog>>& catalogs,
                             const SearchOptions& options)
    : HandleBase(
          [&]() -> void* {
            // The try sits inside the lambda because HandleBase needs the pointer before the
            // constructor body starts. callRaw yields the bare pointer, which this object then
            // owns.
            try {
              DecodableSearch search = decodableSearch(options);
              // When search.catalogues is false the core gets an empty list with the options, so a
              // session is still created but covers none of the given catalogues. Both sides of
              // the choice are const lvalues of one type, so choosing copies no list.
              return ops::callRaw<ops::ConstructorSearchSessionNew>(
                  nullptr, search.catalogues ? catalogs : kNoCatalogs, search.options);
            } catch (const std::exception& e) {
              fatal(std::string("creating a search session failed: ") + e.what());
            }
          }(),
          &parrowind_ffi_fn_free_searchsession) {}
SearchSession::SearchSession(const std::vector<std::shared_ptr<Catalog>>& catalogs,
                             const SearchOptions& options, const SearchSession& previous)
    : HandleBase(
          [&]() -> void* {
            try {
              DecodableSearch search = decodableSearch(options);
              return ops::callRaw<ops::ConstructorSearchSessionAfter>(
                  nullptr, previous, search.catalogues ? catalogs : kNoCatalogs, search.options);
            } catch (const std::exception& e) {
              fatal(std::string("creating a search session failed: ") + e.what());
            }
          }(),
          &parrowind_ffi_fn_free_searchsession) {}
SearchSession::SearchSession(UnsafeFromRawPointer, void* pointer)
    : HandleBase(pointer, &parrowind_ffi_fn_free_searchsession) {}
SearchSession::SearchSession(NoPointer)
    : HandleBase(nullptr, &parrowind_ffi_fn_free_searchsession) {}

void* SearchSession::clonePointer() const {
  return clone_with(&parrowind_ffi_fn_clone_searchsession);
}
ColumnPage SearchSession::columns(const std::string& source, const std::string& selected,
                                  uint64_t limit, Cancellation& cancel) {
  return ops::call<ops::MethodSearchSessionColumns>(this, source, selected, limit, cancel);
}
void SearchSession::includeNas(const std::vector<NasAccount>& accounts) {
  ops::call<ops::MethodSearchSessionIncludeNas>(this, accounts);
}
SearchPage SearchSession::page(std::optional<uint64_t> offset, std::optional<uint32_t> limit,
                               Cancellation& cancel) {
  return ops::call<ops::MethodSearchSessionPage>(this, offset, limit, cancel);
}

// Free functions

uint64_t checkNas(const NasAccount& account, bool synchronize, Cancellation& cancel) {
  return ops::call<ops::FuncCheckNas>(nullptr, account, synchronize, cancel);
}
std::vector<std::string> documentPreview(const std::string& ext, std::span<const uint8_t> bytes,
                                         std::optional<uint32_t> entry) {
  // The span is copied into a Bytes value, so the caller's memory need not outlive this call.
  return ops::call<ops::FuncDocumentPreview>(nullptr, ext, Bytes(bytes.begin(), bytes.end()),
                                             entry);
}
std::vector<uint8_t> nasThumbnail(const NasAccount& account, const std::string& path) {
  return ops::call<ops::FuncNasThumbnail>(nullptr, account, path);
}
SearchPage searchCatalogs(const std::vector<std::shared_ptr<Catalog>>& catalogs,
                          const SearchOptions& options, Cancellation& cancel) {
  // Prepares the options as the SearchSession constructors do, but errors from the search reach
  // the caller instead of ending the process.
  DecodableSearch search = decodableSearch(options);
  return ops::call<ops::FuncSearchCatalogs>(nullptr, search.catalogues ? catalogs : kNoCatalogs,
                                            search.options, cancel);
}

}  // namespace pw::bindings
