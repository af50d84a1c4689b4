/*
 * Translates between the JSON messages exchanged with a share and the program's own types.
 * parse_page and parse_manifest parse the body into a tree, match its members against a field
 * table through record and read each value with a checked reader; the first error ends the parse
 * and is returned as text. The request functions build an object and write it through dump.
 * valid_path and whole_seconds hold the path and time rules that the offline and merged search
 * code use too.
 */
#include "core/nas/protocol.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json_text.h"

namespace pw::core::nas {
namespace {

using pw::json::Error;
using pw::json::FieldSpec;
using pw::json::Value;

template <typename T>
using Read = std::expected<T, Error>;

// A repeated key anywhere in a record object is refused, declared or not.
Read<void> no_repeats(const Value& value) {
  // Only objects have keys to repeat; other values are left for read_record to judge.
  if (value.kind != Value::Kind::Object) return {};
  std::set<std::string_view> seen;
  for (const auto& member : value.members)
    if (!seen.insert(member.key).second) return std::unexpected(pw::json::duplicate_field(member));
  return {};
}

// The returned pointers follow the order of the field table, and callers pick values by index.
// Inserting or moving a field therefore means changing the indices in the caller as well.
Read<std::vector<const Value*>> record(const Value& value, std::string_view name,
                                       std::span<const FieldSpec> fields,
                                       std::string_view by_position) {
  if (auto ok = no_repeats(value); !ok) return std::unexpected(ok.error());
  return pw::json::read_record(value, name, fields, by_position);
}

// Non-negative numbers can arrive as UInt, so both integer kinds are accepted, and a value above
// INT64_MAX is refused before the cast could make it negative.
Read<int64_t> read_i64(const Value& v) {
  if (v.kind == Value::Kind::Int) return v.int_value;
  if (v.kind == Value::Kind::UInt) {
    if (v.uint_value > static_cast<uint64_t>(INT64_MAX))
      return std::unexpected(pw::json::invalid_value(v, "i64"));
    return static_cast<int64_t>(v.uint_value);
  }
  return std::unexpected(pw::json::invalid_type(v, "i64"));
}

// Integers are accepted too, so a score written as 1 reads as 1.0.
Read<float> read_f32(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Float:
      return static_cast<float>(v.float_value);
    case Value::Kind::Int:
      return static_cast<float>(v.int_value);
    case Value::Kind::UInt:
      return static_cast<float>(v.uint_value);
    default:
      return std::unexpected(pw::json::invalid_type(v, "f32"));
  }
}

Read<FileKind> read_kind(const Value& v) {
  if (v.kind != Value::Kind::String)
    return std::unexpected(pw::json::invalid_type(v, "enum FileKind"));
  if (auto kind = file_kind_from_name(v.string)) return *kind;
  // The error lists the names of all kinds, so the list is built only when the lookup has failed.
  std::vector<std::string_view> names;
  for (FileKind k : kAllFileKinds) names.push_back(file_kind_name(k));
  return std::unexpected(pw::json::unknown_variant(v, names));
}

// Stops at the first item that fails and returns its error; the items read before it are dropped.
template <typename T, typename Each>
Read<std::vector<T>> read_array(const Value& v, Each&& each) {
  if (v.kind != Value::Kind::Array) return std::unexpected(pw::json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto one = each(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// The revision of a page is a list of numbers, unlike that of a manifest, which is a single
// number.
Read<std::vector<uint64_t>> read_revision(const Value& v) {
  return read_array<uint64_t>(v, [](const Value& item) { return pw::json::read_u64(item); });
}

Read<RemoteHit> read_hit(const Value& v) {
  // The false marks a field that may be absent; its pointer is then null and the hit keeps its
  // default value.
  static constexpr FieldSpec kFields[] = {{"share"},          {"path"},         {"bytes"},
                                          {"modified"},       {"nanos", false}, {"kind"},
                                          {"excerpt", false}, {"score"}};
  auto f = record(v, "struct RemoteHit", kFields, "struct RemoteHit with 8 elements");
  if (!f) return std::unexpected(std::move(f.error()));
  RemoteHit hit;
  auto share = pw::json::read_string(*(*f)[0]);
  if (!share) return std::unexpected(share.error());
  hit.share = std::move(*share);
  auto path = pw::json::read_string(*(*f)[1]);
  if (!path) return std::unexpected(path.error());
  hit.path = std::move(*path);
  auto bytes = pw::json::read_u64(*(*f)[2]);
  if (!bytes) return std::unexpected(bytes.error());
  hit.bytes = *bytes;
  auto modified = read_i64(*(*f)[3]);
  if (!modified) return std::unexpected(modified.error());
  hit.modified = *modified;
  if (const Value* nanos = (*f)[4]) {
    auto n = pw::json::read_u32(*nanos);
    if (!n) return std::unexpected(n.error());
    hit.nanos = *n;
  }
  auto kind = read_kind(*(*f)[5]);
  if (!kind) return std::unexpected(kind.error());
  hit.kind = *kind;
  // An excerpt of null counts as absent. Nanoseconds get no such exception: a null there goes to
  // read_u32 like any other value.
  if (const Value* excerpt = (*f)[6]; excerpt && excerpt->kind != Value::Kind::Null) {
    auto e = pw::json::read_string(*excerpt);
    if (!e) return std::unexpected(e.error());
    hit.excerpt = std::move(*e);
  }
  auto score = read_f32(*(*f)[7]);
  if (!score) return std::unexpected(score.error());
  hit.score = *score;
  return hit;
}

Read<Sha256> read_hash(const Value& v) {
  if (v.kind != Value::Kind::Array) return std::unexpected(pw::json::invalid_type(v, "an array"));
  if (v.items.size() != 32)
    return std::unexpected(pw::json::invalid_length(v.items.size(), "an array of length 32", v));
  Sha256 out{};
  for (size_t i = 0; i < 32; ++i) {
    auto byte = pw::json::read_u64(v.items[i], "u8");
    if (!byte) return std::unexpected(byte.error());
    // 256 fits the 64-bit read but not a byte; without this check the cast would turn it into 0.
    if (*byte > 255) return std::unexpected(pw::json::invalid_value(v.items[i], "u8"));
    out[i] = static_cast<uint8_t>(*byte);
  }
  return out;
}

std::string text(const Error& error) { return error.to_string(); }

// An indent of -1 writes the body compactly, on a single line.
std::string dump(const nlohmann::json& body) {
  // Texts that are not UTF-8 (a query typed in another encoding) must not
  // throw; their bad bytes become U+FFFD.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view sort_name(SortField sort) {
  // Indexed by the enum's value, so the names must stand in the order in which SortField declares
  // its values, and a new sort needs an entry here to keep the index within the array.
  static constexpr std::string_view kNames[] = {"name",      "kind",   "size",   "modified",
                                                "extension", "folder", "device", "relevance"};
  return kNames[static_cast<size_t>(sort)];
}

}  // namespace

// Accepts relative paths with "/" between the parts, such as "a/b.txt". "/a", "a//b" and "a/" fail
// because one part is empty. The test for a leading dot refuses "." and "..", so a path cannot
// climb out of its root, and refuses hidden names like ".git" as well.
bool valid_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part.front() == '.') return false;
    for (char c : part)
      if (c == '\0' || c == ':' || c == '\\') return false;
    if (end == std::string_view::npos) return true;
    // After a trailing slash this equals the path's length, so the next part is empty and the path
    // is refused.
    start = end + 1;
  }
}

