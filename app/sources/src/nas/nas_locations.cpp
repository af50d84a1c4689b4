/*
 * Holds the list of NAS locations, stored in the settings as one encoded value, and connects,
 * refreshes and removes them. The two coroutines, connect and synchronizeOffline, copy what they
 * need into a work lambda, run it through env_.runner and touch the members after the co_await has
 * returned. The busy flag keeps connecting, refreshing and removing from overlapping. Results pass
 * through synced or syncFailed, which keep the sync times and error texts, and persist writes the
 * list and issues a new revision.
 */
#include "sources/nas_locations.h"

#include <filesystem>

namespace pw::sources {

using platform::Result;
using platform::Task;

namespace {

constexpr const char* kListKey = "nasLocations";

// The error_code overload does not throw; a path that cannot be examined counts as not existing.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

NASLocations::NASLocations(NasEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {
  if (auto bytes = env_.settings.bytes(kListKey)) {
    // A value that does not decode leaves the list empty and is not overwritten here; the next
    // persist replaces it.
    if (auto list = NASLocation::decodeList(*bytes)) locations_ = std::move(*list);
  }
}

void NASLocations::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  emit busyChanged();
}

void NASLocations::newRevision() {
  revision_ = QUuid::createUuid();
  emit revisionChanged();
}

void NASLocations::persist() {
  (void)env_.settings.set(kListKey, NASLocation::encodeList(locations_));
  newRevision();
}

void NASLocations::synced(const QUuid& id) {
  lastSync_[id] = QDateTime::currentDateTimeUtc();
  emit lastSyncChanged();
  // erase returns how many entries went, so the signal is sent only when there was an error to
  // clear.
  if (syncErrors_.erase(id) > 0) emit syncErrorsChanged();
}

// The argument cached tells whether the cache file existed before the attempt. A cancelled attempt
// records no error text but still goes through the cache check below.
void NASLocations::syncFailed(const NASLocation& location, const platform::Error& error,
                              bool cached, bool cancelled) {
  if (!cancelled) {
    syncErrors_[location.id] = error.description;
    emit syncErrorsChanged();
  }
  // With the cache still in place the last sync time stays true. If the file was there before and
  // is gone now, the time is dropped and a new revision is issued.
  if (fileExists(location.cache())) return;
  if (lastSync_.erase(location.id) > 0) emit lastSyncChanged();
  if (cached) newRevision();
}

// A token means a new location is being added; without one a known location is checked again. The
// value returned is the count from env_.check.
Task<Result<uint64_t>> NASLocations::connect(NASLocation location,
                                             std::optional<std::string> token) {
  if (busy_) co_return std::unexpected(platform::cancelledError());
  if (token) {
    for (const NASLocation& other : locations_) {
      if ((other.endpoint == location.endpoint && other.share == location.share) ||
          (other.mapping && location.mapping && *other.mapping == *location.mapping)) {
        co_return std::unexpected(
            platform::foundationError(platform::FileError::fileWriteFileExists));
      }
    }
  }
  // There is no co_await between the busy_ test and here, so a second call cannot slip in between.
  // Each way out below has to clear the flag again.
  setBusy(true);
  const bool cached = location.offline && fileExists(location.cache());
  struct Checked {
    NASLocation bound;
    uint64_t count;
  };
  auto check = env_.check;
  platform::Secrets* secrets = &env_.secrets;
  // Captures copies and a pointer to the secrets, not this. Without a token, bound stays equal to
  // location.
  auto work = [location, token, check, secrets](WorkCancellation& cancel) -> Result<Checked> {
    NASLocation bound = location;
    if (token) {
      auto mapped = location.bindingMapping();
      if (!mapped) return std::unexpected(mapped.error());
      bound = std::move(*mapped);
    }
    auto account = bound.account(token, true, true, *secrets);
    if (!account) return std::unexpected(account.error());
    uint64_t count = check(*account, bound.offline, cancel.core());
    return Checked{std::move(bound), count};
  };
  auto flat = [](Result<Result<Checked>> r) -> Result<Checked> {
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
  };
  Result<Checked> checked = flat(co_await env_.runner.run(false, work));
  if (!checked) {
    const bool cancelled = (co_await platform::currentCancellation()).isCancelled();
    // A failed attempt to add is not recorded, because the location is not in the list yet.
    if (location.offline && !token) syncFailed(location, checked.error(), cached, cancelled);
    setBusy(false);
    co_return std::unexpected(checked.error());
  }
  if (token) {
    // The token is saved before the location joins the list, so no entry appears without its saved
    // token. On failure the cache file goes too.
    if (auto saved = checked->bound.save(*token, env_.secrets); !saved) {
      std::error_code ec;
      std::filesystem::remove(location.cache(), ec);
      setBusy(false);
      co_return std::unexpected(saved.error());
    }
    locations_.push_back(checked->bound);
    emit locationsChanged();
  }
  if (location.offline) synced(location.id);
  persist();
  setBusy(false);
  co_return checked->count;
}

Task<void> NASLocations::synchronizeOffline() {
  // Works on a copy, because the list can change while the loop is suspended.
  const std::vector<NASLocation> list = locations_;
  for (const NASLocation& location : list) {
    if (!location.offline) continue;
    if ((co_await platform::currentCancellation()).isCancelled() || busy_) co_return;
    if (env_.settings.boolValue("searchPaused").value_or(false)) co_return;
    auto lowPower = env_.lowPower;
    auto ask = [lowPower](const platform::Cancellation&) -> Result<bool> {
      return lowPower ? lowPower() : false;
    };
    auto low = co_await platform::runInBackground(ask);
    // busy_ is tested again because connect may have started during the wait. Failing to learn the
    // power state ends the pass just as low power does.
    if (!low || *low || busy_) co_return;
    setBusy(true);
    const bool cached = fileExists(location.cache());
    auto check = env_.check;
    platform::Secrets* secrets = &env_.secrets;
    auto work = [location, check, secrets](WorkCancellation& cancel) -> Result<void> {
      auto account = location.account(std::nullopt, true, false, *secrets);
      if (!account) return std::unexpected(account.error());
      (void)check(*account, true, cancel.core());
      return {};
    };
    auto done = co_await env_.runner.run(false, work);
    Result<void> result = done ? *done : Result<void>(std::unexpected(done.error()));
    if (result) {
      synced(location.id);
    } else {
      const bool cancelled = (co_await platform::currentCancellation()).isCancelled();
      // A failure does not end the pass: the next location gets its turn, and a cancellation is
      // caught at the top of the loop.
      syncFailed(location, result.error(), cached, cancelled);
    }
    setBusy(false);
  }
}

Result<void> NASLocations::remove(const NASLocation& location) {
  if (busy_) return std::unexpected(platform::cancelledError());
  // Comes first so that a failure leaves the list, times and errors as they were.
  if (auto removed = location.remove(env_.secrets); !removed) return removed;
  std::erase_if(locations_, [&](const NASLocation& l) { return l.id == location.id; });
  emit locationsChanged();
  if (lastSync_.erase(location.id) > 0) emit lastSyncChanged();
  if (syncErrors_.erase(location.id) > 0) emit syncErrorsChanged();
  persist();
  return {};
}

}  // namespace pw::sources
