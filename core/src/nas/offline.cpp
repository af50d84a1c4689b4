/*
 * Writes, hashes and reads back the blocks in which an index is passed on. CataloguePublisher
 * encodes a block as a JSON array of records and lists the SHA-256 of each block body in a
 * manifest. In the other direction LineReader takes lines of limited length from a file, and
 * decode_block checks a block body and can push its records into an index. The manifest hashes
 * exactly the text that block returns, so a change in that formatting changes the hashes.
 */
#include "core/nas/offline.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/internal_fault.h"
#include "base/json_text.h"
#include "base/os_error.h"

namespace pw::core::nas {
namespace {

constexpr size_t kReadBuffer = 8192;

NasError os_failure(int err) { return NasError::other(pw::os_error_text(err)); }

NasError record_refused() { return NasError::other(kMsgCachePathInvalid); }

// One record of a block as read: [path, size, seconds, nanoseconds].
struct BlockRecord {
  std::string path;
  uint64_t size = 0;
  int64_t secs = 0;
  uint32_t nanos = 0;
};

// Reads a block straight from the parser's events, without building a tree.
// Gives up (false) at anything but an array of four-element records of the
// right types.
class DirectBlockReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DirectBlockReader(std::vector<BlockRecord>& out) : out_(out) {}

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  // The parser reports negative integers here and all others through number_unsigned. Only the
  // seconds may be negative, so no other field is accepted.
  bool number_integer(number_integer_t v) override {
    if (depth_ != 2 || field_ != 2) return false;
    out_.back().secs = v;
    ++field_;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ != 2) return false;
    BlockRecord& r = out_.back();
    switch (field_) {
      case 1:
        r.size = v;
        break;
      case 2:
        // Checked before the cast, which would turn larger values into negative times.
        if (v > static_cast<uint64_t>(INT64_MAX)) return false;
        r.secs = static_cast<int64_t>(v);
        break;
      case 3:
        if (v > UINT32_MAX) return false;
        r.nanos = static_cast<uint32_t>(v);
        break;
      default:
        return false;
    }
    ++field_;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& v) override {
    if (depth_ != 2 || field_ != 0) return false;
    out_.back().path = std::move(v);
    ++field_;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // Arrays nested deeper than a record are refused. One record beyond kBlockRecords is let in,
    // which is enough for the count check in decode_block to refuse the block; a second one ends
    // the direct read.
    if (depth_ != 1 || out_.size() > kBlockRecords) return false;
    out_.emplace_back();
    depth_ = 2;
    field_ = 0;
    return true;
  }
  bool end_array() override {
    // Catches records that are too short. Those that are too long never get here, since no handler
    // accepts a value once four fields are read.
    if (depth_ == 2 && field_ != 4) return false;
    --depth_;
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing; the text of the error
  // comes from the general reader.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<BlockRecord>& out_;
  // 0 outside the block, 1 inside the outer array, 2 inside a record.
  int depth_ = 0;
  // Index of the next element of the current record, from 0 for the path to 3 for the nanoseconds;
  // 4 means the record is complete.
  int field_ = 0;
};

// Strict mode also refuses text after the closing bracket. When this returns false, the output may
// hold records read so far.
bool read_block_direct(std::string_view body, std::vector<BlockRecord>& out) {
  DirectBlockReader reader(out);
  return nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
}

// The general reader: a parsed tree, checked value by value, so that every
// error names what it found and where.
std::expected<void, NasError> read_block_general(std::string_view body,
                                                 std::vector<BlockRecord>& out) {
  using pw::json::Value;
  auto fail = [](const pw::json::Error& e) {
    return std::unexpected(NasError::other(e.to_string()));
  };
  auto root = pw::json::parse(body);
  if (!root) return fail(root.error());
  if (root->kind != Value::Kind::Array) return fail(pw::json::invalid_type(*root, "a sequence"));
  for (const Value& item : root->items) {
    if (item.kind != Value::Kind::Array)
      return fail(pw::json::invalid_type(item, "a tuple of size 4"));
    if (item.items.size() != 4)
      return fail(pw::json::invalid_length(item.items.size(), "a tuple of size 4", item));
    // Added before its fields are read, so after an error the last record may be half filled;
    // decode_block then returns without using the list.
    BlockRecord& r = out.emplace_back();
    auto path = pw::json::read_string(item.items[0]);
    if (!path) return fail(path.error());
    r.path = std::move(*path);
    auto size = pw::json::read_u64(item.items[1]);
    if (!size) return fail(size.error());
    r.size = *size;
    const Value& secs = item.items[2];
    // Either integer kind is accepted if it fits. 9223372036854775808 is an integer one too large
    // and gives invalid_value, while 1.5 gives invalid_type.
    if (secs.kind == Value::Kind::Int) {
      r.secs = secs.int_value;
    } else if (secs.kind == Value::Kind::UInt && secs.uint_value <= INT64_MAX) {
      r.secs = static_cast<int64_t>(secs.uint_value);
    } else if (secs.kind == Value::Kind::UInt) {
      return fail(pw::json::invalid_value(secs, "i64"));
    } else {
      return fail(pw::json::invalid_type(secs, "i64"));
    }
    auto nanos = pw::json::read_u32(item.items[3]);
    if (!nanos) return fail(nanos.error());
    r.nanos = *nanos;
  }
  return {};
}

}  // namespace

