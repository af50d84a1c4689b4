/*
 * Sends searches, revision checks and thumbnail requests to one NAS share as HTTP POSTs, and can
 * answer from a cached catalogue when the share is out of reach. Remote::make checks the account
 * and prepares one libcurl handle, which post reuses for one request after another, so calls on a
 * Remote must not overlap. page goes through fetch, which pins the revision of the first valid
 * reply and holds later replies to it. If a first page finds no connection, page may load the
 * cache file, and answers then come from memory until restart or purge.
 */
#include "core/nas/remote.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/os_error.h"
#include "core/nas/url.h"
#include "nas/curl_api.h"

namespace pw::core::nas {
namespace {

constexpr long kRequestTimeoutMs = 12'000;
constexpr long kConnectTimeoutMs = 4'000;
// How long a request waits on its socket before it looks at its cancellation
// flag again (libcurl's progress callback runs only about once a second while
// no bytes move, too seldom for a cancel, so the transfer loop looks itself).
constexpr int kCancelPollMs = 20;

// A function-local static is built on first use, so the order in which globals are set up does not
// matter.
std::mutex& trust_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by trust_mutex().
std::optional<std::string>& trust_file() {
  static std::optional<std::string> path;
  return path;
}

// A share that passes holds no space or line break, so it stays one word in the cache file's
// space-separated header line.
bool valid_share(std::string_view share) {
  return !share.empty() && std::all_of(share.begin(), share.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// True for an empty text too, so make refuses a missing token and one made of spaces by the same
// test.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Only tab and the printable ASCII characters may stand in a header value.
bool header_value_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool over_limit = false;
  bool refused_status = false;  // the status was not 200: the body is not read
  CURL* curl = nullptr;
  const CurlApi* api = nullptr;
};

// libcurl's write callback, run for each chunk received. Returning less than size * count makes
// libcurl stop with CURLE_WRITE_ERROR, which is how a refused status or an oversized body ends
// early. post looks at the status and at over_limit before that error, so its caller gets the real
// reason.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->refused_status = true;
    return 0;
  }
  const size_t n = size * count;
  // Keep at most limit + 1 bytes: one more than allowed is enough to know.
  const size_t room = t->limit + 1 - t->body.size();
  // With a limit of 100 and 90 bytes held, room is 11: a chunk of 50 adds 11, the size becomes 101
  // and the transfer stops. A body of exactly 100 passes. room is at least 1 on entry, because
  // going over the limit has already ended the transfer.
  t->body.append(data, std::min(n, room));
  if (t->body.size() > t->limit) {
    t->over_limit = true;
    return 0;
  }
  return n;
}

// The text of a failure after the status line came: the client's own, in the
// words of the NAS messages where it is a common one.
NasError read_failure(const CurlApi& api, CURLcode result) {
  // post gets here with a status of 200, so a timeout means a reply that stalled. It is told apart
  // from the not_connected that post gives when no status line came.
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return NasError::other(kMsgReplyTimedOut);
    case CURLE_PARTIAL_FILE:
      return NasError::other(kMsgReplyCut);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return NasError::other(kMsgConnectionLost);
    default:
      return NasError::other(api.easy_strerror(result));
  }
}

}  // namespace

// Takes effect for a Remote made afterwards, since make hands the path to the handle it creates.
// nullopt leaves CURLOPT_CAINFO unset, so libcurl's default applies.
void set_trust_file_for_tests(std::optional<std::string> pem_path) {
  std::lock_guard lock(trust_mutex());
  trust_file() = std::move(pem_path);
}

// One libcurl handle, reused by every request of the Remote, and the multi
// handle it runs in, whose connection cache keeps the connection open
// between requests.
struct Remote::Client {
  const CurlApi& api;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  // libcurl keeps a pointer to this list and does not copy it, so it must live as long as curl can
  // run a transfer.
  curl_slist* headers = nullptr;
  explicit Client(const CurlApi& loaded) : api(loaded) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The easy handle goes first, while the multi handle with its connection cache still exists, and
  // the headers go last, when no handle refers to them. make can drop a half-built Client, hence
  // the null checks; slist_free_all accepts null.
  ~Client() {
    if (curl) api.easy_cleanup(curl);
    if (multi) api.multi_cleanup(multi);
    api.slist_free_all(headers);
  }