// Drops the fraction of times before 1970 by rounding towards zero. -1.75 s is held as -2 s plus
// 250000000 ns and becomes -1 s; exactly -2 s stays -2. Later times pass through unchanged.
std::pair<int64_t, uint32_t> whole_seconds(FileTime time) {
  if (time.secs >= 0) return {time.secs, time.nanos};
  // The floor plus a fraction lies one second closer to 1970.
  return {time.nanos != 0 ? time.secs + 1 : time.secs, 0};
}

// The page is built up locally, so a caller gets either a complete page or only the error text.
std::expected<RemotePage, std::string> parse_page(std::string_view body) {
  auto root = pw::json::parse(body);
  if (!root) return std::unexpected(text(root.error()));
  static constexpr FieldSpec kFields[] = {{"revision"}, {"hits"}, {"total"}, {"offline"}};
  auto f = record(*root, "struct RemotePage", kFields, "struct RemotePage with 4 elements");
  if (!f) return std::unexpected(text(f.error()));
  RemotePage page;
  auto revision = read_revision(*(*f)[0]);
  if (!revision) return std::unexpected(text(revision.error()));
  page.revision = std::move(*revision);
  auto hits = read_array<RemoteHit>(*(*f)[1], read_hit);
  if (!hits) return std::unexpected(text(hits.error()));
  page.hits = std::move(*hits);
  auto total = pw::json::read_u64(*(*f)[2]);
  if (!total) return std::unexpected(text(total.error()));
  page.total = *total;
  auto offline = pw::json::read_bool(*(*f)[3]);
  if (!offline) return std::unexpected(text(offline.error()));
  page.offline = *offline;
  return page;
}