Sha256 checksum(std::string_view bytes) {
  Sha256 out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size())
    pw::internal_fault(std::string("SHA-256 failed"));
  return out;
}

// Takes over the descriptor, which the destructor closes.
LineReader::LineReader(int fd) : fd_(fd), buffer_(new char[kReadBuffer]) {}

// The source is left with -1, so its destructor does not close the descriptor a second time.
LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      end_(other.end_) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<LineReader, NasError> LineReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure(errno));
  return LineReader(fd);
}

// Returns one line without its newline, which does not count towards the limit: "hello" passes a
// limit of 5. Bytes after the newline stay in the buffer for the next call. A line must end in a
// newline: from a file holding "ab", a newline and "cd", the first call returns "ab" and the
// second fails with kMsgCacheIncomplete.
std::expected<std::string, NasError> LineReader::read_line(size_t limit) {
  std::string line;
  while (true) {
    if (start_ < end_) {
      const char* from = buffer_.get() + start_;
      const size_t available = end_ - start_;
      const void* feed = std::memchr(from, '\n', available);
      const size_t take =
          feed ? static_cast<size_t>(static_cast<const char*>(feed) - from) : available;
      // Never hold more than limit + 1 bytes of one line.
      if (line.size() + take > limit) return std::unexpected(NasError::other(kMsgCacheIncomplete));
      line.append(from, take);
      start_ += take;
      if (feed) {
        // Steps over the newline; otherwise the next call would return an empty line.
        ++start_;
        return line;
      }
    }
    ssize_t got;
    // A signal can interrupt the read before any data arrives, which is no failure of the file.
    do got = ::read(fd_, buffer_.get(), kReadBuffer);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(os_failure(errno));
    if (got == 0) return std::unexpected(NasError::other(kMsgCacheIncomplete));
    // All buffered bytes have been moved into the line by now, so the buffer can be overwritten.
    start_ = 0;
    end_ = static_cast<size_t>(got);
  }
}

