// Lowering of handle arguments: a list of catalogues becomes one new reference
// per catalogue, in list order. The references are released here the way the
// core releases them, so a clone too many or too few shows as a leak or a
// double release under the address sanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "bindings/core_call.h"
#include "bindings/operations.h"

namespace pw::bindings {
namespace {

TEST(Lowering, ListOfCataloguesCarriesOneNewReferenceEachInOrder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pw-lower-XXXXXX").string();
  std::string dir = ::mkdtemp(pattern.data());
  {
    Cancellation cancel;
    std::vector<std::shared_ptr<Catalog>> catalogs;
    for (int i = 0; i < 3; ++i)
      catalogs.push_back(Catalog::open("c" + std::to_string(i), "/r" + std::to_string(i),
                                       dir + "/" + std::to_string(i), std::nullopt, cancel));

    ByteBuffer lowered = lowerArg<List<Catalog>>(catalogs);
    WireReader reader({lowered.data, static_cast<size_t>(lowered.len)});
    ASSERT_EQ(reader.readInt<int32_t>(), 3);
    for (int i = 0; i < 3; ++i) {
      void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(reader.readInt<uint64_t>()));
      EXPECT_EQ(handle, catalogs[i]->pointer()) << i;
      CallStatus status{};
      parrowind_ffi_fn_free_catalog(handle, &status);  // what the core does after the call
      EXPECT_EQ(status.code, 0);
    }
    EXPECT_TRUE(reader.atEnd());
    freeCoreBuffer(lowered);

    // The objects still own their references and can be used.
    EXPECT_EQ(catalogs[2]->stats().items, 0u);
    SearchSession session(catalogs, SearchOptions{});
    EXPECT_EQ(session.page(std::nullopt, 10, cancel).total, 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pw::bindings
