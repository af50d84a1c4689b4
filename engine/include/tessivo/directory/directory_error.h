// The errors of the directory layer: opening a directory, opening a file for
// reading or writing, deleting a file, taking a lock, and a file this engine
// cannot read. Each prints a fixed display text and a debug form that the
// engine error embeds; the I/O error inside is shared so copies are cheap.
#pragma once

#include <string>

#include "tessivo/common/io_error.h"
#include "tessivo/common/version.h"

namespace tessivo {

// Why a file cannot be read by this engine.
struct Incompatibility {
  enum class Kind : uint8_t { FormatMismatch, CompressorMismatch };
  Kind kind = Kind::FormatMismatch;
  Version engine_version;  // FormatMismatch
  Version file_version;
  std::string engine_compression;  // CompressorMismatch
  std::string file_compression;

  static Incompatibility format_mismatch(Version engine, Version file) {
    return {Kind::FormatMismatch, engine, file, {}, {}};
  }
  // Two sentences joined by ". "; the debug form is the same text.
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }
};

struct OpenDirectoryError {
  enum class Kind : uint8_t { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  Kind kind = Kind::DoesNotExist;
  std::string path;  // all but FailedToCreateTempDir
  SharedIoError io_error;

  static OpenDirectoryError does_not_exist(std::string path) {
    return {Kind::DoesNotExist, std::move(path), nullptr};
  }
  static OpenDirectoryError not_a_directory(std::string path) {
    return {Kind::NotADirectory, std::move(path), nullptr};
  }
  static OpenDirectoryError failed_to_create_temp_dir(IoError e) {
    return {Kind::FailedToCreateTempDir, {}, share(std::move(e))};
  }
  static OpenDirectoryError wrap_io_error(IoError e, std::string directory_path) {
    return {Kind::IoError, std::move(directory_path), share(std::move(e))};
  }
  std::string to_string() const;
  std::string debug_string() const;
};

struct OpenReadError {
  enum class Kind : uint8_t { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind = Kind::FileDoesNotExist;
  std::string filepath;
  SharedIoError io_error;
  Incompatibility incompatibility;

  static OpenReadError file_does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr, {}};
  }
  static OpenReadError wrap_io_error(IoError e, std::string filepath) {
    return {Kind::IoError, std::move(filepath), share(std::move(e)), {}};
  }
  static OpenReadError incompatible_index(Incompatibility i) {
    return {Kind::IncompatibleIndex, {}, nullptr, std::move(i)};
  }
  std::string to_string() const;
  std::string debug_string() const;
};

struct OpenWriteError {
  enum class Kind : uint8_t { FileAlreadyExists, IoError };
  Kind kind = Kind::FileAlreadyExists;
  std::string filepath;
  SharedIoError io_error;

  static OpenWriteError file_already_exists(std::string path) {
    return {Kind::FileAlreadyExists, std::move(path), nullptr};
  }
  static OpenWriteError wrap_io_error(IoError e, std::string filepath) {
    return {Kind::IoError, std::move(filepath), share(std::move(e))};
  }
  std::string to_string() const;
  std::string debug_string() const;
};

struct DeleteError {
  enum class Kind : uint8_t { FileDoesNotExist, IoError };
  Kind kind = Kind::FileDoesNotExist;
  std::string filepath;
  SharedIoError io_error;

  static DeleteError file_does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr};
  }
  static DeleteError wrap_io_error(IoError e, std::string filepath) {
    return {Kind::IoError, std::move(filepath), share(std::move(e))};
  }
  std::string to_string() const;
  std::string debug_string() const;
};

struct LockError {
  enum class Kind : uint8_t { LockBusy, IoError };
  Kind kind = Kind::LockBusy;
  SharedIoError io_error;

  static LockError lock_busy() { return {Kind::LockBusy, nullptr}; }
  static LockError wrap_io_error(IoError e) { return {Kind::IoError, share(std::move(e))}; }
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace tessivo
