// The start-up gate: proves once per process that the core library was built
// from the same interface declaration as these bindings (contract version,
// then the seventeen operation checksums in their declared order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/interface_decl.h"

namespace pw::bindings {

// The identification exports of one core library.
struct CoreIdentity {
  uint32_t (*contractVersion)() = nullptr;
  std::array<uint16_t (*)(), ffi_decl::kOperationCount> checksums{};
};

enum class InitializationResult { ok, contractVersionMismatch, apiChecksumMismatch };

// "parrowind_ffi_checksum_<suffix>" of every operation, in the gate's order.
std::array<std::string, ffi_decl::kOperationCount> checksumExportNames();
// The checksums these bindings were built with, in the same order.
std::array<uint16_t, ffi_decl::kOperationCount> expectedChecksums();

// Resolves the identification exports by name from a dlopen handle (or
// RTLD_DEFAULT); nothing when one is missing.
std::optional<CoreIdentity> coreIdentityFrom(void* dlHandle);

// Compares a library's identity with these bindings; the first difference wins.
InitializationResult checkCoreIdentity(const CoreIdentity& core);

// Tests only: makes the gate judge `core` instead of the linked library.
// Must run before the first call into the core.
void useCoreIdentityForTesting(const CoreIdentity& core);

}  // namespace pw::bindings
