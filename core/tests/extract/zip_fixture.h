// ZIP archives for the extraction tests, written in memory by libzip's own
// writer (not by the code under test).
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pw::core::extract::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool folder = false;    // a folder entry (name ending in "/")
  bool stored = false;    // kept uncompressed instead of deflated
  bool raw_name = false;  // the name's bytes stored as they are, not flagged UTF-8
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  // libzip writes nothing for an archive without entries: the empty archive
  // is its end-of-central-directory record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) throw std::runtime_error("zip source");
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip open");
  zip_source_keep(target);
  for (const ZipEntry& entry : entries) {
    const zip_flags_t encoding = entry.raw_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
    zip_int64_t index;
    if (entry.folder) {
      index = zip_dir_add(archive, entry.name.c_str(), encoding);
    } else {
      zip_source_t* data =
          zip_source_buffer(archive, entry.data.data(), entry.data.size(), /*freep=*/0);
      index = zip_file_add(archive, entry.name.c_str(), data, encoding);
      if (index < 0) zip_source_free(data);
      if (index >= 0 && entry.stored) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error(zip_strerror(archive));
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::string bytes(size_t(size), '\0');
  zip_source_read(target, bytes.data(), zip_uint64_t(size));
  zip_source_close(target);
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace pw::core::extract::testing