// Does not compare the total with the number of hashes; both are handed on as read.
std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
  auto root = pw::json::parse(body);
  if (!root) return std::unexpected(text(root.error()));
  static constexpr FieldSpec kFields[] = {{"revision"}, {"total"}, {"hashes"}};
  auto f = record(*root, "struct Manifest", kFields, "struct Manifest with 3 elements");
  if (!f) return std::unexpected(text(f.error()));
  Manifest manifest;
  auto revision = pw::json::read_u64(*(*f)[0]);
  if (!revision) return std::unexpected(text(revision.error()));
  manifest.revision = *revision;
  auto total = pw::json::read_u64(*(*f)[1]);
  if (!total) return std::unexpected(text(total.error()));
  manifest.total = *total;
  auto hashes = read_array<Sha256>(*(*f)[2], read_hash);
  if (!hashes) return std::unexpected(text(hashes.error()));
  manifest.hashes = std::move(*hashes);
  return manifest;
}

// Options that are not set are sent as null rather than left out. The body carries the offset but
// not search.limit.
std::string search_request(const Search& search, std::string_view share,
                           const std::optional<std::vector<uint64_t>>& revision) {
  // nlohmann::json keeps its keys sorted, so the order of the assignments below does not affect
  // the text.
  nlohmann::json body = nlohmann::json::object();
  body["browse"] = search.directory ? nlohmann::json(*search.directory) : nlohmann::json(nullptr);
  body["descending"] = search.descending;
  body["kind"] =
      search.kind ? nlohmann::json(file_kind_name(*search.kind)) : nlohmann::json(nullptr);
  body["offset"] = search.offset;
  body["query"] = search.query;
  body["revision"] = revision ? nlohmann::json(*revision) : nlohmann::json(nullptr);
  body["share"] = share;
  // Only whole seconds are sent, and a time before 1970 goes out as null, as if no limit had been
  // set.
  body["since"] = search.since && search.since->secs >= 0 ? nlohmann::json(search.since->secs)
                                                          : nlohmann::json(nullptr);
  body["sort"] = sort_name(search.sort);
  return dump(body);
}

std::string revision_check_request(const std::vector<uint64_t>& revision, std::string_view share) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; an
  // element of another shape would turn the whole body into an array.
  return dump({{"revision", revision}, {"share", share}, {"validate", true}});
}

std::string manifest_request(std::string_view share) {
  return dump({{"share", share}, {"sync", true}});
}

// The single revision is wrapped in a list, so 7 is sent as [7], the same shape the search and
// revision check requests use.
std::string block_request(uint64_t block, uint64_t revision, std::string_view share) {
  return dump({{"block", block},
               {"revision", std::vector<uint64_t>{revision}},
               {"share", share},
               {"sync", true}});
}

// Differs from revision_check_request by the sync member and by taking one revision instead of a
// list.
std::string confirmation_request(uint64_t revision, std::string_view share) {
  return dump({{"revision", std::vector<uint64_t>{revision}},
               {"share", share},
               {"sync", true},
               {"validate", true}});
}

std::string thumbnail_request(std::string_view share, std::string_view path) {
  return dump({{"share", share}, {"thumbnail", path}});
}

}  // namespace pw::core::nas
