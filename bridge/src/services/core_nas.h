// The NAS service over the core's NAS client and merged search: every
// connection is a `core::nas::Remote` (HTTPS, offline catalogue), and every
// merged search a `core::nas::MergedSearch` over the core's local search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nas/merged_search.h"
#include "core/nas/remote.h"
#include "services/services.h"

namespace pw::bridge::services {

// A NAS failure as the interface's layers report it: cancellation as kind
// Cancelled (with "任务已取消" when the merge noticed it without a text).
Failure from_nas_error(const core::nas::NasError& error);

class CoreNas final : public NasService {
 public:
  Result<std::unique_ptr<Remote>> connect(const std::string& endpoint, const std::string& share,
                                          const std::string& token,
                                          const std::optional<std::string>& cache_path) override;
  // Every connection must come from `connect` of a CoreNas: services are
  // installed as one set.
  std::unique_ptr<MergedSearch> merged_search(
      std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams) override;
  std::shared_ptr<SearchMemory> search_memory() override;
  std::unique_ptr<MergedSearch> merged_search(
      std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams,
      std::shared_ptr<SearchMemory> memory) override;
};

}  // namespace pw::bridge::services
