// A folder bookmark: enough to find a folder again and to be sure it is the
// same folder, never a way to mount anything.
//
// Bytes (integers little-endian):
//   offset  size  field
//   0       4     magic "PWBM"
//   4       1     version, 1
//   5       1     0 (reserved)
//   6       2     U: length of the volume UUID text, 0 when there is none
//   8       8     inode of the folder
//   16      8     st_dev of the folder's file system
//   24      4     P: length of the canonical path
//   28      U     volume UUID text
//   28+U    P     canonical path (bytes, no terminator)
// Nothing follows. The folder's volume is identified by the UUID when there is
// one, else by st_dev.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pw::sources {

struct Bookmark {
  std::string path;
  std::optional<std::string> volume;
  uint64_t inode = 0;
  uint64_t device = 0;

  friend bool operator==(const Bookmark&, const Bookmark&) = default;

  std::vector<uint8_t> encode() const;
  // 259 for bytes that are not a bookmark of this layout.
  static platform::Result<Bookmark> decode(std::span<const uint8_t> bytes);
};

}  // namespace pw::sources
