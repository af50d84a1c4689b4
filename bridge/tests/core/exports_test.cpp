// The exported call table, called in-process: decode failures and their
// messages, handle adoption and release on every outcome, declared errors,
// faults caught at the seam, and the buffer functions.
#include <gtest/gtest.h>

#include "bridge/ffi_abi.h"
#include "core_side/call_scaffold.h"
#include "core_side/operations.h"
#include "core_test_support.h"

namespace pw::bridge {
namespace {

using testing::arg_buffer;
using testing::arg_text;
using testing::arg_value;
using testing::error_message;
using testing::fault_message;
using testing::from_hex;
using testing::take;
using testing::TempDir;

// Drives the exported functions with raw handles, encoded buffers and a status, over the in-memory
// services that the base fixture installs for each test. A call consumes the handles and buffers
// it is given, whatever its outcome, so tests pass clones and keep the original until they free
// it. Code 0 means a result, code 1 an encoded IndexError and code 2 a fault whose buffer is plain
// text; the matching reader takes that buffer over. The later tests need no services: they cover
// the buffer functions and the checksums that identify each operation's shape.
class ExportsTest : public testing::ServicesTest {
 protected:
  void* new_cancel() {
    CallStatus status{};
    void* h = parrowind_ffi_fn_constructor_cancellation_new(&status);
    EXPECT_EQ(status.code, 0);
    return h;
  }
  // Adds a reference for a call to consume. The handle passed in stays valid and still needs its
  // own free.
  void* clone_cancel(void* h) {
    CallStatus status{};
    void* c = parrowind_ffi_fn_clone_cancellation(h, &status);
    EXPECT_EQ(status.code, 0);
    return c;
  }
  void* open_catalog(const std::string& id, const std::string& root, const std::string& dir) {
    CallStatus status{};
    // The constructor takes this handle over along with the argument buffers, so it is not freed
    // here; freeing it as well would release the reference twice.
    void* cancel = new_cancel();
    void* h = parrowind_ffi_fn_constructor_catalog_open(arg_text(id), arg_text(root), arg_text(dir),
                                                        arg_value(Opt<Text>{}), cancel, &status);
    EXPECT_EQ(status.code, 0);
    return h;
  }
  // Gives up the one reference the test still holds. Clones passed to calls are already released
  // by then.
  void free_catalog(void* h) {
    CallStatus status{};
    parrowind_ffi_fn_free_catalog(h, &status);
    EXPECT_EQ(status.code, 0);
  }
  void free_cancel(void* h) {
    CallStatus status{};
    parrowind_ffi_fn_free_cancellation(h, &status);
    EXPECT_EQ(status.code, 0);
  }
  void* clone_catalog(void* h) {
    CallStatus status{};
    void* c = parrowind_ffi_fn_clone_catalog(h, &status);
    EXPECT_EQ(status.code, 0);
    return c;
  }
};

TEST_F(ExportsTest, ScanRootWithOneExtraByteIsRefusedAndNothingIsRebuilt) {
  TempDir root, store;
  void* catalog = open_catalog("src1", root.path(), store.path());
  void* cancel = new_cancel();
  // An empty ScanRoot takes 24 bytes: two list counts of 4 and two numbers of 8. The byte added
  // below is the 25th, which no field reads, hence the count of 1 in the message.
  auto bytes = take(encode_value(ScanRoot{{}, {}, 0, 0}).release());
  bytes.push_back(0);

  CallStatus status{};
  parrowind_ffi_fn_method_catalog_rebuild(clone_catalog(catalog), arg_buffer(bytes),
                                          clone_cancel(cancel), &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(fault_message(status),
            "Failed to convert arg 'root': junk data left in buffer after lifting (count: 1)");
  // The counter belongs to the in-memory catalogue for this store folder. Zero shows that the
  // refusal came before the operation ran, not after it.
  EXPECT_EQ(catalogue_->state(store.path())->rebuilds.load(), 0u);
  free_catalog(catalog);
  free_cancel(cancel);
}

TEST_F(ExportsTest, DecodeFailuresNameTheArgument) {
  TempDir root, store;
  void* catalog = open_catalog("src1", root.path(), store.path());
  auto options = take(encode_value(SearchOptions{}).release());
  // sort sits after query (4), nas_directory (1), within (1) and excluded (4).
  auto with_sort = [&](int32_t v) {
    auto b = options;
    store_be(b.data() + 10, v);
    return b;
  };
  struct Case {
    const char* name;
    std::function<void(CallStatus*)> call;
    std::string expected;
  };
  // Each case has one bad argument and valid ones before it, so the name in the message shows
  // where decoding stopped. Handles are cloned or newly made per case because a call consumes them
  // even when it fails to decode.
  const Case cases[] = {
      {"sort 0 in options",
       [&](CallStatus* s) {
         void* h = parrowind_ffi_fn_constructor_searchsession_new(arg_value(List<U64>{}),
                                                                  arg_buffer(with_sort(0)), s);
         EXPECT_EQ(h, nullptr);
       },
       "Failed to convert arg 'options': Invalid SortField enum value: 0"},
      {"sort 9 in options",
       [&](CallStatus* s) {
         parrowind_ffi_fn_func_search_catalogs(arg_value(List<U64>{}), arg_buffer(with_sort(9)),
                                               new_cancel(), s);
       },
       "Failed to convert arg 'options': Invalid SortField enum value: 9"},
      {"bool 2 at the top level",
       [&](CallStatus* s) {
         // with_text travels as a plain byte, not in a buffer, and is still checked: 2 is neither
         // false nor true.
         parrowind_ffi_fn_method_catalog_refresh(clone_catalog(catalog), 2, arg_value(List<Text>{}),
                                                 arg_value(ScanRoot{{}, {}, 0, 0}), new_cancel(),
                                                 s);
       },
       "Failed to convert arg 'with_text': unexpected byte for Boolean"},
      {"option tag 2",
       [&](CallStatus* s) {
         // The tag byte of an optional is 0 for absent or 1 for present, so 2 is refused before
         // any value is read.
         uint8_t tag2[] = {2};
         parrowind_ffi_fn_func_document_preview(arg_text("txt"), arg_value(Bytes{}),
                                                arg_buffer(tag2), s);
       },
       "Failed to convert arg 'entry': unexpected tag byte for Option"},
      {"top-level text that is not UTF-8",
       [&](CallStatus* s) {
         // 0xc0 can't begin a UTF-8 sequence, so the fault lies at index 1 and spans one byte; the
         // 'b' after it is not part of it.
         uint8_t bad[] = {'a', 0xc0, 'b'};
         parrowind_ffi_fn_constructor_catalog_open(arg_buffer(bad), arg_text("/"),
                                                   arg_text("/nonexistent"), arg_value(Opt<Text>{}),
                                                   new_cancel(), s);
       },
       "Failed to convert arg 'id': invalid utf-8 sequence of 1 bytes from index 1"},
      {"files list one byte short",
       [&](CallStatus* s) {
         // The count says one text follows, whose length needs 4 bytes, but 3 are left: the "3 <
         // 4" of the message.
         uint8_t files[] = {0, 0, 0, 1, 0, 0, 0};
         parrowind_ffi_fn_method_catalog_refresh(clone_catalog(catalog), 1, arg_buffer(files),
                                                 arg_value(ScanRoot{}), new_cancel(), s);
       },
       "Failed to convert arg 'files': not enough bytes remaining in buffer (3 < 4)"},
      {"later argument still decoded in order",
       [&](CallStatus* s) {
         // The first 0 means absent and completes the optional limit, which leaves 4 bytes over.
         // The session handle is null, yet the message names limit, so arguments are decoded
         // before a null self is reported.
         uint8_t junk[] = {0, 0, 0, 0, 9};
         parrowind_ffi_fn_method_searchsession_page(nullptr, arg_value(Opt<U64>{}),
                                                    arg_buffer(junk), new_cancel(), s);
       },
       "Failed to convert arg 'limit': junk data left in buffer after lifting (count: 4)"},
  };
  for (const auto& c : cases) {
    CallStatus status{};
    c.call(&status);
    EXPECT_EQ(status.code, 2) << c.name;
    EXPECT_EQ(fault_message(status), c.expected) << c.name;
  }
  free_catalog(catalog);
}

TEST_F(ExportsTest, HandlesAreReleasedOnSuccessAndFailureAlike) {
  TempDir root, store;
  root.file("a.txt");
  void* catalog = open_catalog("src1", root.path(), store.path());
  void* cancel = new_cancel();
  // The baseline for the counts below. A clone raises the count to 2 and the call must bring it
  // back to 1; 2 afterwards would be a leak, and a release too many would destroy the object under
  // the test.
  ASSERT_EQ(Ref<Catalog>::strong_count(catalog), 1);

  // Cloned once, passed to a succeeding call: back at 1 afterwards.
  CallStatus ok{};
  parrowind_ffi_fn_method_catalog_rebuild(clone_catalog(catalog), arg_value(ScanRoot{}),
                                          clone_cancel(cancel), &ok);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(Ref<Catalog>::strong_count(catalog), 1);
  EXPECT_EQ(Ref<Cancellation>::strong_count(cancel), 1);

  // The same, failing in the operation (a root that is gone).
  CallStatus failed{};
  // Device 1 and inode 1 don't match the root's identity, whereas the zeros of the default
  // ScanRoot above are accepted. The operation itself refuses, so this is a declared error with
  // code 1, not a fault.
  parrowind_ffi_fn_method_catalog_rebuild(clone_catalog(catalog), arg_value(ScanRoot{{}, {}, 1, 1}),
                                          clone_cancel(cancel), &failed);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(error_message(failed), "目录身份已改变");
  EXPECT_EQ(Ref<Catalog>::strong_count(catalog), 1);
  EXPECT_EQ(Ref<Cancellation>::strong_count(cancel), 1);

  // Failing to decode an argument before the handle's turn: still released.
  uint8_t bad[] = {9};
  CallStatus undecoded{};
  parrowind_ffi_fn_method_catalog_rebuild(clone_catalog(catalog), arg_buffer(bad),
                                          clone_cancel(cancel), &undecoded);
  EXPECT_EQ(undecoded.code, 2);
  // Called for its effect: it takes over the error buffer, which would otherwise stay allocated.
  fault_message(undecoded);
  EXPECT_EQ(Ref<Catalog>::strong_count(catalog), 1);
  EXPECT_EQ(Ref<Cancellation>::strong_count(cancel), 1);

  // Catalogues inside a list buffer are adopted too, also when a later
  // argument is bad.
  uint8_t handles[12];
  store_be<int32_t>(handles, 1);
  // The encoded bytes now carry the clone's reference. They may be passed to one call only, since
  // a second would release the same reference again.
  store_be<uint64_t>(handles + 4, reinterpret_cast<uintptr_t>(clone_catalog(catalog)));
  CallStatus listed{};
  // The list decodes first and adopts the handle, then the options fail on their single byte. The
  // count checked below shows that a decoded list gives its handles back on this path too.
  parrowind_ffi_fn_func_search_catalogs(arg_buffer(handles), arg_buffer(bad), clone_cancel(cancel),
                                        &listed);
  EXPECT_EQ(listed.code, 2);
  fault_message(listed);
  EXPECT_EQ(Ref<Catalog>::strong_count(catalog), 1);
  EXPECT_EQ(Ref<Cancellation>::strong_count(cancel), 1);

  free_catalog(catalog);
  free_cancel(cancel);
}

TEST_F(ExportsTest, StatsIsFiftyOneBytesAndNeverAnError) {
  TempDir root, store;
  root.file("a.txt");
  root.file("sub/b.jpg");
  void* catalog = open_catalog("src1", root.path(), store.path());
  void* cancel = new_cancel();
  CallStatus rebuilt{};
  parrowind_ffi_fn_method_catalog_rebuild(clone_catalog(catalog), arg_value(ScanRoot{}),
                                          clone_cancel(cancel), &rebuilt);
  ASSERT_EQ(rebuilt.code, 0);

  CallStatus status{};
  // stats takes no cancellation handle, but it consumes the catalogue clone like any other method.
  auto bytes = take(parrowind_ffi_fn_method_catalog_stats(clone_catalog(catalog), &status));
  EXPECT_EQ(status.code, 0);
  // Checked before decoding, so that a change in the encoded layout shows up as a size and not as
  // odd field values.
  ASSERT_EQ(bytes.size(), 51u);
  auto stats = decode_value<ScanStats>(bytes).value();
  EXPECT_EQ(stats.items, 3u);  // a.txt, sub, sub/b.jpg
  EXPECT_FALSE(stats.building);
  free_catalog(catalog);
  free_cancel(cancel);
}

// Services whose every operation faults, to show what the seam makes of it.
class FaultingExtract final : public services::ExtractService {
 public:
  explicit FaultingExtract(int how) : how_(how) {}
  services::Result<std::vector<std::string>> document_preview(std::string_view,
                                                              std::span<const uint8_t>,
                                                              std::optional<uint32_t>) override {
    // Values 0 to 2 leave through a fault or an exception; any other value falls through to the
    // declared failure at the end.
    if (how_ == 0) internal_fault("index {} past the end of the page", 9);
    // An int isn't derived from std::exception, so there is no what() to pass on and the seam must
    // supply a text of its own.
    if (how_ == 1) throw 42;
    if (how_ == 2) throw std::bad_alloc();
    return std::unexpected(services::failure("格式无效或超出提取上限"));
  }

 private:
  int how_;
};

TEST_F(ExportsTest, FaultsBecomeCodeTwoAndErrorsCodeOne) {
  struct Case {
    int how;
    int8_t code;
    std::string message;
  };
  // The bad_alloc text is the exception's what(), whose wording belongs to the standard library;
  // libstdc++ and libc++ both give the class name.
  const Case cases[] = {
      {0, 2, "index 9 past the end of the page"},
      {1, 2, "internal fault of no known kind"},
      {2, 2, "std::bad_alloc"},
      {3, 1, "格式无效或超出提取上限"},
  };
  for (const auto& c : cases) {
    // services_ points to const, so it is copied and one member replaced; the catalogue and NAS
    // stay shared. The copy has to be installed before the call, and TearDown puts the earlier
    // services back.
    auto s = std::make_shared<services::Services>(*services_);
    s->extract = std::make_shared<FaultingExtract>(c.how);
    services::install_services(s);
    CallStatus status{};
    ByteBuffer out = parrowind_ffi_fn_func_document_preview(arg_text("txt"), arg_value(Bytes{'a'}),
                                                            arg_value(Opt<U32>{}), &status);
    // The result is empty for faults and declared errors alike, so a caller has nothing to release
    // besides the error buffer.
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(out.data, nullptr);
    ASSERT_EQ(status.code, c.code) << c.how;
    // The code selects the reader: code 1 holds a tag and a length before the text, code 2 the
    // bare text. Each reader empties the status, so a message can be read once.
    EXPECT_EQ(c.code == 1 ? error_message(status) : fault_message(status), c.message) << c.how;
  }
}

TEST_F(ExportsTest, DeclaredErrorIsEncodedAsIndexError) {
  CallStatus status{};
  parrowind_ffi_fn_func_document_preview(arg_text("bin"), arg_value(Bytes{1, 2}),
                                         arg_value(Opt<U32>{}), &status);
  ASSERT_EQ(status.code, 1);
  // struct.pack('>i', 1) + struct.pack('>i', 33) + "格式无效或超出提取上限".encode()
  EXPECT_EQ(testing::to_hex(take(status.errorBuf)),
            "0000000100000021e6a0bce5bc8fe697a0e69588e68896e8b685e587bae68f90e58f96e4b88ae99990");
}

TEST_F(ExportsTest, EmptyTextIsAnEmptyBufferWithoutData) {
  CallStatus status{};
  // Length 0 with null data is a valid empty text. A decode failure would give code 2, so the code
  // 1 checked below tells the two apart.
  parrowind_ffi_fn_func_document_preview(ByteBuffer{0, 0, nullptr}, arg_value(Bytes{}),
                                         arg_value(Opt<U32>{}), &status);
  // The empty extension decoded and reached the extraction layer.
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(error_message(status), "格式无效或超出提取上限");
  CallStatus ok{};
  // Empty contents under a known extension succeed with an empty list, so the refusal above is due
  // to the extension and not to the missing bytes.
  auto lines = take(parrowind_ffi_fn_func_document_preview(arg_text("txt"), arg_value(Bytes{}),
                                                           arg_value(Opt<U32>{}), &ok));
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(decode_value<List<Text>>(lines).value(), List<Text>{});
}

TEST_F(ExportsTest, NullHandlesAreInternalFaults) {
  CallStatus freed{};
  // A null handle is reported through the status instead of being dereferenced. Free and method
  // calls check it at different points, hence the two different texts.
  parrowind_ffi_fn_free_catalog(nullptr, &freed);
  EXPECT_EQ(freed.code, 2);
  EXPECT_EQ(fault_message(freed), "assertion failed: handle != nullptr");

  CallStatus method{};
  ByteBuffer out = parrowind_ffi_fn_method_catalog_stats(nullptr, &method);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(method.code, 2);
  EXPECT_EQ(fault_message(method), "assertion failed: self");
}

TEST_F(ExportsTest, CancelIsIdempotentAndSeenByOperations) {
  TempDir root, store;
  void* catalog = open_catalog("src1", root.path(), store.path());
  void* cancel = new_cancel();
  // Each round cancels through a new clone. The flag lives in the shared object, so it outlasts
  // the clones, and the second round must succeed without changing anything.
  for (int i = 0; i < 2; ++i) {
    CallStatus s{};
    parrowind_ffi_fn_method_cancellation_cancel(clone_cancel(cancel), &s);
    EXPECT_EQ(s.code, 0);
  }
  CallStatus status{};
  // This clone was made after the cancelling ones were released and still sees the flag.
  // Cancellation reaches the caller as a declared error, not as a fault.
  parrowind_ffi_fn_method_catalog_disable_text(clone_catalog(catalog), clone_cancel(cancel),
                                               &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(error_message(status), "任务已取消");
  free_catalog(catalog);
  free_cancel(cancel);
}

TEST(BufferExports, AllocFromBytesReserveFree) {
  CallStatus s{};
  ByteBuffer empty = ffi_parrowind_ffi_buffer_alloc(0, &s);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.len, 0u);
  // Reserving nothing must hand back the same buffer, even one that has no capacity.
  ByteBuffer same = ffi_parrowind_ffi_buffer_reserve(empty, 0, &s);
  EXPECT_EQ(same.capacity, empty.capacity);
  EXPECT_EQ(same.data, empty.data);

  ByteBuffer zeros = ffi_parrowind_ffi_buffer_alloc(16, &s);
  ASSERT_EQ(s.code, 0);
  EXPECT_EQ(zeros.len, 16u);
  EXPECT_EQ(std::count(zeros.data, zeros.data + 16, 0), 16);
  // Marks one byte, to show below that growing carries the contents along.
  zeros.data[3] = 7;
  // The amount is counted on top of the length: 16 + 100 gives the minimum of 116, while the
  // length stays 16. The call takes zeros over and may move its data, so from here on only grown
  // may be used.
  ByteBuffer grown = ffi_parrowind_ffi_buffer_reserve(zeros, 100, &s);
  ASSERT_EQ(s.code, 0);
  EXPECT_GE(grown.capacity, 116u);
  EXPECT_EQ(grown.len, 16u);
  EXPECT_EQ(grown.data[3], 7);
  ByteBuffer unchanged = ffi_parrowind_ffi_buffer_reserve(grown, 0, &s);
  EXPECT_EQ(unchanged.data, grown.data);
  // unchanged and grown describe the same memory, so one free covers both.
  ffi_parrowind_ffi_buffer_free(unchanged, &s);
  EXPECT_EQ(s.code, 0);

  uint8_t hello[] = {'h', 'i'};
  ByteBuffer copy = ffi_parrowind_ffi_buffer_from_bytes(ForeignByteView{2, hello}, &s);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.data), copy.len), "hi");
  // The bytes are copied, so the caller may reuse or release its own memory once the call returns.
  EXPECT_NE(copy.data, hello);
  ffi_parrowind_ffi_buffer_free(copy, &s);
  // Null data is accepted when the length is 0; the next test shows it refused with a length of 3.
  ByteBuffer none = ffi_parrowind_ffi_buffer_from_bytes(ForeignByteView{0, nullptr}, &s);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(none.len, 0u);
}

