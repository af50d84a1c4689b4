/*
 * Turns directory errors into text in two forms: to_string gives a readable sentence, and
 * debug_string gives the kind with its fields, for nesting in other messages and logs. Both choose
 * the text by kind and read just the fields that kind uses. The io_error pointer is dereferenced
 * unchecked, so an error of an I/O kind has to carry one; kinds such as LockBusy or
 * FileAlreadyExists need none.
 */
#include "tessivo/directory/directory_error.h"

#include <fmt/format.h>

#include "base/json_text.h"

namespace tessivo {
namespace {

using pw::json::debug_quote;

}  // namespace

// Both numbers are index format versions, not release numbers; the suggested release comes from
// the version stored with the index. An engine of format 7 meeting an index of format 6 written by
// 0.22 reports 7 and 6 and suggests 0.22.x.
std::string Incompatibility::to_string() const {
  if (kind == Kind::FormatMismatch) {
    return fmt::format(
        "Library version: {}, index version: {}. Change tessivo to a version compatible with "
        "index format {} (e.g. {}.{}.x) and rebuild your project.",
        engine_version.index_format_version, file_version.index_format_version,
        file_version.index_format_version, file_version.major, file_version.minor);
  }
  // Taken for a kind other than FormatMismatch. The advice names the index's compression, since
  // the library can be rebuilt while the existing files stay as they are.
  return fmt::format(
      "Library was compiled with {} compression, index was compressed with {}. Change the feature "
      "flag to {} and rebuild the library",
      debug_quote(engine_compression), debug_quote(file_compression),
      debug_quote(file_compression));
}

std::string OpenDirectoryError::to_string() const {
  switch (kind) {
    case Kind::DoesNotExist:
      return fmt::format("Directory does not exist: '{}'.", path);
    case Kind::NotADirectory:
      return fmt::format("Path exists but is not a directory: '{}'.", path);
    case Kind::FailedToCreateTempDir:
      return fmt::format("Failed to create a temporary directory: '{}'.", io_error->to_string());
    case Kind::IoError:
      return fmt::format("IoError '{}' while create directory in: '{}'.", io_error->debug_string(),
                         debug_quote(path));
  }
  // Reached only if kind holds none of the values above, as each case returns.
  return {};
}

std::string OpenDirectoryError::debug_string() const {
  switch (kind) {
    case Kind::DoesNotExist:
      return fmt::format("DoesNotExist({})", debug_quote(path));
    case Kind::NotADirectory:
      return fmt::format("NotADirectory({})", debug_quote(path));
    case Kind::FailedToCreateTempDir:
      return fmt::format("FailedToCreateTempDir({})", io_error->debug_string());
    case Kind::IoError:
      // Doubled braces are fmt's escape for literal ones: the text reads IoError { io_error: ...,
      // directory_path: ... }.
      return fmt::format("IoError {{ io_error: {}, directory_path: {} }}", io_error->debug_string(),
                         debug_quote(path));
  }
  return {};
}

std::string OpenReadError::to_string() const {
  switch (kind) {
    case Kind::FileDoesNotExist:
      return fmt::format("Files does not exist: {}", debug_quote(filepath));
    case Kind::IoError:
      return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.",
                         io_error->debug_string(), filepath);
    case Kind::IncompatibleIndex:
      // Passes on the advice from Incompatibility::to_string, so the message says which version or
      // compression the index needs.
      return fmt::format("Index version unsupported: {}", incompatibility.to_string());
  }
  return {};
}

std::string OpenReadError::debug_string() const {
  switch (kind) {
    case Kind::FileDoesNotExist:
      return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
    case Kind::IoError:
      return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug_string(),
                         debug_quote(filepath));
    case Kind::IncompatibleIndex:
      return fmt::format("IncompatibleIndex({})", incompatibility.debug_string());
  }
  return {};
}

std::string OpenWriteError::to_string() const {
  // Anything but FileAlreadyExists is treated as an I/O error, so a kind added to the enum would
  // fall into the io_error branch unless it gets its own case first.
  if (kind == Kind::FileAlreadyExists) return fmt::format("File already exists: '{}'", filepath);
  return fmt::format("IoError '{}' while opening file for write: '{}'.", io_error->debug_string(),
                     filepath);
}

std::string OpenWriteError::debug_string() const {
  if (kind == Kind::FileAlreadyExists)
    return fmt::format("FileAlreadyExists({})", debug_quote(filepath));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug_string(),
                     debug_quote(filepath));
}

std::string DeleteError::to_string() const {
  if (kind == Kind::FileDoesNotExist) return fmt::format("File does not exist: '{}'.", filepath);
  return fmt::format("The following IO error happened while deleting file '{}': '{}'.", filepath,
                     io_error->debug_string());
}

std::string DeleteError::debug_string() const {
  if (kind == Kind::FileDoesNotExist)
    return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug_string(),
                     debug_quote(filepath));
}

std::string LockError::to_string() const {
  if (kind == Kind::LockBusy)
    return "Could not acquire lock as it is already held, possibly by a different process.";
  return "Failed to acquire the lock due to an io:Error.";
}

std::string LockError::debug_string() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return fmt::format("IoError({})", io_error->debug_string());
}

}  // namespace tessivo
