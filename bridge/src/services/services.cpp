/*
 * Holds the process-wide set of services in one atomic shared pointer, which starts with the
 * core's implementations and is swapped as a whole, so a reader sees either the old set or the new
 * one.
 */
#include "services/services.h"

#include <atomic>

#include "services/core_catalogue.h"
#include "services/core_extract.h"
#include "services/core_nas.h"
#include "services/service_messages.h"

namespace pw::bridge::services {
namespace {

// The core's catalogue, local search, NAS client, merged search and document
// preview.
std::shared_ptr<const Services> make_default() {
  auto s = std::make_shared<Services>();
  s->catalogue = std::make_shared<CoreCatalogue>();
  s->nas = std::make_shared<CoreNas>();
  s->extract = std::make_shared<CoreExtract>();
  return s;
}

// The static is built on first use, so a call made while other globals are still being initialised
// finds the default set.
std::atomic<std::shared_ptr<const Services>>& slot() {
  static std::atomic<std::shared_ptr<const Services>> current{make_default()};
  return current;
}

}  // namespace

Failure failure(std::string message) { return Failure{Failure::Kind::Other, std::move(message)}; }

Failure cancelled_failure() {
  return Failure{Failure::Kind::Cancelled, std::string(kMsgCancelled)};
}

std::shared_ptr<const Services> current_services() { return slot().load(); }

// A caller that already loaded the old set keeps it alive through its own pointer.
void install_services(std::shared_ptr<const Services> services) {
  slot().store(std::move(services));
}

}  // namespace pw::bridge::services
