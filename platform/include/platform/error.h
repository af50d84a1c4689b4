// The one error value of the front end and the platform layers: a domain, a
// code within it and the description shown to the user. Fallible calls return
// std::expected<T, Error>.
//
// Domains:
//   "Foundation"  file errors with fixed numbers and fixed Chinese descriptions
//                 (the table in error.cpp); made with foundationError().
//   "Parrowind"   failures of the core, code 1, the core's message unchanged;
//                 made with coreError().
//   "POSIX"       other system failures: the errno and its fixed Chinese
//                 description from the same table (errnoDescription()).
//   "Task"        the cancellation of a task, code 1, "任务已取消".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pw::platform {

struct Error {
  std::string domain;
  int64_t code = 0;
  std::string description;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline constexpr const char* kFoundationDomain = "Foundation";
inline constexpr const char* kCoreDomain = "Parrowind";
inline constexpr const char* kPosixDomain = "POSIX";
inline constexpr const char* kTaskDomain = "Task";

// The Foundation file error codes the application raises and shows.
enum class FileError : int {
  fileNoSuchFile = 4,
  fileReadUnknown = 256,
  fileReadNoPermission = 257,
  fileReadCorruptFile = 259,
  fileReadNoSuchFile = 260,
  fileReadUnsupportedScheme = 262,
  fileReadTooLarge = 263,
  fileWriteNoPermission = 513,
  fileWriteInvalidFileName = 514,
  fileWriteFileExists = 516,
  fileWriteOutOfSpace = 640,
  fileWriteVolumeReadOnly = 642,
};

// The Foundation error of `code` with its fixed description.
Error foundationError(FileError code);
// The fixed description of `code`.
const char* foundationDescription(FileError code);
// The Foundation error whose number is `code`, when the table has one.
std::expected<FileError, Error> fileErrorOf(int64_t code);

// A failure of the core: domain "Parrowind", code 1, `message` as the window
// shows it (shownDescription()): unchanged unless it ends in "(os error N)".
Error coreError(std::string message);

// A system failure: domain "POSIX", the errno, errnoDescription(err).
Error posixError(int err);

// The fixed Chinese description of errno value `err`; "系统错误（N）。" for a
// value the table does not know.
std::string errnoDescription(int err);

// A failure's description as the window shows it. A text that ends in the
// system's form "(os error N)" (how the core and the store describe every
// system failure) becomes errnoDescription(N), and the whole original text
// is written to stderr, once per process for each distinct text (the last
// 256 distinct texts are remembered); any other text comes back unchanged.
// Safe to call from several threads at once.
std::string shownDescription(std::string_view description);

// The error of an operation that touched a file and failed with `err`: the
// Foundation error that names the cause where the table has one (ENOENT and
// ENOTDIR: 4; EACCES and EPERM: 257 when reading, 513 when writing; EEXIST:
// 516; ENOSPC and EDQUOT: 640; EROFS: 642; EFBIG: 263), else posixError(err).
enum class FileAccess { read, write };
Error fileError(int err, FileAccess access);

// The cancellation of a task: domain "Task", code 1, "任务已取消".
Error cancelledError();
bool isCancellation(const Error& error);

}  // namespace pw::platform
