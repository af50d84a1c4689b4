/*
 * Pins the exact wording of version, directory and library errors, and checks how a future
 * delivers a result or an error. Low-level errors such as IoError are wrapped by directory errors,
 * which in turn convert into TessivoError, and each layer chooses whether to embed the display or
 * the debug form of what it wraps. The tables compare whole strings, so a change in wording,
 * quoting or escaping at an inner layer shows up in the outer texts too. The last test follows a
 * value, a lost sender and a ready-made error through FutureResult.
 */
#include "tessivo/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "tessivo/common/version.h"

namespace tessivo {
namespace {

TEST(Version, TextAndJsonForms) {
  EXPECT_EQ(version_string(), "tessivo v0.26.2, index_format v7");
  EXPECT_EQ(version().to_json(), R"({"major":0,"minor":26,"patch":2,"index_format_version":7})");
  // Keys may come in any order and an unknown key such as extra is skipped, so the result still
  // equals the current version.
  auto v = Version::from_json_text(
      R"({"patch":2,"extra":"x","major":0,"index_format_version":7,"minor":26})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, version());
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from one and mark where the problem is noticed: a missing field at the closing
  // brace (32), a duplicate at the end of the second key (18), and a bad value at its last
  // character (12 and 19). 4294967296 is one more than a u32 can hold.
  const Case cases[] = {
      {R"({"major":0,"minor":26,"patch":2})",
       "missing field `index_format_version` at line 1 column 32"},
      {R"({"major":0,"major":0})", "duplicate field `major` at line 1 column 18"},
      {R"({"major":"0","minor":26,"patch":2,"index_format_version":7})",
       "invalid type: string \"0\", expected u32 at line 1 column 12"},
      {"7", "invalid type: integer `7`, expected struct Version at line 1 column 1"},
      {R"({"major":4294967296,"minor":26,"patch":2,"index_format_version":7})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
  };
  for (const Case& c : cases) {
    auto r = Version::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(DirectoryErrors, DisplayTexts) {
  // One OS error feeds several cases, which shows the two forms apart: the temporary directory
  // error embeds the display text ending in (os error 2), while the wrap_io_error texts that
  // mention the cause embed the debug form Os { code: 2, ... }.
  IoError enoent = IoError::from_errno(ENOENT);
  struct Case {
    std::string got;
    std::string expected;
  };
  // Quoting differs from text to text: some put the path bare between single quotes, others use
  // its debug form with double quotes, as in '"/d"'. The lock's IO text leaves out the cause. In
  // the format mismatch, 7 is the library's format and 3 the index's, and the hint 0.14.x comes
  // from the major and minor numbers of the second version. The debug form escapes a quote inside
  // a path.
  const Case cases[] = {
      {OpenDirectoryError::does_not_exist("/x").to_string(), "Directory does not exist: '/x'."},
      {OpenDirectoryError::not_a_directory("/f").to_string(),
       "Path exists but is not a directory: '/f'."},
      {OpenDirectoryError::failed_to_create_temp_dir(enoent).to_string(),
       "Failed to create a temporary directory: 'No such file or directory (os error 2)'."},
      {OpenDirectoryError::wrap_io_error(enoent, "/d").to_string(),
       "IoError 'Os { code: 2, kind: NotFound, message: \"No such file or directory\" }' while "
       "create directory in: '\"/d\"'."},
      {OpenReadError::file_does_not_exist("a.idx").to_string(), "Files does not exist: \"a.idx\""},
      {OpenReadError::wrap_io_error(IoError::custom(IoErrorKind::InvalidData, "bad"), "a.idx")
           .to_string(),
       "IoError: 'Custom { kind: InvalidData, error: \"bad\" }' happened while opening the "
       "following file for Read: a.idx."},
      {OpenWriteError::file_already_exists("a").to_string(), "File already exists: 'a'"},
      {DeleteError::file_does_not_exist("a").to_string(), "File does not exist: 'a'."},
      {DeleteError::wrap_io_error(enoent, "a").to_string(),
       "The following IO error happened while deleting file 'a': 'Os { code: 2, kind: NotFound, "
       "message: \"No such file or directory\" }'."},
      {LockError::lock_busy().to_string(),
       "Could not acquire lock as it is already held, possibly by a different process."},
      {LockError::wrap_io_error(enoent).to_string(),
       "Failed to acquire the lock due to an io:Error."},
      {Incompatibility::format_mismatch(version(), Version{0, 14, 0, 3}).to_string(),
       "Library version: 7, index version: 3. Change tessivo to a version compatible with index "
       "format 3 (e.g. 0.14.x) and rebuild your project."},
      {OpenReadError::file_does_not_exist("a\"b").debug_string(), "FileDoesNotExist(\"a\\\"b\")"},
      {LockError::lock_busy().debug_string(), "LockBusy"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(TessivoError, DisplayTexts) {
  struct Case {
    TessivoError error;
    std::string expected;
  };
  // Several rows give a lower-level error where a TessivoError is expected, so they test the
  // implicit conversions as well as the text. Open errors are embedded in debug form, while data
  // corruption and IO errors use their display text. An incompatibility passes through without any
  // prefix. The optional lock message prints as Some("...") or None, and for an exceeded bucket
  // limit the two numbers are the limit and the current count, in that order.
  const Case cases[] = {
      {TessivoError::index_already_exists(), "Index already exists"},
      {TessivoError::system_error("abc"), "System error.'abc'"},
      {TessivoError::lock_failure(LockError::lock_busy(), "Failed to acquire index lock."),
       "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock.\")"},
      {TessivoError::lock_failure(LockError::lock_busy(), std::nullopt),
       "Failed to acquire Lockfile: LockBusy. None"},
      {DataCorruption::comment_only("abc"), "Data corrupted: 'Data corruption: abc.'"},
      {DataCorruption::in_file("meta.json", "bad"),
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): bad.'"},
      {OpenReadError::file_does_not_exist("x"),
       "Failed to open file for read: 'FileDoesNotExist(\"x\")'"},
      {OpenWriteError::file_already_exists("x"),
       "Failed to open file for write: 'FileAlreadyExists(\"x\")'"},
      {OpenDirectoryError::does_not_exist("/x"),
       "Failed to open the directory: 'DoesNotExist(\"/x\")'"},
      {IoError::custom(IoErrorKind::Other, "boom"), "An IO error occurred: 'boom'"},
      {TessivoError::poisoned(), "A thread holding the locked panicked and poisoned the lock"},
      {TessivoError::field_not_found("title"), "The field does not exist: 'title'"},
      {TessivoError::invalid_argument("x"), "An invalid argument was passed: 'x'"},
      {TessivoError::error_in_thread("x"), "An error occurred in a thread: 'x'"},
      {TessivoError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'"},
      {TessivoError::schema_error("x"), "Schema error: 'x'"},
      {TessivoError::internal_error("x"), "Internal error: 'x'"},
      {Incompatibility::format_mismatch(version(), Version{0, 14, 0, 3}),
       "Library version: 7, index version: 3. Change tessivo to a version compatible with index "
       "format 3 (e.g. 0.14.x) and rebuild your project."},
      {DeserializeError::custom("c"), "Deserialize error: c"},
      {AggregationError{AggregationError::Kind::InvalidRequest, "q", 0, 0},
       "InvalidRequest: \"q\""},
      {AggregationError{AggregationError::Kind::BucketLimitExceeded, "", 10, 11},
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.expected);
}

TEST(TessivoError, DebugFormsSourcesAndSharing) {
  TessivoError lock = TessivoError::lock_failure(LockError::lock_busy(), "m");
  EXPECT_EQ(lock.debug_string(), "LockFailure(LockBusy, Some(\"m\"))");
  EXPECT_EQ(TessivoError::index_already_exists().debug_string(), "IndexAlreadyExists");
  EXPECT_EQ(TessivoError::invalid_argument("a").debug_string(), "InvalidArgument(\"a\")");
  TessivoError read = OpenReadError::file_does_not_exist("x");
  // The source is the display text of the wrapped error, unlike the debug form used inside the
  // outer message. An error built from plain text has none.
  EXPECT_EQ(read.source(), OpenReadError::file_does_not_exist("x").to_string());
  EXPECT_FALSE(TessivoError::invalid_argument("a").source().has_value());
  TessivoError io = IoError::custom(IoErrorKind::Other, "boom");
  TessivoError copy = io;
  EXPECT_EQ(copy.to_string(), io.to_string());
  EXPECT_EQ(copy.io_error().get(), io.io_error().get());  // one shared error
  DeserializeError mismatch;
  mismatch.kind = DeserializeError::Kind::TypeMismatch;
  mismatch.expected = ValueType::U64;
  mismatch.actual = ValueType::String;
  // For this kind the text comes from the expected and actual types, so both must be set along
  // with kind.
  EXPECT_EQ(mismatch.to_string(), "Type Mismatch: Expected U64 but found String");
  EXPECT_EQ(mismatch.debug_string(), "TypeMismatch { expected: U64, actual: String }");
}

TEST(FutureResult, ReportsResultsErrorsAndDroppedProducers) {
  // The string given to create is kept for the case where the sender goes away without setting a
  // value.
  auto [ok, ok_sender] = FutureResult<int>::create("lost");
  // The thread owns the sender, and the lambda must be mutable for set_value to act on the
  // captured object. The value may arrive before or after wait begins; both orders must give 42.
  std::thread t([s = std::move(ok_sender)]() mutable { s.set_value(42); });
  EXPECT_EQ(std::move(ok).wait().value(), 42);
  // A std::thread that is still joinable when destroyed ends the process, so the join is needed
  // even though the value has already arrived.
  t.join();
  auto [dropped, dropped_sender] = FutureResult<int>::create("The task was dropped.");
  { auto gone = std::move(dropped_sender); }
  // The sender died at the end of the block above without a value. wait must then return instead
  // of blocking, with the message from create wrapped as a system error.
  auto r = std::move(dropped).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "System error.'The task was dropped.'");
  // This future has no sender; its error is there from the start, so wait has nothing to wait for.
  auto failed = FutureResult<int>::failed(TessivoError::poisoned());
  EXPECT_EQ(std::move(failed).wait().error().kind(), TessivoError::Kind::Poisoned);
}

}  // namespace
}  // namespace tessivo
