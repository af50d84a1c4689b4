// Mounting network shares (SMB, WebDAV over HTTP or HTTPS) through the
// desktop's virtual file system, one request at a time per caller, with the
// questions the mount asks (log-in, certificate, which shares of a host)
// answered by a MountPrompts object of the caller's. Main thread only: the
// reports and the prompts arrive on the main thread's event loop.
//
// Status numbers of a report: 0 mounted; 17 already mounted; 89 cancelled;
// -128 a prompt was cancelled; 13 permission denied (the server refused the
// log-in); 2 not found; 110 timed out; 5 any other failure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pw::platform {

inline constexpr int32_t kMountAlreadyMounted = 17;
inline constexpr int32_t kMountCancelled = 89;
inline constexpr int32_t kMountPromptCancelled = -128;
inline constexpr int32_t kMountPermissionDenied = 13;
inline constexpr int32_t kMountNotFound = 2;
inline constexpr int32_t kMountTimedOut = 110;
inline constexpr int32_t kMountFailed = 5;

// What the server asks to log in.
struct PasswordRequest {
  std::string message;  // the mount's own text (gvfs's, in English)
  // The address being mounted ("smb://server/share"); empty when unknown.
  std::string address;
  std::string user;    // the user name to offer
  std::string domain;  // the domain to offer
  bool needUser = false;
  bool needDomain = false;
  bool needPassword = false;
  bool anonymousSupported = false;
  bool savingSupported = false;  // the answer can be kept in the keyring
  // The same step of the mount asks again after an answer: the server
  // refused the user name or password it was given.
  bool repeated = false;
};

struct PasswordReply {
  bool cancelled = false;
  bool anonymous = false;
  std::string user;
  std::string domain;
  std::string password;
  // Keep the password in the Secret Service for later (silent) mounts.
  bool remember = false;
};

// A question with choices (the server's certificate is not trusted, ...).
struct MountQuestion {
  std::string message;
  std::vector<std::string> choices;
};

// The caller's answers to what a mount asks. Each call must be answered
// exactly once, through its reply function, on the main thread (later is
// fine: the mount waits).
class MountPrompts {
 public:
  virtual ~MountPrompts() = default;
  virtual void askPassword(const PasswordRequest& request,
                           std::function<void(PasswordReply)> reply) = 0;
  // Replies with the index of the chosen answer, or -1 for cancel.
  virtual void askQuestion(const MountQuestion& question, std::function<void(int)> reply) = 0;
  // A host-only SMB address: which of `shares` to mount; none for cancel.
  virtual void chooseShares(const std::string& host, const std::vector<std::string>& shares,
                            std::function<void(std::optional<std::vector<std::string>>)> reply) = 0;
};

// The answers of a mount that must not show anything: one password request
// answered anonymously when `anonymous`, otherwise refused; every question
// answered with its explicit "No" (refused when it has none); no shares of a
// host-only address.
class SilentPrompts final : public MountPrompts {
 public:
  explicit SilentPrompts(bool anonymous) : anonymous_(anonymous) {}
  void askPassword(const PasswordRequest& request,
                   std::function<void(PasswordReply)> reply) override;
  void askQuestion(const MountQuestion& question, std::function<void(int)> reply) override;
  void chooseShares(const std::string& host, const std::vector<std::string>& shares,
                    std::function<void(std::optional<std::vector<std::string>>)> reply) override;

 private:
  bool anonymous_;
  bool asked_ = false;
};

// The index of the explicit "No" among a question's choices, or -1.
int noChoice(const std::vector<std::string>& choices);

struct MountReport {
  int32_t status = 0;
  std::vector<std::string> mountPoints;  // local paths of the mounted shares
  bool anonymous = false;                // the log-in was answered anonymously
};

class MountService {
 public:
  virtual ~MountService() = default;
  using Done = std::function<void(MountReport)>;
  // Starts mounting `url` (smb://, dav:// or davs:// as the desktop names
  // them, or http:// and https://, which are mounted as dav and davs).
  // Returns the request's id, or the status of an immediate refusal (then
  // `done` is never called). `prompts` must live until `done` has run or the
  // request was cancelled. `done` runs once, on the main thread, unless the
  // request is cancelled first.
  virtual std::expected<uint64_t, int32_t> mount(const std::string& url,
                                                 std::shared_ptr<MountPrompts> prompts,
                                                 Done done) = 0;
  // Gives up request `id`: its `done` is never called. Unknown ids are
  // ignored.
  virtual void cancel(uint64_t id) = 0;
};

// The desktop's GIO (gvfs) mounts: g_file_mount_enclosing_volume with a
// GCancellable per request; mount points are the gvfs FUSE paths of the
// mounts' roots.
class GioMountService final : public MountService {
 public:
  GioMountService();
  ~GioMountService() override;
  std::expected<uint64_t, int32_t> mount(const std::string& url,
                                         std::shared_ptr<MountPrompts> prompts, Done done) override;
  void cancel(uint64_t id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pw::platform