// Checks the record count, nanoseconds and paths of the whole block before the first push, so a
// block refused there adds nothing to the index. A null index asks for these checks alone. If push
// refuses a record, the ones before it have already been added.
std::expected<void, NasError> decode_block(std::string_view body, Index* index) {
  // Well-formed blocks take the direct reader; anything it does not expect
  // is read again by the general one, whose texts the errors carry.
  std::vector<BlockRecord> records;
  if (!read_block_direct(body, records)) {
    // The direct reader may have stopped halfway; without this the general reader would append to
    // its leftovers.
    records.clear();
    if (auto read = read_block_general(body, records); !read) return read;
  }
  if (records.size() > kBlockRecords)
    return std::unexpected(NasError::other(kMsgBlockTooManyRecords));
  for (const BlockRecord& r : records)
    if (r.nanos >= 1'000'000'000u || !valid_path(r.path)) return std::unexpected(record_refused());
  if (index == nullptr) return {};
  for (const BlockRecord& r : records) {
    // Seconds are the floor of the time and the nanoseconds add to them,
    // which is exactly how a catalogue holds a time.
    auto pushed = index->push(r.path, r.size, FileTime{r.secs, r.nanos});
    // push applies rules of its own, so a record that passed the checks above can still be refused
    // here.
    if (!pushed) {
      if (pushed.error() == PushRefusal::InvalidTime)
        return std::unexpected(NasError::other(kMsgTimeInvalid));
      return std::unexpected(record_refused());
    }
  }
  return {};
}

// Writes the form decode_block reads. A file of 120 bytes becomes ["docs/a.txt",120,1700000000,0],
// with the path as a JSON string followed by size, seconds and nanoseconds.
std::expected<std::string, NasError> CataloguePublisher::block(const Index& index, size_t k) const {
  if (k >= index.block_count()) return std::unexpected(NasError::other(kMsgNoSuchBlock));
  const Block& block = index.block(k);
  std::string out;
  // Only an estimate to spare reallocations; the string grows if it is too small.
  out.reserve(block.pool().size() + block.size() * 40 + 2);
  out += '[';
  for (size_t i = 0; i < block.size(); ++i) {
    const Record& record = block.record(i);
    if (i != 0) out += ',';
    out += '[';
    pw::json::write_string(out, relative(record, block.pool()));
    fmt::format_to(std::back_inserter(out), ",{},{},{}]", record.size, record.modified_secs,
                   record.modified_nanos);
    // Tested after each record, so that an oversized block is given up early instead of being
    // built in full.
    if (out.size() > kBlockLimit) return std::unexpected(NasError::other(kMsgBlockTooLarge));
  }
  out += ']';
  // The closing bracket adds one more byte, so the limit is tested again.
  if (out.size() > kBlockLimit) return std::unexpected(NasError::other(kMsgBlockTooLarge));
  return out;
}

// Encodes and hashes only blocks without a valid cached hash. An error from any block fails the
// whole manifest.
std::expected<std::string, NasError> CataloguePublisher::manifest(const Index& index) const {
  std::string out =
      fmt::format(R"({{"revision":{},"total":{},"hashes":[)", index.revision, index.count());
  for (size_t k = 0; k < index.block_count(); ++k) {
    // Holding the block keeps it alive, so its address stays a unique cache key during this round.
    std::shared_ptr<const Block> shared = index.shared_block(k);
    std::optional<Sha256> hash;
    {
      std::lock_guard lock(mutex_);
      auto found = hashes_.find(shared.get());
      // An address alone proves little: the old block may be gone and a new one put in its place,
      // which the weak pointer reveals. The record count and pool size show whether the same block
      // has grown since it was hashed.
      if (found != hashes_.end() && found->second.block.lock() == shared &&
          found->second.records == shared->size() && found->second.pool == shared->pool().size())
        hash = found->second.hash;
    }
    if (!hash) {
      // Encoding and hashing run without the lock, so other threads can use the cache meanwhile.
      // Two threads may both work on the same block; the later one then replaces the entry.
      auto body = block(index, k);
      if (!body) return std::unexpected(body.error());
      hash = checksum(*body);
      std::lock_guard lock(mutex_);
      // Forget blocks that are gone before their addresses come back.
      std::erase_if(hashes_, [](const auto& item) { return item.second.block.expired(); });
      hashes_[shared.get()] = Cached{shared, shared->size(), shared->pool().size(), *hash};
    }
    if (k != 0) out += ',';
    out += '[';
    // The hash is written as decimal numbers from 0 to 255, the form read_hash in protocol.cpp
    // accepts.
    for (size_t i = 0; i < hash->size(); ++i)
      fmt::format_to(std::back_inserter(out), "{}{}", i ? "," : "", (*hash)[i]);
    out += ']';
  }
  out += "]}";
  return out;
}

}  // namespace pw::core::nas