TEST(BufferExports, BadInputIsCodeTwoWithAnEmptyResult) {
  struct Case {
    const char* name;
    std::function<ByteBuffer(CallStatus*)> call;
    // Matched as a prefix, so that a message may go on with details such as the values involved.
    std::string message_prefix;
  };
  // A local that was not allocated by the core. The buffers pointing at it must be refused before
  // anything tries to grow or release them.
  uint8_t byte = 1;
  // The sizes break one rule each: a negative length, null data with a length or a capacity, a
  // capacity of 1 below a length of 2, and UINT64_MAX, which exceeds the largest signed 64-bit
  // value.
  const Case cases[] = {
      {"negative view length",
       [&](CallStatus* s) {
         return ffi_parrowind_ffi_buffer_from_bytes(ForeignByteView{-1, &byte}, s);
       },
       "bytes length negative or overflowed"},
      {"null view data",
       [](CallStatus* s) {
         return ffi_parrowind_ffi_buffer_from_bytes(ForeignByteView{3, nullptr}, s);
       },
       "null data with a non-zero length"},
      {"size beyond i64",
       [](CallStatus* s) { return ffi_parrowind_ffi_buffer_alloc(UINT64_MAX, s); }, "buffer size"},
      {"reserve on capacity below len",
       [&](CallStatus* s) {
         return ffi_parrowind_ffi_buffer_reserve(ByteBuffer{1, 2, &byte}, 1, s);
       },
       "invalid buffer"},
      {"reserve on null data with a length",
       [](CallStatus* s) {
         return ffi_parrowind_ffi_buffer_reserve(ByteBuffer{0, 1, nullptr}, 1, s);
       },
       "invalid buffer"},
      {"free with null data and capacity",
       [](CallStatus* s) {
         // free returns nothing, so the case supplies an empty buffer to fit the shared signature;
         // for this case the status is what counts.
         ffi_parrowind_ffi_buffer_free(ByteBuffer{5, 0, nullptr}, s);
         return ByteBuffer{};
       },
       "invalid buffer"},
  };
  for (const auto& c : cases) {
    CallStatus s{};
    ByteBuffer out = c.call(&s);
    EXPECT_EQ(out.data, nullptr) << c.name;
    EXPECT_EQ(out.len, 0u) << c.name;
    ASSERT_EQ(s.code, 2) << c.name;
    EXPECT_TRUE(testing::fault_message(s).starts_with(c.message_prefix)) << c.name;
  }
}

