// `Remote`: the client of one share of a NAS search service. It sends every
// request of the NAS protocol (core/nas/protocol.h) over HTTPS with libcurl,
// turns statuses and malformed replies into the system's messages, keeps the
// share's offline catalogue up to date (`sync`) and answers first pages from
// it when the NAS cannot be reached. Used by one thread at a time.
//
// TLS peers are always verified against the system's trust store. Plain http
// is allowed only to the literal loopback addresses 127.0.0.1 and [::1], and
// loopback is never reached through a proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/snapshot.h"
#include "core/nas/nas_error.h"
#include "core/nas/offline.h"
#include "core/nas/protocol.h"
#include "core/search/search.h"

namespace pw::core::nas {

// Reply limits of the requests.
inline constexpr size_t kSearchReplyLimit = 16'777'216;
inline constexpr size_t kCheckReplyLimit = 4096;
inline constexpr size_t kThumbnailLimit = 2'097'152;

// Tests: the trust anchors to use instead of the system's (a PEM file), or
// the system's again with nothing. Affects Remotes made afterwards.
void set_trust_file_for_tests(std::optional<std::string> pem_path);

class Remote {
 public:
  // Checks the account and prepares the client. Fails with the URL parser's
  // text for an endpoint that is no URL, and with
  // "请使用 HTTPS 或本机回环地址，并填写共享标识和访问令牌" for another scheme
  // (http is allowed to 127.0.0.1 and [::1] only), a missing host, a user
  // name, password, query or fragment, a blank token or a share that is not
  // [A-Za-z0-9_-]+.
  static std::expected<Remote, NasError> make(std::string_view endpoint, std::string share,
                                              std::string token,
                                              std::optional<std::string> cache_path);
  Remote(Remote&&) noexcept;
  Remote& operator=(Remote&&) noexcept;
  ~Remote();

  // The request URL: the endpoint's path without trailing "/" + "/v1/search".
  const std::string& url() const { return url_; }
  const std::string& share() const { return share_; }
  void set_online_only(bool online_only) { online_only_ = online_only; }
  // Whether pages come from the loaded offline catalogue.
  bool offline() const { return offline_ != nullptr; }

  // One POST of `body` (compact JSON) with the bearer token; the reply body
  // of status 200, at most `limit` bytes. A set `cancel` ends the request at
  // once with "任务已取消".
  std::expected<std::string, NasError> post(const std::string& body, size_t limit,
                                            const std::atomic<bool>& cancel);

  // One page of `search` from its offset (the hits of this share already
  // received). Pins the first reply's revision; on the first page of a share
  // that cannot be reached, loads and answers from the offline catalogue
  // when there is one and the Remote is not online-only.
  std::expected<RemotePage, NasError> page(const Search& search, const std::atomic<bool>& cancel);
  // Checks that the pinned revision still holds (nothing to check offline
  // or before the first page).
  std::expected<void, NasError> validate_revision(const std::atomic<bool>& cancel);
  // The thumbnail bytes of a relative path of the share.
  std::expected<std::string, NasError> thumbnail(std::string_view path,
                                                 const std::atomic<bool>& cancel);
  // Drops the loaded catalogue and deletes the offline file.
  std::expected<void, NasError> purge();
  // Forgets the pinned revision and drops the loaded catalogue.
  void restart();

  // Brings the offline file up to date, fetching only blocks that are not
  // already at their position in the old file; returns the record total.
  std::expected<uint64_t, NasError> sync(const std::atomic<bool>& cancel);

  // The offline file's reader at its first block line and its manifest.
  struct OpenCache {
    LineReader reader;
    Manifest manifest;
  };
  std::expected<OpenCache, NasError> open_cache() const;
  // Loads the offline file into a fresh catalogue.
  std::expected<std::shared_ptr<const Index>, NasError> load_cache(
      const std::atomic<bool>& cancel) const;

 private:
  struct Client;
  Remote() = default;
  std::expected<RemotePage, NasError> fetch(const Search& search, const std::atomic<bool>& cancel);
  std::expected<RemotePage, NasError> answer_offline(const Search& search,
                                                     const std::atomic<bool>& cancel) const;
  std::expected<void, NasError> validate_sync(const Manifest& manifest,
                                              const std::atomic<bool>& cancel);
  std::expected<void, NasError> write_cache(const std::string& manifest_body,
                                            const Manifest& manifest,
                                            const std::atomic<bool>& cancel);
  std::string header_line() const;

  std::string url_;
  std::string share_;
  std::string token_;
  std::optional<std::string> cache_path_;
  bool online_only_ = false;
  bool plain_loopback_ = false;  // http to a literal loopback address
  std::optional<std::vector<uint64_t>> revision_;
  std::shared_ptr<const Index> offline_;
  std::unique_ptr<Client> client_;
};

}  // namespace pw::core::nas
