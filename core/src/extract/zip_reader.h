// A ZIP archive read from bytes in memory through libzip, for archives that
// come from outside: the entry count is checked against the cap before the
// archive is opened and again after, names are decoded to UTF-8, and a
// member is never inflated past what the caller allows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/extract/extract.h"

struct zip;

namespace pw::core::extract {

class ZipArchive {
 public:
  // Opens `bytes`, which must outlive the archive. More than `kMaxEntries`
  // entries fail with "格式无效或超出提取上限"; what libzip cannot read fails
  // with its reason (kind other).
  static Extracted<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // The number of entries, in central-directory order.
  uint64_t size() const { return entries_; }

  // The name of entry `index`: its stored bytes when they are UTF-8, else
  // their GB18030 reading when they are valid GB18030, else CP437.
  Extracted<std::string> name(uint64_t index) const;

  // The uncompressed size entry `index` declares, when it declares one.
  Extracted<std::optional<uint64_t>> declared_size(uint64_t index) const;

  // The index of the entry named exactly `name` (stored bytes), if any.
  std::optional<uint64_t> locate(std::string_view name) const;

  // Opens entry `index` (no password) and inflates at most `at_most` bytes of
  // it, stopping there.
  Extracted<std::string> read(uint64_t index, uint64_t at_most) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  ZipArchive(std::unique_ptr<zip, Closer> archive, uint64_t entries);

  std::unique_ptr<zip, Closer> archive_;
  uint64_t entries_ = 0;
};

// A stored entry name decoded to UTF-8 as `ZipArchive::name` does.
std::string entry_name(std::string_view raw);

}  // namespace pw::core::extract