TEST(Identification, VersionAndDistinctChecksums) {
  EXPECT_EQ(ffi_parrowind_ffi_contract_version(), 30u);
  uint16_t (*sums[])() = {
      parrowind_ffi_checksum_func_check_nas,
      parrowind_ffi_checksum_func_document_preview,
      parrowind_ffi_checksum_func_nas_thumbnail,
      parrowind_ffi_checksum_func_search_catalogs,
      parrowind_ffi_checksum_method_cancellation_cancel,
      parrowind_ffi_checksum_method_catalog_disable_text,
      parrowind_ffi_checksum_method_catalog_process_batch,
      parrowind_ffi_checksum_method_catalog_rebuild,
      parrowind_ffi_checksum_method_catalog_refresh,
      parrowind_ffi_checksum_method_catalog_stats,
      parrowind_ffi_checksum_method_catalog_text_issues,
      parrowind_ffi_checksum_method_searchsession_columns,
      parrowind_ffi_checksum_method_searchsession_include_nas,
      parrowind_ffi_checksum_method_searchsession_page,
      parrowind_ffi_checksum_constructor_cancellation_new,
      parrowind_ffi_checksum_constructor_catalog_open,
      parrowind_ffi_checksum_constructor_searchsession_new,
      parrowind_ffi_checksum_constructor_searchsession_after,
  };
  // Equal checksums collapse in the set, so a clash makes it smaller than the list. With 16 bits
  // two operations can clash by chance, and an export is compared only if it is listed above.
  std::set<uint16_t> distinct;
  for (auto f : sums) distinct.insert(f());
  EXPECT_EQ(distinct.size(), std::size(sums));
}

