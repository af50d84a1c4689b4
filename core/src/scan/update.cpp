#include "core/scan/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/internal_fault.h"
#include "base/os_error.h"
#include "scan/walker.h"

namespace pw::core {
namespace {

// Steps `pos` past the next "/"-separated component of `path` and stores it
// in `component`; false when no component is left.
bool next_component(std::string_view path, size_t& pos, std::string_view& component) {
  while (pos < path.size() && path[pos] == '/') ++pos;
  if (pos >= path.size()) return false;
  const size_t end = std::min(path.find('/', pos), path.size());
  component = path.substr(pos, end - pos);
  pos = end;
  return true;
}

// Position in `path` just after the components of `base`, or npos when `path`
// does not lie under `base`.
size_t after_base(std::string_view path, std::string_view base) {
  size_t path_pos = 0;
  size_t base_pos = 0;
  std::string_view base_component;
  std::string_view path_component;
  while (next_component(base, base_pos, base_component)) {
    if (!next_component(path, path_pos, path_component) || path_component != base_component)
      return std::string_view::npos;
  }
  return path_pos;
}

bool no_more_components(std::string_view path, size_t pos) {
  std::string_view component;
  return !next_component(path, pos, component);
}

CatalogError system_error(int err) { return CatalogError::other(os_error_text(err)); }

CatalogError message(std::string_view text) { return CatalogError::other(std::string(text)); }

}  // namespace

std::expected<FileStatus, int> read_status(int dir_fd, const char* name) {
  // Left uninitialised: a status read that succeeds writes all of it (what
  // the mask leaves out as zeros), and clearing it first cost a scan of a
  // million entries tens of milliseconds.
  struct statx st;
  const unsigned mask = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME;
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  if (name[0] == 0) flags |= AT_EMPTY_PATH;
  if (::statx(dir_fd, name, flags, mask, &st) != 0) return std::unexpected(errno);
  FileStatus status;
  if (st.stx_mask & STATX_TYPE) {
    if (S_ISREG(st.stx_mode)) status.type = FileType::File;
    if (S_ISDIR(st.stx_mode)) status.type = FileType::Folder;
  }
  status.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  status.inode = st.stx_ino;
  status.size = st.stx_size;
  if ((st.stx_mask & STATX_MTIME) && st.stx_mtime.tv_nsec <= 999'999'999)
    status.modified = FileTime{st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  return status;
}

bool lies_under(std::string_view path, std::string_view base) {
  return after_base(path, base) != std::string_view::npos;
}

bool same_path(std::string_view a, std::string_view b) {
  const size_t pos = after_base(a, b);
  return pos != std::string_view::npos && no_more_components(a, pos);
}

std::optional<std::string> relative_to(std::string_view path, std::string_view base) {
  size_t pos = after_base(path, base);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string relative;
  std::string_view component;
  while (next_component(path, pos, component)) {
    if (!relative.empty()) relative += '/';
    relative += component;
  }
  return relative;
}

bool Root::excluded(std::string_view path) const {
  for (const std::string& excluded_path : exclude_)
    if (lies_under(path, excluded_path)) return true;
  for (const std::string& sub_root : delegated_) {
    const size_t pos = after_base(path, sub_root);
    if (pos != std::string_view::npos && !no_more_components(path, pos)) return true;
  }
  return false;
}

bool Root::boundary(std::string_view path) const {
  return std::ranges::any_of(
      delegated_, [&](const std::string& sub_root) { return same_path(path, sub_root); });
}

std::expected<void, CatalogError> Root::validate() const {
  if (excluded(folder_)) return std::unexpected(message(kRootUnavailableMessage));
  const std::string folder(folder_);
  auto status = read_status(AT_FDCWD, folder.c_str());
  if (!status) return std::unexpected(system_error(status.error()));
  if (!status->is_folder()) return std::unexpected(message(kRootNotFolderMessage));
  if (status->device != device_ || status->inode != inode_)
    return std::unexpected(message(kRootIdentityMessage));
  return {};
}

std::expected<std::optional<FileStatus>, CatalogError> Root::inspect(
    std::string_view relative) const {
  if (relative.starts_with('/')) return std::unexpected(message(kInvalidRelativeMessage));
  const std::string folder(folder_);
  size_t pos = 0;
  std::string_view component;
  if (!next_component(relative, pos, component)) {
    // The root folder itself.
    auto status = read_status(AT_FDCWD, folder.c_str());
    if (!status) {
      if (vanished(status.error())) return std::nullopt;
      return std::unexpected(system_error(status.error()));
    }
    if (status->type == FileType::Other || status->device != device_) return std::nullopt;
    return *status;
  }
  // Every step below the root goes from the folder above it, never through
  // a link, so neither a swapped folder nor a path beyond the system's
  // length limit misleads it.
  const Descriptor root_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    if (vanished(errno)) return std::nullopt;
    return std::unexpected(system_error(errno));
  }
  auto descent = descend(*this, root_fd.get(), relative);
  if (!descent) return std::unexpected(descent.error());
  if (!*descent) return std::nullopt;
  auto status = read_status((*descent)->parent, (*descent)->name.c_str());
  if (!status) {
    if (vanished(status.error())) return std::nullopt;
    return std::unexpected(system_error(status.error()));
  }
  if (status->type == FileType::Other || status->device != device_) return std::nullopt;
  return *status;
}

void Index::replace_block(size_t k, Block block) {
  PW_ASSERT(k < blocks_.size());
  blocks_[k] = std::make_shared<Block>(std::move(block));
}

Changes::Changes() { index.crawl_cursor.reset(); }

Changes::Changes(const Index& snapshot, size_t fill_cursor)
    : index(snapshot.clone()), fill_cursor(fill_cursor) {}

std::expected<void, CatalogError> Changes::observe(std::string_view relative,
                                                   std::optional<uint64_t> existing,
                                                   const FileStatus& status) {
  // Filesystems that keep no modification time give none; such an item cannot
  // be catalogued.
  if (!status.modified) return std::unexpected(system_error(ENODATA));
  const FileTime time = *status.modified;
  const uint64_t size = status.is_folder() ? kFolderSize : status.size;
  if (existing) {
    const uint64_t block = *existing / kBlockRecords;
    const uint64_t slot = *existing % kBlockRecords;
    PW_ASSERT(block < index.block_count() && slot < index.block(block).size());
    const Record& record = index.block(block).record(slot);
    if (record.size == size && modified(record) == time) return {};
    index.mutable_block(block).set_metadata(slot, size, time);
    return {};
  }
  return push_new([&](Block& block) { return block.push(relative, size, time); });
}

std::expected<void, CatalogError> Changes::add_run(std::span<const PreparedRecord> records,
                                                   std::string_view strings) {
  while (!records.empty()) {
    // As much of the run as the block at the fill cursor has room for.
    size_t pushed = 0;
    auto ok = push_new([&](Block& block) -> std::expected<void, PushRefusal> {
      auto run = block.push_run(records, strings);
      if (!run) return std::unexpected(run.error());
      pushed = *run;
      return {};
    });
    if (!ok) return ok;
    size_t bytes = 0;
    for (const PreparedRecord& record : records.first(pushed)) bytes += record.initials_end;
    records = records.subspan(pushed);
    strings.remove_prefix(bytes);
  }
  return {};
}

size_t Changes::claim_run(std::span<const PreparedRecord> records, std::string_view strings,
                          const ClaimedRun& claimed) {
  size_t count = 0;
  while (grow_in_place && !records.empty()) {
    // As much of the run as the block at the fill cursor has room for.
    std::optional<Block::RunPlaces> places;
    // A block opened for a run it does not take is dropped again.
    (void)push_new([&](Block& block) -> std::expected<void, PushRefusal> {
      places = block.claim_run(records, strings);
      if (!places) return std::unexpected(PushRefusal::BlockFull);
      return {};
    });
    if (!places) break;
    claimed(*places, records.first(places->count), strings.substr(0, places->bytes));
    records = records.subspan(places->count);
    strings.remove_prefix(places->bytes);
    count += places->count;
  }
  return count;
}

template <typename Push>
std::expected<void, CatalogError> Changes::push_new(Push push) {
  while (fill_cursor < index.block_count() && index.block(fill_cursor).full()) ++fill_cursor;
  const bool appended = fill_cursor >= index.block_count();
  if (appended) {
    fill_cursor = index.block_count();
    index.append_block();
  }
  Block& block = index.mutable_block(fill_cursor);
  if (grow_in_place) {
    // Without memory for the pages the block stays plain; the step tries no
    // more (each try maps tens of megabytes) and goes on as a plain one.
    block.grow_in_place();
    grow_in_place = block.grows_in_place();
  }
  if (!push(block)) {
    if (appended) index.drop_empty_tail();
    return std::unexpected(message(kRecordRefusedMessage));
  }
  return {};
}

std::expected<void, CatalogError> Changes::remove_missing(PathIds missing,
                                                          const std::atomic<bool>& cancel) {
  std::vector<uint64_t> blocks;
  blocks.reserve(missing.size());
  for (const auto& [path, id] : missing) blocks.push_back(id / kBlockRecords);
  return rebuild_without(blocks, cancel, [&](uint64_t /*k*/, const Block& old, size_t slot) {
    return missing.contains(pw::core::relative(old.record(slot), old.pool()));
  });
}

std::expected<void, CatalogError> Changes::remove_records(std::vector<uint64_t> missing,
                                                          const std::atomic<bool>& cancel) {
  std::ranges::sort(missing);
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::vector<uint64_t> blocks;
  blocks.reserve(missing.size());
  for (const uint64_t id : missing) blocks.push_back(id / kBlockRecords);
  // The blocks come in order, and so do their records.
  auto next = missing.begin();
  return rebuild_without(blocks, cancel, [&](uint64_t k, const Block& /*old*/, size_t slot) {
    const uint64_t id = record_id(k, slot);
    while (next != missing.end() && *next < id) ++next;
    return next != missing.end() && *next == id;
  });
}

template <typename Removed>
std::expected<void, CatalogError> Changes::rebuild_without(std::vector<uint64_t>& blocks,
                                                           const std::atomic<bool>& cancel,
                                                           Removed removed) {
  std::ranges::sort(blocks);
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (const uint64_t k : blocks) {
    if (auto ok = check_cancelled(cancel); !ok) return ok;
    PW_ASSERT(k < index.block_count());
    const Block& old = index.block(k);
    Block rebuilt;
    for (size_t slot = 0; slot < old.size(); ++slot) {
      if (removed(k, old, slot)) continue;
      const Record& record = old.record(slot);
      // A record that its block holds is always accepted again.
      const auto time = modified(record);
      PW_ASSERT(time && rebuilt.push(pw::core::relative(record, old.pool()), record.size, *time));
    }
    index.replace_block(k, std::move(rebuilt));
  }
  index.drop_empty_tail();
  fill_cursor = std::min(fill_cursor, index.block_count());
  return {};
}

}  // namespace pw::core
