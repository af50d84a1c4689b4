// The start-up gate and the library's export table: every export resolves by
// name from the built library, internals stay hidden, and the gate refuses a
// library whose identification differs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "bindings/core_gate.h"
#include "bindings/operations.h"
#include "bridge/ffi_abi.h"

namespace pw::bindings {
namespace {

TEST(CoreLibrary, EveryExportResolvesByName) {
  // RTLD_NOW resolves the library's symbols at load time, so an unresolved one fails here with the
  // dlerror text instead of at a later call.
  void* lib = dlopen(PW_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  std::vector<std::string> names(std::begin(kPwFfiHousekeepingExports),
                                 std::end(kPwFfiHousekeepingExports));
// Expands once per declared operation. The prefix is joined to the operation's kName, so the
// lookup uses the exact exported spelling.
#define PW_FFI_FN_NAME(Id, ...) names.push_back("parrowind_ffi_fn_" + std::string(ops::Id::kName));
  PW_FFI_OPERATIONS(PW_FFI_FN_NAME)
#undef PW_FFI_FN_NAME
  for (const auto& n : checksumExportNames()) names.push_back(n);
  // Pins the total at 47, so a list that came out short cannot pass the lookup loop below
  // unnoticed. Adding an export or an operation means changing these numbers as well.
  EXPECT_EQ(names.size(), 11u + 18u + 18u);
  for (const auto& n : names) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;

  // Internals of the core (names as `nm` prints them for pw_base, pw_core and
  // the core side) are not exported.
  for (const char* hidden :
       {"_ZN2pw13os_error_textB5cxx11Ei",
        "_ZN2pw14internal_faultENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
        "_ZN2pw4core11device_nameB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE",
        "_ZN2pw6bridge8services16current_servicesEv"})
    EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;

  auto identity = coreIdentityFrom(lib);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(checkCoreIdentity(*identity), InitializationResult::ok);
  EXPECT_EQ(identity->contractVersion(), 30u);
  dlclose(lib);
}

TEST(CoreLibrary, ChecksumsAreDistinctPerOperation) {
  auto sums = expectedChecksums();
  // The set collapses equal values. If two operations shared a 16-bit checksum, mistaking one for
  // the other would not show as a mismatch.
  std::set<uint16_t> distinct(sums.begin(), sums.end());
  EXPECT_EQ(distinct.size(), sums.size());
}

// One refused library: the file to load, the result the check must return, and the text the dying
// process must print.
struct Skewed {
  const char* path;
  InitializationResult result;
  const char* message;
};

class GateDeathTest : public ::testing::TestWithParam<Skewed> {};

TEST_P(GateDeathTest, RefusesALibraryBuiltFromAnotherDeclaration) {
  // The threadsafe style re-executes the test binary for the death check, so the child runs this
  // test body again from the start, including the dlopen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* lib = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto identity = coreIdentityFrom(lib);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(checkCoreIdentity(*identity), GetParam().result);
  // The block runs in the child process, so the replaced identity does not reach later tests. The
  // replacement must come before the initialisation that reads it. The message is matched as a
  // pattern against the child's stderr.
  EXPECT_DEATH(
      {
        useCoreIdentityForTesting(*identity);
        ensureCoreInitialized();
      },
      GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Skews, GateDeathTest,
    ::testing::Values(Skewed{PW_SKEWED_CHECKSUM_LIBRARY, InitializationResult::apiChecksumMismatch,
                             "An interface checksum of the core library does not match"},
                      Skewed{PW_SKEWED_VERSION_LIBRARY,
                             InitializationResult::contractVersionMismatch,
                             "interface contract version does not match"}),
    [](const ::testing::TestParamInfo<Skewed>& info) {
      // Suite names must be unique, so another row whose result is not apiChecksumMismatch needs
      // its own name here; it would otherwise become a second "Version".
      return info.param.result == InitializationResult::apiChecksumMismatch ? "Checksum"
                                                                            : "Version";
    });

}  // namespace
}  // namespace pw::bindings