  // Runs one transfer of `curl`, waking at least every kCancelPollMs to look
  // at `cancel`: a set flag ends the transfer (and drops its connection)
  // with CURLE_ABORTED_BY_CALLBACK.
  CURLcode perform(const std::atomic<bool>& cancel) {
    // The handle joins the multi handle for this transfer and leaves it again after the loop. If
    // it stayed, the next add would fail.
    if (api.multi_add_handle(multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (api.multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      // The transfer has ended and its outcome waits in the message queue. This test comes before
      // the look at cancel, so a transfer that finished in the same round keeps its result.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = api.multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
            result = message->data.result;
        }
        break;
      }
      if (cancel.load(std::memory_order_relaxed)) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // A wait that fails is a failed request, not a cancelled one.
      if (api.multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
    // This also works in mid-transfer, where libcurl closes the connection because the rest of the
    // reply is unread. The status stays readable from curl afterwards, as post needs.
    api.multi_remove_handle(multi, curl);
    return result;
  }
};

// These stand here because Client is complete only in this file, and unique_ptr needs the full
// type to delete it. A moved-from Remote has no client_, which post dereferences unchecked.
Remote::Remote(Remote&&) noexcept = default;
Remote& Remote::operator=(Remote&&) noexcept = default;
Remote::~Remote() = default;

// Sends nothing: it checks the account, then loads libcurl and sets the options that stay the same
// between requests. Until the end the handles belong to client, so an early return frees them.
std::expected<Remote, NasError> Remote::make(std::string_view endpoint, std::string share,
                                             std::string token,
                                             std::optional<std::string> cache_path) {
  const NasError refused = NasError::other(kMsgBadAccount);
  auto parsed = parse_url(endpoint);
  if (!parsed) return std::unexpected(NasError::other(url_error_text(parsed.error())));
  const std::string& scheme = parsed->scheme;
  if (!parsed->host || parsed->host->empty()) return std::unexpected(refused);
  const bool loopback = *parsed->host == "127.0.0.1" || *parsed->host == "[::1]";
  // Over plain http the bearer token would cross the network readable, so http is accepted for
  // loopback only.
  if (scheme != "https" && !(scheme == "http" && loopback)) return std::unexpected(refused);
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment)
    return std::unexpected(refused);
  if (blank(token) || !valid_share(share)) return std::unexpected(refused);

  // The request path: the endpoint's without trailing "/", then /v1/search.
  // libcurl gets the URL as the parser wrote it back.
  while (!parsed->path.empty() && parsed->path.back().empty()) parsed->path.pop_back();
  parsed->path.push_back("v1");
  parsed->path.push_back("search");
  std::string url = parsed->serialize();

  auto api = curl_api();
  if (!api) return std::unexpected(NasError::other(api.error()));
  auto client = std::make_unique<Client>(**api);
  client->curl = (*api)->easy_init();
  client->multi = (*api)->multi_init();
  if (client->curl == nullptr || client->multi == nullptr)
    return std::unexpected(NasError::other("libcurl: out of memory"));
  CURL* c = client->curl;
  std::optional<std::string> trust;
  {
    std::lock_guard lock(trust_mutex());
    trust = trust_file();
  }
  const bool plain = scheme == "http";
  const std::string authorization = "authorization: Bearer " + token;
  // "expect:" with no value makes libcurl leave that header out, so a POST does not wait for "100
  // Continue". slist_append copies the string; on failure it returns null and leaves the old list
  // intact, still owned by client.
  for (const char* line : {"content-type: application/json", authorization.c_str(), "expect:"}) {
    curl_slist* next = (*api)->slist_append(client->headers, line);
    if (next == nullptr) return std::unexpected(NasError::other("libcurl: out of memory"));
    client->headers = next;
  }
  CURLcode set = CURLE_OK;
  // After a failure the remaining options are skipped, so set keeps the first error and one test
  // covers the whole run.
  auto option = [&](auto which, auto value) {
    if (set == CURLE_OK) set = (*api)->easy_setopt(c, which, value);
  };
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  // A redirect is not followed, so the token stays with the configured host; post turns the 3xx
  // status into kMsgUnavailable.
  option(CURLOPT_FOLLOWLOCATION, 0L);
  option(CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  option(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust) option(CURLOPT_CAINFO, trust->c_str());
  // Loopback is never reached through a proxy.
  if (loopback) option(CURLOPT_PROXY, "");
  option(CURLOPT_HTTPHEADER, client->headers);
  option(CURLOPT_WRITEFUNCTION, on_body);
  if (set != CURLE_OK) return std::unexpected(NasError::other((*api)->easy_strerror(set)));

  Remote remote;
  remote.url_ = std::move(url);
  remote.share_ = std::move(share);
  remote.token_ = std::move(token);
  remote.cache_path_ = std::move(cache_path);
  remote.plain_loopback_ = plain;
  remote.client_ = std::move(client);
  return remote;
}

// Returns the body of a 200 reply of at most limit bytes. Outcomes are sorted in a fixed order:
// cancellation, no status line, refusing statuses, size, then transfer errors.
std::expected<std::string, NasError> Remote::post(const std::string& body, size_t limit,
                                                  const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(NasError::cancelled());
  // A value that would break the header lines is never sent.
  if (!header_value_ok(token_)) return std::unexpected(NasError::other(kMsgUnreadable));
  const CurlApi& api = client_->api;
  CURL* c = client_->curl;
  Transfer t;
  t.limit = limit;
  t.curl = c;
  t.api = &api;
  // libcurl keeps this pointer without copying the body, so body must outlive perform.
  api.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode result = client_->perform(cancel);
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // t ends with this call, while the handle lives on and would keep pointing at it.
  api.easy_setopt(c, CURLOPT_WRITEDATA, nullptr);

  if (result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(NasError::cancelled());
  // Status 0 means that no status line came. Failing to resolve, to connect or to finish in time
  // counts as not connected, the kind that lets page fall back to the cache. A certificate failure
  // is reported instead of being hidden behind cached data.
  if (status == 0) {
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
        return std::unexpected(NasError::not_connected());
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return std::unexpected(NasError::other(kMsgCertificate));
      default:
        return std::unexpected(NasError::other(kMsgUnreadable));
    }
  }
  if (status == 401 || status == 403) {
    // The share refuses this account, so the offline copy is deleted before the error is returned.
    // If that fails, its own error is returned instead.
    if (auto purged = purge(); !purged) return std::unexpected(purged.error());
    return std::unexpected(NasError{NasErrorKind::PermissionDenied, std::string(kMsgUnauthorized)});
  }
  if (status == 409) return std::unexpected(NasError::other(kMsgRevisionChanged));
  if (status != 200) return std::unexpected(NasError::other(kMsgUnavailable));
  if (t.over_limit) return std::unexpected(NasError::other(kMsgTooLarge));
  if (result != CURLE_OK) return std::unexpected(read_failure(api, result));
  return std::move(t.body);
}

// Gets a page online and checks it before the caller sees it. revision_ goes into the request and
// is set only from a reply that passed, so a rejected reply cannot pin a revision.
std::expected<RemotePage, NasError> Remote::fetch(const Search& search,
                                                  const std::atomic<bool>& cancel) {
  auto body = post(search_request(search, share_, revision_), kSearchReplyLimit, cancel);
  if (!body) return std::unexpected(body.error());
  auto reply = parse_page(*body);
  if (!reply) return std::unexpected(NasError::other(reply.error()));
  if (!reply->offline)
    if (auto purged = purge(); !purged) return std::unexpected(purged.error());
  // With a total of 10 and an offset of 8, two hits can follow. The comparison comes first because
  // the unsigned subtraction would wrap for an offset past the total.
  const uint64_t room = search.offset >= reply->total ? 0 : reply->total - search.offset;
  // The reply must name exactly one revision, equal to the pinned one if there is one. An empty
  // page is valid only at or past the end; earlier it would leave a caller that pages by hits
  // stuck at the same offset.
  bool valid = reply->revision.size() == 1 && (!revision_ || *revision_ == reply->revision) &&
               reply->hits.size() <= kMaxReplyHits && reply->hits.size() <= room &&
               (!reply->hits.empty() || search.offset >= reply->total);
  for (const RemoteHit& hit : reply->hits) {
    if (!valid) break;
    valid = hit.share == share_ && valid_path(hit.path) && hit.bytes != kFolderSize &&
            hit.nanos < 1'000'000'000u;
  }
  if (!valid)
    return std::unexpected(NasError{NasErrorKind::InvalidData, std::string(kMsgInvalidRecords)});
  revision_ = reply->revision;
  return std::move(*reply);
}

std::expected<RemotePage, NasError> Remote::page(const Search& search,
                                                 const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(NasError::cancelled());
  if (!offline_) {
    auto online = fetch(search, cancel);
    if (online) return online;
    // The cache may stand in for the first page only. Later offsets belong to a list begun online,
    // and another catalogue could repeat or skip hits.
    const bool fall_back = online.error().kind == NasErrorKind::NotConnected &&
                           search.offset == 0 && cache_path_ && !online_only_;
    if (!fall_back) return online;
    auto loaded = load_cache(cancel);
    if (!loaded) return std::unexpected(loaded.error());
    offline_ = std::move(*loaded);
  }
  return answer_offline(search, cancel);
}

// Searches the cached catalogue as a single source and gives the entries the shape of a server
// reply. The search's offset is kept, but its limit is replaced by kMaxReplyHits, the largest page
// fetch accepts.
std::expected<RemotePage, NasError> Remote::answer_offline(const Search& search,
                                                           const std::atomic<bool>& cancel) const {
  SourceView view{.within = {},
                  .excluded = {},
                  .source_id = share_,
                  .device = share_,
                  .catalogue = offline_,
                  .content = nullptr};
  Search copy = search;
  copy.limit = kMaxReplyHits;
  auto found = search::search(std::span(&view, 1), copy, cancel);
  if (!found) {
    if (found.error().kind == SearchErrorKind::Interrupted)
      return std::unexpected(NasError::cancelled());
    return std::unexpected(NasError::other(found.error().message));
  }
  RemotePage page;
  page.total = found->total;
  page.offline = true;
  page.hits.reserve(found->entries.size());
  for (auto& entry : found->entries) {
    RemoteHit hit;
    hit.share = share_;
    hit.path = std::move(entry.relative);
    hit.bytes = entry.bytes;
    hit.kind = entry.kind;
    if (entry.modified) {
      auto [secs, nanos] = whole_seconds(*entry.modified);
      hit.modified = secs;
      hit.nanos = nanos;
    }
    hit.score = 0;
    page.hits.push_back(std::move(hit));
  }
  return page;
}

// Asks the share whether the pinned revision still holds. Before the first online page, or while
// answers come from the cache, there is nothing to compare, and it succeeds without a request.
std::expected<void, NasError> Remote::validate_revision(const std::atomic<bool>& cancel) {
  if (offline_ || !revision_) return {};
  auto body = post(revision_check_request(*revision_, share_), kCheckReplyLimit, cancel);
  if (!body) return std::unexpected(body.error());
  auto reply = parse_page(*body);
  if (!reply) return std::unexpected(NasError::other(reply.error()));
  if (!reply->offline)
    if (auto purged = purge(); !purged) return std::unexpected(purged.error());
  if (reply->revision != *revision_) return std::unexpected(NasError::other(kMsgRevisionChanged));
  return {};
}

std::expected<std::string, NasError> Remote::thumbnail(std::string_view path,
                                                       const std::atomic<bool>& cancel) {
  if (!valid_path(path)) return std::unexpected(NasError::other(kMsgBadPath));
  return post(thumbnail_request(share_, path), kThumbnailLimit, cancel);
}

// The catalogue in memory goes first, so it is dropped even if the file cannot be deleted. A file
// that is already absent counts as success, so a second call does no harm. revision_ stays.
std::expected<void, NasError> Remote::purge() {
  offline_.reset();
  if (!cache_path_) return {};
  if (::unlink(cache_path_->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(NasError::other(pw::os_error_text(errno)));
  return {};
}

// Lets the next page pin a new revision and try the network again. Unlike purge, it leaves the
// cache file on disk.
void Remote::restart() {
  revision_.reset();
  offline_.reset();
}

}  // namespace pw::core::nas
