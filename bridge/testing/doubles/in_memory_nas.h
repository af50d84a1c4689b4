// The in-memory NAS service: stands in for the NAS client and the merged
// search until they exist. Shares live in process memory, keyed by endpoint and
// share name; tests put records and thumbnails on them and take them off line.
// An offline catalogue is an in-memory copy keyed by its cache path, written
// only by `Remote::sync`. The merged search answers local views from
// in-memory catalogue snapshots and merges every NAS stream into one order.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poison_mutex.h"
#include "services/services.h"

namespace pw::bridge::services {

// One share as the in-memory NAS serves it.
struct InMemoryShare {
  std::string token{};
  std::vector<SearchHit> records{};  // source_id is filled in by the merged search
  std::map<std::string, std::vector<uint8_t>> thumbnails{};
  bool reachable = true;
  uint64_t revision = 1;
};

class InMemoryNas final : public NasService {
 public:
  InMemoryNas();

  Result<std::unique_ptr<Remote>> connect(const std::string& endpoint, const std::string& share,
                                          const std::string& token,
                                          const std::optional<std::string>& cache_path) override;
  std::unique_ptr<MergedSearch> merged_search(
      std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams) override;

  // Tests: publishes a share, changes its reachability, reads an offline copy.
  void put_share(const std::string& endpoint, const std::string& share, InMemoryShare content);
  void set_reachable(const std::string& endpoint, const std::string& share, bool reachable);
  std::optional<size_t> offline_copy_size(const std::string& cache_path);

  struct Network {
    std::map<std::string, InMemoryShare> shares;            // by endpoint + "\n" + share
    std::map<std::string, std::vector<SearchHit>> offline;  // by cache path
  };

 private:
  // Guards every share and offline copy; taken alone and briefly.
  std::shared_ptr<pw::Mutex<Network>> network_;
};

}  // namespace pw::bridge::services
