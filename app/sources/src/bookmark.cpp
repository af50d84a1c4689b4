/*
 * Packs a folder's path, inode, device and optional volume id into one byte string, and unpacks it
 * while refusing input that breaks the layout. Both directions must agree field by field, and
 * decode accepts one version only.
 */
#include "sources/bookmark.h"

#include "base/byte_io.h"

namespace pw::sources {

namespace {

constexpr uint8_t kVersion = 1;

platform::Error damaged() {
  return platform::foundationError(platform::FileError::fileReadCorruptFile);
}

}  // namespace

// A fixed 28-byte header comes first, then the volume if set, then the path: "/home/a" without a
// volume takes 35 bytes.
std::vector<uint8_t> Bookmark::encode() const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.bytes(std::string_view("PWBM"));
  w.u8(kVersion);
  w.u8(0);
  w.le<uint16_t>(static_cast<uint16_t>(volume ? volume->size() : 0));
  w.le<uint64_t>(inode);
  w.le<uint64_t>(device);
  w.le<uint32_t>(static_cast<uint32_t>(path.size()));
  if (volume) w.bytes(std::string_view(*volume));
  w.bytes(std::string_view(path));
  return out;
}

platform::Result<Bookmark> Bookmark::decode(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  auto magic = r.bytes(4);
  if (!magic || std::string_view(reinterpret_cast<const char*>(magic->data()), 4) != "PWBM") {
    return std::unexpected(damaged());
  }
  auto version = r.u8();
  auto reserved = r.u8();
  auto uuidLength = r.le<uint16_t>();
  auto inode = r.le<uint64_t>();
  auto device = r.le<uint64_t>();
  auto pathLength = r.le<uint32_t>();
  if (!pathLength || version != kVersion || reserved != 0) return std::unexpected(damaged());
  // The two lengths must use up the rest exactly, so trailing bytes are refused and the reads
  // below can't run short. A path of at least one byte also makes path[0] valid.
  if (r.remaining() != size_t{*uuidLength} + *pathLength || *pathLength == 0) {
    return std::unexpected(damaged());
  }
  Bookmark b;
  b.inode = *inode;
  b.device = *device;
  if (*uuidLength > 0) {
    auto uuid = r.bytes(*uuidLength);
    b.volume = std::string(reinterpret_cast<const char*>(uuid->data()), uuid->size());
  }
  auto path = r.bytes(*pathLength);
  b.path = std::string(reinterpret_cast<const char*>(path->data()), path->size());
  if (b.path[0] != '/') return std::unexpected(damaged());
  return b;
}

}  // namespace pw::sources
