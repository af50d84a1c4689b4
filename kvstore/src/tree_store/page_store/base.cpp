#include "tree_store/page_store/base.h"

#include <cstring>

#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

void FastHasher64::write(std::span<const uint8_t>) { pw::internal_fault(msg::kOnlyHashing8Bytes); }

std::strong_ordering operator<=>(const PageNumber& a, const PageNumber& b) {
  if (auto c = a.region <=> b.region; c != 0) return c;
  uint32_t pa = a.start_position();
  uint32_t pb = b.start_position();
  if (a.page_order == b.page_order || pa != pb) {
    if (pa != pb) return pa <=> pb;
    return a.page_index <=> b.page_index;
  }
  pw::internal_fault(msg::kPageOverlap, a.debug_string(), b.debug_string());
}

std::string PageNumber::debug_string() const {
  return fmt::format("r{}.{}/{}", region, page_index, page_order);
}

PageBytes PageBytes::zeroed(size_t size) {
  PageBytes b;
  b.data_ = std::make_shared<uint8_t[]>(size);
  b.size_ = size;
  return b;
}

PageBytes PageBytes::uninitialized(size_t size) {
  PageBytes b;
  b.data_ = std::make_shared_for_overwrite<uint8_t[]>(size);
  b.size_ = size;
  return b;
}

PageBytes PageBytes::copy_of(std::span<const uint8_t> bytes) {
  PageBytes b;
  b.data_ = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  b.size_ = bytes.size();
  if (!bytes.empty()) std::memcpy(b.data_.get(), bytes.data(), bytes.size());
  return b;
}

std::string PageImpl::debug_string() const {
  return fmt::format("PageImpl: page_number={}", number_.debug_string());
}

PageMut::PageMut(PageMut&& other) noexcept
    : number_(other.number_),
      bytes_(std::move(other.bytes_)),
      owner_(std::move(other.owner_)),
      key_(other.key_) {}

PageMut& PageMut::operator=(PageMut&& other) noexcept {
  if (this != &other) {
    give_back();
    number_ = other.number_;
    bytes_ = std::move(other.bytes_);
    owner_ = std::move(other.owner_);
    key_ = other.key_;
  }
  return *this;
}

PageMut::~PageMut() { give_back(); }

void PageMut::give_back() noexcept {
  if (owner_ && bytes_) owner_->return_page(key_, std::move(bytes_));
  owner_.reset();
  bytes_ = PageBytes();
}

std::span<uint8_t> PageMut::memory_mut() {
  PW_ASSERT_MSG(bytes_.use_count() == 1, msg::kSharedWritablePage, number_.debug_string());
  return bytes_.mutable_bytes_unchecked();
}

// ---- PageTracker

std::shared_ptr<PageTracker> PageTracker::new_tracking() {
  return std::shared_ptr<PageTracker>(new PageTracker(PageNumberSet{}, true));
}
std::shared_ptr<PageTracker> PageTracker::new_disabled() {
  return std::shared_ptr<PageTracker>(new PageTracker(Disabled{}, false));
}
std::shared_ptr<PageTracker> PageTracker::new_closed() {
  return std::shared_ptr<PageTracker>(new PageTracker(Closed{}, false));
}

void PageTracker::insert(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  auto policy = policy_.lock_or_fault("page tracker");
  if (std::holds_alternative<Closed>(*policy)) pw::internal_fault(msg::kPageTrackerClosed);
  if (auto* set = std::get_if<PageNumberSet>(&*policy)) {
    bool inserted = set->insert(page).second;
    PW_ASSERT_MSG(inserted, msg::kPageAlreadyTracked, page.debug_string());
  }
}

void PageTracker::remove(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  auto policy = policy_.lock_or_fault("page tracker");
  if (std::holds_alternative<Closed>(*policy)) pw::internal_fault(msg::kPageTrackerClosed);
  if (auto* set = std::get_if<PageNumberSet>(&*policy)) {
    bool removed = set->erase(page) == 1;
    PW_ASSERT_MSG(removed, msg::kPageNotTracked, page.debug_string());
  }
}

std::expected<PageNumberSet, StorageError> PageTracker::close(std::source_location where) {
  // Active again, so that a late insert or remove meets the closed state.
  active_.store(true, std::memory_order_release);
  auto policy = policy_.lock();
  if (!policy) return std::unexpected(StorageError::lock_poisoned(where));
  PageNumberSet result;
  if (std::holds_alternative<Closed>(**policy)) pw::internal_fault(msg::kPageTrackerClosed);
  if (auto* set = std::get_if<PageNumberSet>(&**policy)) result = std::move(*set);
  **policy = Closed{};
  return result;
}

PageNumberSet PageTracker::reset() {
  auto policy = policy_.lock_or_fault("page tracker");
  if (std::holds_alternative<Closed>(*policy)) pw::internal_fault(msg::kPageTrackerClosed);
  PageNumberSet result;
  if (auto* set = std::get_if<PageNumberSet>(&*policy)) result = std::exchange(*set, {});
  return result;
}

void PageTracker::disable() {
  {
    auto policy = policy_.lock_or_fault("page tracker");
    *policy = Disabled{};
  }
  active_.store(false, std::memory_order_release);
}

bool PageTracker::is_empty() {
  auto policy = policy_.lock_or_fault("page tracker");
  auto* set = std::get_if<PageNumberSet>(&*policy);
  return set == nullptr || set->empty();
}

}  // namespace velk
