/*
 * Keeps names and entries in parallel arrays of which only the first count_ slots are in use; find
 * answers only for the directory root they were filled under, and remember starts over at zero
 * slots when given another.
 */
#include "system_table_memo.h"

namespace velk {

std::optional<SystemTableEntry> SystemTableMemo::find(const std::optional<BtreeHeader>& directory,
                                                      std::string_view name) const {
  if (count_ == 0 || directory != directory_ || !memorable(directory)) return std::nullopt;
  for (size_t i = 0; i < count_; ++i)
    if (names_[i] == name) return entries_[i];
  return std::nullopt;
}

void SystemTableMemo::remember(const std::optional<BtreeHeader>& directory, std::string_view name,
                               SystemTableEntry entry) {
  if (!memorable(directory)) return;
  if (count_ > 0 && directory != directory_) count_ = 0;
  directory_ = directory;
  for (size_t i = 0; i < count_; ++i) {
    if (names_[i] == name) {
      entries_[i] = entry;
      return;
    }
  }
  // A ninth name is dropped and no older one is replaced. find then keeps missing it, which costs
  // a look-up but gives no wrong answer.
  if (count_ == kCapacity) return;
  names_[count_] = name;
  entries_[count_] = entry;
  ++count_;
}

}  // namespace velk
