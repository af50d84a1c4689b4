/*
 * Works out how a database file divides into regions, in both directions between byte counts and
 * page counts. calculate starts from wanted data bytes and rounds up, recalculate starts from a
 * file length and rounds down, and both finish in the DatabaseLayout constructor, so its checks
 * cover their results. reduce_last_region shrinks a layout in place, and len turns a layout back
 * into a file length. Broken preconditions go to PW_ASSERT; no function here returns an error.
 */
#include "tree_store/page_store/layout.h"

#include <limits>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

namespace {

// The range is checked before the cast, which would otherwise keep only the low 32 bits and turn
// 4294967297 into 1.
uint32_t to_u32(uint64_t v) {
  PW_ASSERT_MSG(v <= std::numeric_limits<uint32_t>::max(), msg::kLayoutCountTooLarge, v);
  return static_cast<uint32_t>(v);
}

}  // namespace

RegionLayout::RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size)
    : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {
  PW_ASSERT(num_pages > 0);
}

std::string RegionLayout::debug_string() const {
  return fmt::format("RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}",
                     num_pages_, header_pages_, page_size_);
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region_layout, uint32_t num_full_regions,
                               std::optional<RegionLayout> trailing_partial_region)
    : full_(full_region_layout),
      num_full_regions_(num_full_regions),
      trailing_(trailing_partial_region) {
  PW_ASSERT(num_regions() > 0);
  if (trailing_) {
    // len() measures the file's first page with the full layout's page size, even when the
    // trailing region is the only one, so the two must agree.
    PW_ASSERT(trailing_->header_pages() == full_.header_pages());
    PW_ASSERT(trailing_->page_size() == full_.page_size());
  }
}

DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t region_header_pages, uint32_t page_size) {
  PW_ASSERT(page_capacity > 0);
  PW_ASSERT(desired_usable_bytes > 0);
  RegionLayout full(page_capacity, region_header_pages, page_size);
  uint64_t region_bytes = uint64_t(page_size) * page_capacity;
  // Rounds up to whole pages. Both uses pass more than zero and less than region_bytes, so the
  // result lies between 1 and page_capacity.
  auto pages_for = [&](uint64_t bytes) { return to_u32((bytes + page_size - 1) / page_size); };
  if (desired_usable_bytes < region_bytes) {
    return DatabaseLayout(
        full, 0, RegionLayout(pages_for(desired_usable_bytes), region_header_pages, page_size));
  }
  uint32_t full_regions = to_u32(desired_usable_bytes / region_bytes);
  uint64_t remainder = desired_usable_bytes % region_bytes;
  std::optional<RegionLayout> trailing;
  // With 4096-byte pages and a capacity of 100, 1000000 bytes give 2 full regions and a remainder
  // of 180800, which needs 45 pages.
  if (remainder > 0) trailing = RegionLayout(pages_for(remainder), region_header_pages, page_size);
  return DatabaseLayout(full, full_regions, trailing);
}

DatabaseLayout DatabaseLayout::recalculate(uint64_t file_len, uint32_t region_header_pages,
                                           uint32_t region_max_data_pages, uint32_t page_size) {
  uint64_t p = page_size;
  uint64_t region_bytes = p * (uint64_t(region_header_pages) + region_max_data_pages);
  PW_ASSERT(region_bytes != 0);
  PW_ASSERT(file_len >= p);
  // The first page lies before all regions. With 4096-byte pages, 1 header page and 100 data
  // pages, a 208-page file leaves 207 pages: 2 full regions and 5 pages over, so 4 trailing data
  // pages.
  uint32_t full_regions = to_u32((file_len - p) / region_bytes);
  uint64_t m = (file_len - p) % region_bytes;
  std::optional<RegionLayout> trailing;
  uint64_t header_bytes = p * region_header_pages;
  if (m >= header_bytes + p) {
    trailing = RegionLayout(to_u32((m - header_bytes) / p), region_header_pages, page_size);
  }
  return DatabaseLayout(RegionLayout(region_max_data_pages, region_header_pages, page_size),
                        full_regions, trailing);
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  PW_ASSERT(region < num_regions());
  if (trailing_ && region == num_full_regions_) return *trailing_;
  return full_;
}

void DatabaseLayout::reduce_last_region(uint32_t pages) {
  if (trailing_) {
    PW_ASSERT(pages <= trailing_->num_pages());
    uint32_t left = trailing_->num_pages() - pages;
    // A RegionLayout cannot have zero pages, so an emptied trailing region is dropped.
    if (left == 0) {
      trailing_.reset();
    } else {
      trailing_ = RegionLayout(left, trailing_->header_pages(), trailing_->page_size());
    }
  } else {
    PW_ASSERT(num_full_regions_ > 0);
    PW_ASSERT(pages <= full_.num_pages());
    // The last full region becomes the trailing one: taking 30 of 100 pages leaves a trailing
    // region of 70.
    num_full_regions_ -= 1;
    if (pages < full_.num_pages())
      trailing_ = RegionLayout(full_.num_pages() - pages, full_.header_pages(), full_.page_size());
  }
  PW_ASSERT(num_regions() > 0);
}

uint64_t DatabaseLayout::len() const {
  uint32_t regions = num_regions();
  PW_ASSERT(regions > 0);
  uint64_t last = region_layout(regions - 1).len();
  // Only the last region can be shorter, so the others count as full.
  return uint64_t(full_.page_size()) + uint64_t(regions - 1) * full_.len() + last;
}

std::string DatabaseLayout::debug_string() const {
  return fmt::format(
      "DatabaseLayout {{ full_region_layout: {}, num_full_regions: {}, trailing_partial_region: "
      "{} }}",
      full_.debug_string(), num_full_regions_,
      trailing_ ? fmt::format("Some({})", trailing_->debug_string()) : std::string("None"));
}

}  // namespace velk
