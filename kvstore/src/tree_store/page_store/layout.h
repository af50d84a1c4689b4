// The geometry of a database file: the header page, then regions of equal
// size, possibly ended by a shorter trailing region. Every region is its
// header pages followed by its data pages, all of the page size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk {

class RegionLayout {
 public:
  // Requires num_pages > 0.
  RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size);

  uint32_t num_pages() const { return num_pages_; }
  uint32_t header_pages() const { return header_pages_; }
  uint32_t page_size() const { return page_size_; }
  // Bytes of the region: header and data pages.
  uint64_t len() const { return (uint64_t(header_pages_) + num_pages_) * page_size_; }
  // Bytes of the region's header pages.
  uint64_t header_bytes() const { return uint64_t(header_pages_) * page_size_; }
  // "RegionLayout { num_pages: .., header_pages: .., page_size: .. }"
  std::string debug_string() const;
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;

 private:
  uint32_t num_pages_;
  uint32_t header_pages_;
  uint32_t page_size_;
};

class DatabaseLayout {
 public:
  // Requires a layout with at least one region, and a trailing region with
  // the full layout's header pages and page size.
  DatabaseLayout(RegionLayout full_region_layout, uint32_t num_full_regions,
                 std::optional<RegionLayout> trailing_partial_region);

  // The smallest layout with at least `desired_usable_bytes` of data pages and
  // `page_capacity` data pages per full region. Requires page_capacity > 0
  // and desired_usable_bytes > 0.
  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                  uint32_t region_header_pages, uint32_t page_size);
  // The layout a file of `file_len` bytes holds, rounding down: a remainder
  // too small for a region's header and one data page is not part of it.
  // Requires file_len >= page_size and a region count that fits 32 bits.
  static DatabaseLayout recalculate(uint64_t file_len, uint32_t region_header_pages,
                                    uint32_t region_max_data_pages, uint32_t page_size);

  // Region `region`'s layout. Requires region < num_regions().
  RegionLayout region_layout(uint32_t region) const;
  // Takes `pages` data pages off the end. Requires them to exist in the last
  // region.
  void reduce_last_region(uint32_t pages);
  // The file length of the layout.
  uint64_t len() const;
  uint32_t num_regions() const { return num_full_regions_ + (trailing_ ? 1 : 0); }
  uint32_t num_full_regions() const { return num_full_regions_; }
  const RegionLayout& full_region_layout() const { return full_; }
  const std::optional<RegionLayout>& trailing_region() const { return trailing_; }
  // Data pages of the trailing region, 0 without one.
  uint32_t trailing_pages() const { return trailing_ ? trailing_->num_pages() : 0; }
  std::string debug_string() const;
  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;

 private:
  RegionLayout full_;
  uint32_t num_full_regions_;
  std::optional<RegionLayout> trailing_;
};

}  // namespace velk
