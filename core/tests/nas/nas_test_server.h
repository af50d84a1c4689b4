// A NAS search service on a loopback HTTPS port, inside the test binary: it
// serves shares (catalogue Indexes) through the producing side of the offline
// format and the local search, logs every request it receives, and lets a
// test script the status and body of the next replies. Its certificate is
// made by `openssl req` when first needed.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue/snapshot.h"
#include "core/nas/offline.h"
#include "core/nas/remote.h"
#include "core/search/search.h"
#include "core/text/file_kind.h"

namespace pw::core::nas::testing {

// A scratch folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pw-nas-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed certificate with its key, by default for 127.0.0.1 and ::1.
struct Certificate {
  std::string cert;
  std::string key;
};

inline Certificate make_certificate(const ScratchDir& dir, const std::string& name,
                                    const std::string& common = "127.0.0.1",
                                    const std::string& alt = "IP:127.0.0.1,IP:::1") {
  Certificate c{dir.file(name + ".crt"), dir.file(name + ".key")};
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=" +
      common + " -addext subjectAltName=" + alt + " -keyout " + c.key + " -out " + c.cert +
      " 2>/dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
  return c;
}

// The certificates of this test binary, made once.
struct TestCertificates {
  ScratchDir dir;
  Certificate server = make_certificate(dir, "server");
  Certificate stranger = make_certificate(dir, "stranger");  // trusted by nobody
  // For the name localhost only: not for the address 127.0.0.1.
  Certificate named = make_certificate(dir, "named", "localhost", "DNS:localhost");
};
inline const TestCertificates& certificates() {
  static TestCertificates certs;
  return certs;
}

// One request as the server received it.
struct Logged {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  nlohmann::json json;  // the body parsed; null when it is no JSON
};

// A scripted reply.
struct Reply {
  int status = 200;
  std::string body;
};

// Builds a catalogue from (path, size, seconds, nanos) records.
struct Row {
  std::string path;
  uint64_t size = 0;
  int64_t secs = 0;
  uint32_t nanos = 0;
};
inline std::shared_ptr<Index> make_index(const std::vector<Row>& rows, uint64_t revision = 1) {
  auto index = std::make_shared<Index>();
  index->crawl_cursor.reset();
  index->revision = revision;
  for (const Row& r : rows)
    if (!index->push(r.path, r.size, FileTime{r.secs, r.nanos})) std::abort();
  return index;
}

class NasServer {
 public:
  explicit NasServer(const Certificate& certificate = certificates().server)
      : server_(certificate.cert.c_str(), certificate.key.c_str()) {
    // Headers and body go out in separate writes: without this, each reply
    // would wait for the client's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    server_.Post(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 6000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~NasServer() {
    release();
    server_.stop();
    thread_.join();
  }
  NasServer(const NasServer&) = delete;
  NasServer& operator=(const NasServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Publishes a share's catalogue; its revision is the index's.
  void put_share(const std::string& share, std::shared_ptr<const Index> index) {
    std::lock_guard lock(mutex_);
    shares_[share] = std::move(index);
  }
  // The next replies, in order, instead of the service's own answers.
  void script(Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(reply));
  }
  // Every later request is answered by `f` when it returns a reply.
  void intercept(std::function<std::optional<Reply>(const Logged&)> f) {
    std::lock_guard lock(mutex_);
    intercept_ = std::move(f);
  }
  // Holds every later request until `release` (the request is logged first).
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits (generously) until `n` requests have been logged.
  bool wait_for_requests(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return log_.size() >= n; });
  }

  std::vector<Logged> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  // The kind of every logged request: "search", "check", "manifest",
  // "block N", "confirm", "thumbnail".
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Logged& l : log()) out.push_back(kind_of(l.json));
    return out;
  }

  static std::string kind_of(const nlohmann::json& j) {
    if (!j.is_object()) return "?";
    if (j.contains("thumbnail")) return "thumbnail";
    if (j.contains("block")) return "block " + j["block"].dump();
    if (j.contains("sync")) return j.contains("validate") ? "confirm" : "manifest";
    if (j.contains("validate")) return "check";
    return "search";
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Logged logged{req.method,
                  req.path,
                  req.get_header_value("authorization"),
                  req.get_header_value("content-type"),
                  req.body,
                  nullptr};
    logged.json = nlohmann::json::parse(req.body, nullptr, false);
    if (logged.json.is_discarded()) logged.json = nullptr;
    std::optional<Reply> reply;
    {
      std::unique_lock lock(mutex_);
      log_.push_back(logged);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
      if (!scripted_.empty()) {
        reply = std::move(scripted_.front());
        scripted_.pop_front();
      } else if (intercept_) {
        reply = intercept_(logged);
      }
    }
    if (!reply) reply = serve(logged.json);
    res.status = reply->status;
    res.set_content(reply->body, "application/json");
  }

  Reply serve(const nlohmann::json& j) {
    std::shared_ptr<const Index> index;
    {
      std::lock_guard lock(mutex_);
      auto found = j.is_object() && j.contains("share") ? shares_.find(j["share"]) : shares_.end();
      if (found == shares_.end()) return Reply{404, "{}"};
      index = found->second;
    }
    const std::string share = j["share"];
    const std::string kind = kind_of(j);
    auto revision_reply = [&](bool offline) {
      return nlohmann::json{{"hits", nlohmann::json::array()},
                            {"offline", offline},
                            {"revision", {index->revision}},
                            {"total", 0}}
          .dump();
    };
    if (kind == "manifest") {
      auto body = publisher_.manifest(*index);
      return body ? Reply{200, *body} : Reply{500, body.error().message};
    }
    if (kind.starts_with("block")) {
      auto body = publisher_.block(*index, j["block"].get<size_t>());
      return body ? Reply{200, *body} : Reply{404, body.error().message};
    }
    if (kind == "confirm" || kind == "check") return Reply{200, revision_reply(true)};
    if (kind == "thumbnail") return Reply{200, "image:" + j["thumbnail"].get<std::string>()};
    // A search page: the catalogue's own search, 200 hits at most.
    Search search;
    search.query = j["query"];
    if (!j["browse"].is_null()) search.directory = j["browse"].get<std::string>();
    if (!j["since"].is_null()) search.since = FileTime{j["since"].get<int64_t>(), 0};
    if (!j["kind"].is_null()) search.kind = file_kind_from_name(j["kind"].get<std::string>());
    static const std::map<std::string, SortField> kSorts = {
        {"name", SortField::Name},           {"kind", SortField::Kind},
        {"size", SortField::Size},           {"modified", SortField::Modified},
        {"extension", SortField::Extension}, {"folder", SortField::Folder},
        {"device", SortField::Device},       {"relevance", SortField::Relevance}};
    search.sort = kSorts.at(j["sort"]);
    search.descending = j["descending"];
    search.offset = j["offset"];
    search.limit = 200;
    std::atomic<bool> never{false};
    SourceView view{{}, {}, share, share, index, nullptr};
    auto page = search::search(std::span(&view, 1), search, never);
    if (!page) return Reply{400, page.error().message};
    nlohmann::json hits = nlohmann::json::array();
    for (const Entry& e : page->entries) {
      auto [secs, nanos] = whole_seconds(e.modified.value_or(FileTime{}));
      hits.push_back({{"share", share},
                      {"path", e.relative},
                      {"bytes", e.bytes},
                      {"modified", secs},
                      {"nanos", nanos},
                      {"kind", file_kind_name(e.kind)},
                      {"score", e.score}});
    }
    return Reply{200, nlohmann::json{{"hits", hits},
                                     {"offline", true},
                                     {"revision", {index->revision}},
                                     {"total", page->total}}
                          .dump()};
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  CataloguePublisher publisher_;
  // Guards everything below; taken alone.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const Index>> shares_;
  std::deque<Reply> scripted_;
  std::function<std::optional<Reply>(const Logged&)> intercept_;
  bool holding_ = false;
  std::vector<Logged> log_;
};

// A loopback port nothing listens on: connections are refused.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  ::close(fd);  // bound, never listening: connections are refused
  return ntohs(address.sin_port);
}

// Makes every Remote of the test trust the test server's certificate.
struct TrustTestServer {
  TrustTestServer() { set_trust_file_for_tests(certificates().server.cert); }
  ~TrustTestServer() { set_trust_file_for_tests(std::nullopt); }
};

}  // namespace pw::core::nas::testing