// The checksum follows the shape: a record that changes a field changes the
// checksum of every operation that carries it, and only those.
struct ScanRootRenamed {
  List<Text> exclude;
  List<Text> delegated;
  U64 device;
  U64 inode_number;
  // Keeps the record name, so that the checksum can't differ merely because this type is called
  // something else.
  static constexpr std::string_view kRecordName = "ScanRoot";
  // Folds the record name, then each field's name and type in order, so renaming, retyping or
  // reordering a field alters the result. The strings here count, not the member names: renaming a
  // member alone would change nothing.
  static constexpr uint64_t fold_shape(uint64_t h) {
    h = ffi_decl::fold(h, "record ScanRoot");
    h = ffi_decl::fold_type<List<Text>>(ffi_decl::fold(h, "exclude"));
    h = ffi_decl::fold_type<List<Text>>(ffi_decl::fold(h, "delegated"));
    h = ffi_decl::fold_type<U64>(ffi_decl::fold(h, "device"));
    return ffi_decl::fold_type<U64>(ffi_decl::fold(h, "inode_number"));
  }
};
// Keeps the operation name, self, result and error flag of a rebuild and swaps the record type.
// Any other difference from the real declaration would let the test pass for the wrong reason.
struct RebuildWithRenamedField {
  static constexpr std::string_view kName = "method_catalog_rebuild";
  using Self = ops::CatalogRef;
  using Result = Unit;
  static constexpr bool kFails = true;
  using Args = ArgList<Arg<"root", ScanRootRenamed>, Arg<"cancel", ops::CancellationRef>>;
};
// Uses the real ScanRoot and differs in kFails, to show that whether an operation can fail is part
// of its shape.
struct RebuildWithoutError {
  static constexpr std::string_view kName = "method_catalog_rebuild";
  using Self = ops::CatalogRef;
  using Result = Unit;
  static constexpr bool kFails = false;
  using Args = ArgList<Arg<"root", ScanRoot>, Arg<"cancel", ops::CancellationRef>>;
};

TEST(Identification, ChecksumFollowsTheShape) {
  uint16_t declared = ffi_decl::checksum<ops::MethodCatalogRebuild>();
  // Ties the exported function to the declaration, so the inequalities below, which use the
  // template directly, also speak for what a caller sees.
  EXPECT_EQ(parrowind_ffi_checksum_method_catalog_rebuild(), declared);
  EXPECT_NE(ffi_decl::checksum<RebuildWithRenamedField>(), declared);
  EXPECT_NE(ffi_decl::checksum<RebuildWithoutError>(), declared);
}

}  // namespace
}  // namespace pw::bridge
