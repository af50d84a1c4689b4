/*
 * Checks once per process that the loaded core matches these bindings. ensureCoreInitialized,
 * which makeCoreCall runs ahead of its export, computes the verdict on first use and caches it.
 * The contract version and checksum exports are looked up by name, called, and compared with
 * values built from PW_FFI_OPERATIONS; a mismatch or a missing symbol ends the process.
 */
#include "bindings/core_gate.h"

#include <dlfcn.h>

#include <mutex>

#include "bindings/operations.h"
#include "bindings/wire_io.h"

namespace pw::bindings {
namespace {

constexpr std::string_view kMsgVersionMismatch =
    "The core library's interface contract version does not match these bindings; clean and "
    "rebuild the project.";
constexpr std::string_view kMsgChecksumMismatch =
    "An interface checksum of the core library does not match these bindings; clean and "
    "rebuild the project.";

std::optional<CoreIdentity>& identity_override() {
  static std::optional<CoreIdentity> identity;
  return identity;
}

InitializationResult compute() {
  std::optional<CoreIdentity> core = identity_override();
  // RTLD_DEFAULT searches the libraries already loaded into the process. A symbol not found there
  // counts as a checksum mismatch.
  if (!core) core = coreIdentityFrom(RTLD_DEFAULT);
  if (!core) return InitializationResult::apiChecksumMismatch;
  return checkCoreIdentity(*core);
}

}  // namespace

std::array<std::string, ffi_decl::kOperationCount> checksumExportNames() {
  std::array<std::string, ffi_decl::kOperationCount> names;
  size_t i = 0;
#define PW_FFI_NAME_OF(Id, ...) \
  names[i++] = "parrowind_ffi_checksum_" + std::string(ops::Id::kName);
  PW_FFI_OPERATIONS(PW_FFI_NAME_OF)
#undef PW_FFI_NAME_OF
  return names;
}

std::array<uint16_t, ffi_decl::kOperationCount> expectedChecksums() {
  std::array<uint16_t, ffi_decl::kOperationCount> sums{};
  size_t i = 0;
// Walks the same operation list as checksumExportNames, so index i means the same operation in
// both arrays, as checkCoreIdentity requires.
#define PW_FFI_SUM_OF(Id, ...) sums[i++] = ffi_decl::checksum<ops::Id>();
  PW_FFI_OPERATIONS(PW_FFI_SUM_OF)
#undef PW_FFI_SUM_OF
  return sums;
}

std::optional<CoreIdentity> coreIdentityFrom(void* dlHandle) {
  CoreIdentity core;
  core.contractVersion =
      reinterpret_cast<uint32_t (*)()>(dlsym(dlHandle, "ffi_parrowind_ffi_contract_version"));
  if (!core.contractVersion) return std::nullopt;
  auto names = checksumExportNames();
  for (size_t i = 0; i < names.size(); ++i) {
    core.checksums[i] = reinterpret_cast<uint16_t (*)()>(dlsym(dlHandle, names[i].c_str()));
    if (!core.checksums[i]) return std::nullopt;
  }
  return core;
}

InitializationResult checkCoreIdentity(const CoreIdentity& core) {
  // The function pointers must not be null; coreIdentityFrom ensures this by giving up at the
  // first missing symbol. A wrong version is reported before any checksum is compared.
  if (core.contractVersion() != ffi_decl::kContractVersion)
    return InitializationResult::contractVersionMismatch;
  auto expected = expectedChecksums();
  for (size_t i = 0; i < expected.size(); ++i)
    if (core.checksums[i]() != expected[i]) return InitializationResult::apiChecksumMismatch;
  return InitializationResult::ok;
}

// Must run before the first core call, because the verdict is cached from then on.
void useCoreIdentityForTesting(const CoreIdentity& core) { identity_override() = core; }

void ensureCoreInitialized() {
  static std::once_flag once;
  static InitializationResult result;
  // compute calls the exports directly, as going through makeCoreCall would enter this call_once
  // from inside itself.
  std::call_once(once, [] { result = compute(); });
  switch (result) {
    case InitializationResult::ok:
      return;
    case InitializationResult::contractVersionMismatch:
      fatal(kMsgVersionMismatch);
    case InitializationResult::apiChecksumMismatch:
      fatal(kMsgChecksumMismatch);
  }
}

}  // namespace pw::bindings
