// The records of the NAS search protocol and their JSON form. Every request
// is one compact JSON object whose keys are sent in ascending byte order;
// every reply is read as a hostile text: repeated keys are refused, unknown
// keys are skipped, and the three records are also accepted as arrays of
// their values by position.
//
// Requests (all keys always present):
//   search page     browse, descending, kind, offset, query, revision, share, since, sort
//   revision check  revision, share, validate=true
//   manifest        share, sync=true
//   block           block, revision=[r], share, sync=true
//   confirmation    revision=[r], share, sync=true, validate=true
//   thumbnail       share, thumbnail
// Replies:
//   search reply    {hits: [RemoteHit], total: u64, offline: bool, revision: [u64]}
//                   or [revision, hits, total, offline]
//   RemoteHit       {share, path, bytes, modified, nanos?, kind, excerpt?, score}
//                   or [share, path, bytes, modified, nanos, kind, excerpt, score]
//   manifest        {revision: u64, total: u64, hashes: [[32 × 0..255]]}
//                   or [revision, total, hashes]
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search/query.h"
#include "core/search/search.h"
#include "core/text/file_kind.h"

namespace pw::core::nas {

// Hits in one reply at most.
inline constexpr size_t kMaxReplyHits = 200;

using Sha256 = std::array<uint8_t, 32>;

struct RemoteHit {
  std::string share;
  std::string path;
  uint64_t bytes = 0;
  int64_t modified = 0;
  uint32_t nanos = 0;
  FileKind kind = FileKind::Document;
  std::optional<std::string> excerpt;
  float score = 0;
  friend bool operator==(const RemoteHit&, const RemoteHit&) = default;
};

struct RemotePage {
  std::vector<uint64_t> revision;
  std::vector<RemoteHit> hits;
  uint64_t total = 0;
  bool offline = false;
  friend bool operator==(const RemotePage&, const RemotePage&) = default;
};

struct Manifest {
  uint64_t revision = 0;
  uint64_t total = 0;
  std::vector<Sha256> hashes;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Whether a relative path obeys the protocol's path rule: not empty, no NUL,
// ":" or "\", and every "/"-separated component non-empty and not starting
// with ".".
bool valid_path(std::string_view path);

// A time as the protocol sends it: whole seconds since 1970 and the
// nanoseconds above them; before 1970, minus the whole seconds before 1970
// and no nanoseconds.
std::pair<int64_t, uint32_t> whole_seconds(FileTime time);

// Readers of the replies. A failure carries the JSON reader's text, with its
// position ("missing field `score` at line 1 column 80").
std::expected<RemotePage, std::string> parse_page(std::string_view body);
std::expected<Manifest, std::string> parse_manifest(std::string_view body);

// The request bodies, compact and with sorted keys.
std::string search_request(const Search& search, std::string_view share,
                           const std::optional<std::vector<uint64_t>>& revision);
std::string revision_check_request(const std::vector<uint64_t>& revision, std::string_view share);
std::string manifest_request(std::string_view share);
std::string block_request(uint64_t block, uint64_t revision, std::string_view share);
std::string confirmation_request(uint64_t revision, std::string_view share);
std::string thumbnail_request(std::string_view share, std::string_view path);

}  // namespace pw::core::nas
