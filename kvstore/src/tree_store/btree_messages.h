// The texts of the B-tree layer: corruption reports about leaf and branch
// pages and tree shapes, and its internal faults. "{}" marks each inserted
// value; page numbers are inserted in their debug form "r{}.{}/{}".
#pragma once

namespace velk::msg {

inline constexpr char kInvalidPageType[] = "Invalid page type byte {} for page {}";
inline constexpr char kLeafZeroPairs[] = "Leaf page {} corrupted. Number of pairs is zero";
inline constexpr char kLeafNoOffset[] = "Leaf page {} corrupted. Couldn't find offset for pair {}";
inline constexpr char kLeafBeyondEnd[] =
    "Leaf page {} corrupted. Last offset {} beyond end of data {}";
inline constexpr char kBranchZeroKeys[] = "Branch page {} corrupted. Number of keys is zero";
inline constexpr char kBranchNoOffset[] = "Branch page {} corrupted. Can't find offset for key {}";
inline constexpr char kBranchBeyondEnd[] =
    "Branch page {} corrupted. Last offset {} beyond end of data {}";
// A pair or key whose offsets point outside its page, met while reading it.
inline constexpr char kLeafPairOutside[] = "Leaf page {} corrupted. Pair {} lies outside the page";
inline constexpr char kBranchKeyOutside[] =
    "Branch page {} corrupted. Key or child {} lies outside the page";
inline constexpr char kMaxDepth[] = "Btree exceeded maximum depth";
inline constexpr char kCycle[] = "Cycle detected in Btree pages";

}  // namespace velk::msg
