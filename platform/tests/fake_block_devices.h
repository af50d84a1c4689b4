// Block-device facts for tests: UUIDs and labels by source, external disks by
// major number.
#pragma once

#include <map>
#include <set>

#include "platform/mounts.h"

namespace pw::platform::testing {

// Answers BlockDevices queries from three public tables that the test fills directly, the first
// two keyed by the source string exactly as given.
class FakeBlockDevices final : public BlockDevices {
 public:
  std::map<std::string, std::string> uuids;
  std::map<std::string, std::string> labels;
  std::set<std::pair<uint32_t, uint32_t>> externalDisks;

  std::optional<std::string> uuid(const std::string& source) override {
    auto found = uuids.find(source);
    // Uses find because operator[] would add an empty entry. An unlisted source gives nullopt, a
    // listed empty string a present but empty value.
    return found == uuids.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::string> label(const std::string& source) override {
    auto found = labels.find(source);
    return found == labels.end() ? std::nullopt : std::optional(found->second);
  }
  bool external(uint32_t major, uint32_t minor) override {
    // Both numbers must match: with {8, 0} listed, {8, 1} is not external.
    return externalDisks.contains({major, minor});
  }
};

}  // namespace pw::platform::testing
