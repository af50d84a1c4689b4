// What the commits of a database looked up in its system directory: for a
// few system tables, whether the table exists and the root it records. A
// durable commit asks for the same tables several times, and a commit that
// changes no system table leaves the directory as the next commit finds it;
// the memo answers those look-ups without walking the directory.
//
// Entries belong to one directory root. A root with a real checksum names
// its content exactly: committed pages never change, and a page of the
// running transaction changes only by putting the placeholder checksum
// into its parent's slot and so into the root cell. So the memo holds
// entries only for a root without the placeholder (or for no root), and
// forgets them all as soon as it is asked about another root. Owned by the
// database and used by one write transaction at a time; not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tree_store/btree_header.h"

namespace velk {

// One system table as the directory records it.
struct SystemTableEntry {
  bool exists = false;
  std::optional<BtreeHeader> root;  // none when absent or empty
  friend bool operator==(const SystemTableEntry&, const SystemTableEntry&) = default;
};

class SystemTableMemo {
 public:
  // Room for the tables a commit looks up.
  static constexpr size_t kCapacity = 8;

  // The entry of `name` remembered for the directory `directory`; none when
  // not remembered or remembered for another root. `name` must outlive the
  // memo (the system table names are constants).
  std::optional<SystemTableEntry> find(const std::optional<BtreeHeader>& directory,
                                       std::string_view name) const;
  // Remembers the entry of `name` as the directory `directory` records it;
  // entries of any other root are forgotten first. Nothing is remembered
  // for a root whose checksum is the placeholder, nor beyond kCapacity
  // names.
  void remember(const std::optional<BtreeHeader>& directory, std::string_view name,
                SystemTableEntry entry);
  // Forgets every entry.
  void clear() { count_ = 0; }

 private:
  // Whether entries may be kept for `directory`.
  static bool memorable(const std::optional<BtreeHeader>& directory) {
    return !directory || directory->checksum != kPlaceholderChecksum;
  }

  std::optional<BtreeHeader> directory_;
  std::array<std::string_view, kCapacity> names_{};
  std::array<SystemTableEntry, kCapacity> entries_{};
  size_t count_ = 0;
};

}  // namespace velk
