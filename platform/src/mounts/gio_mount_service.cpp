// Mounts through GIO. A request owns its GCancellable, its GMountOperation
// and the caller's prompts; the GIO callbacks hold a weak reference to it, so
// that a request that was cancelled (and dropped) is never reported.
//
// A host-only SMB address ("smb://host") is mounted in three steps: the
// server itself (its share list), the list of its shares, then each share
// the prompts pick, one after another.
//
// A plain GMountOperation answers every ask-password and ask-question with
// "unhandled" from an idle callback of its own unless the emission is
// stopped. Left running, that stray answer reaches gvfs before any prompt
// that replies later (a dialog), and, even after a prompt that replied at
// once, lands on the next request gvfs makes before the idle runs (a
// question or a second password request of the same mount): gvfs takes it as
// a cancelled prompt and the mount ends with FAILED_HANDLED. Our handlers
// therefore stop the emission: the prompts' answer is the only one.
//
// With G_MESSAGES_DEBUG=pw-mount the requests and our answers are traced
// (flags and choices only, never a password).
#define G_LOG_DOMAIN "pw-mount"
#include <gio/gio.h>

#include <map>
#include <string_view>

#include "platform/mount_service.h"

namespace pw::platform {

int noChoice(const std::vector<std::string>& choices) {
  for (size_t i = 0; i < choices.size(); ++i) {
    std::string c = choices[i];
    for (auto& ch : c) ch = static_cast<char>(g_ascii_tolower(ch));
    // gvfs writes mnemonics as "_No"; a localized desktop says "否".
    std::erase(c, '_');
    if (c == "no" || c == "cancel" || c == "cancel login" || choices[i] == "否" ||
        choices[i] == "取消") {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void SilentPrompts::askPassword(const PasswordRequest& request,
                                std::function<void(PasswordReply)> reply) {
  PasswordReply answer;
  if (asked_ || !anonymous_ || !request.anonymousSupported) {
    answer.cancelled = true;
  } else {
    answer.anonymous = true;
  }
  asked_ = true;
  reply(std::move(answer));
}

void SilentPrompts::askQuestion(const MountQuestion& question, std::function<void(int)> reply) {
  reply(noChoice(question.choices));
}

void SilentPrompts::chooseShares(
    const std::string&, const std::vector<std::string>&,
    std::function<void(std::optional<std::vector<std::string>>)> reply) {
  reply(std::vector<std::string>{});
}

namespace {

int32_t statusOf(const GError* error) {
  if (error == nullptr) return 0;
  if (error->domain != G_IO_ERROR) return kMountFailed;
  switch (error->code) {
    case G_IO_ERROR_ALREADY_MOUNTED:
      return kMountAlreadyMounted;
    case G_IO_ERROR_CANCELLED:
      return kMountCancelled;
    case G_IO_ERROR_FAILED_HANDLED:
      return kMountPromptCancelled;
    case G_IO_ERROR_PERMISSION_DENIED:
      return kMountPermissionDenied;
    case G_IO_ERROR_NOT_FOUND:
      return kMountNotFound;
    case G_IO_ERROR_TIMED_OUT:
      return kMountTimedOut;
    default:
      return kMountFailed;
  }
}

// The URI GIO mounts: WebDAV over http and https is dav and davs.
std::string gioUri(const std::string& url) {
  auto replace = [&](std::string_view from, std::string_view to) -> std::optional<std::string> {
    if (url.rfind(from, 0) != 0) return std::nullopt;
    return std::string(to) + url.substr(from.size());
  };
  if (auto u = replace("http://", "dav://")) return *u;
  if (auto u = replace("https://", "davs://")) return *u;
  return url;
}

// "smb://host" or "smb://host/" (port allowed): no share named.
bool hostOnlySmb(const std::string& uri) {
  if (uri.rfind("smb://", 0) != 0) return false;
  auto slash = uri.find('/', 6);
  return slash == std::string::npos || slash + 1 == uri.size();
}

struct Request : std::enable_shared_from_this<Request> {
  uint64_t id = 0;
  std::string uri;
  std::shared_ptr<MountPrompts> prompts;
  MountService::Done done;
  GCancellable* cancellable = g_cancellable_new();
  GMountOperation* operation = g_mount_operation_new();
  gulong handlers[2] = {0, 0};
  MountReport report;
  std::vector<std::string> pendingShares;  // of a host-only address, still to mount
  std::string host;                        // "smb://host" of a host-only address
  bool finished = false;
  int passwordRequests = 0;              // asked so far, for the trace
  int stepPasswordRequests = 0;          // asked by the mount step under way
  std::string stepUri;                   // the address the step under way mounts
  std::function<void(uint64_t)> forget;  // drops the service's reference

  ~Request() {
    for (gulong h : handlers) {
      if (h != 0) g_signal_handler_disconnect(operation, h);
    }
    g_object_unref(operation);
    g_object_unref(cancellable);
  }

  void finish(int32_t status) {
    if (finished) return;
    finished = true;
    g_debug("request %llu: finished with %d", (unsigned long long)id, status);
    report.status = status;
    auto keep = shared_from_this();
    auto report_ = std::move(report);
    auto done_ = std::move(done);
    if (forget) forget(id);
    if (done_) done_(std::move(report_));
  }
};

// What GIO callbacks get: a weak reference to their request.
using Weak = std::weak_ptr<Request>;
Weak* hold(const std::shared_ptr<Request>& r) { return new Weak(r); }

void mountOne(const std::shared_ptr<Request>& r, const std::string& uri);

void onAskPassword(GMountOperation* op, const char* message, const char* user, const char* domain,
                   GAskPasswordFlags flags, gpointer data) {
  g_signal_stop_emission_by_name(op, "ask-password");
  auto r = static_cast<Weak*>(data)->lock();
  g_debug("request %llu: ask-password flags 0x%x", r ? (unsigned long long)r->id : 0ull,
          unsigned(flags));
  if (!r || !r->prompts) {
    g_debug("ask-password: nobody waits, aborted");
    g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
    return;
  }
  ++r->passwordRequests;
  PasswordRequest request;
  // gvfs asks again, with the same text, when the server refused the answer.
  request.repeated = ++r->stepPasswordRequests > 1;
  request.message = message ? message : "";
  request.address = r->stepUri;
  request.user = user ? user : "";
  request.domain = domain ? domain : "";
  request.needUser = (flags & G_ASK_PASSWORD_NEED_USERNAME) != 0;
  request.needDomain = (flags & G_ASK_PASSWORD_NEED_DOMAIN) != 0;
  request.needPassword = (flags & G_ASK_PASSWORD_NEED_PASSWORD) != 0;
  request.anonymousSupported = (flags & G_ASK_PASSWORD_ANONYMOUS_SUPPORTED) != 0;
  request.savingSupported = (flags & G_ASK_PASSWORD_SAVING_SUPPORTED) != 0;
  Weak weak = r;
  r->prompts->askPassword(request, [weak](PasswordReply reply) {
    auto r = weak.lock();
    if (!r || r->finished) return;
    GMountOperation* op = r->operation;
    if (reply.cancelled) {
      g_debug("request %llu: password request %d aborted", (unsigned long long)r->id,
              r->passwordRequests);
      g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
      return;
    }
    g_debug("request %llu: password request %d answered (%s, save %s)", (unsigned long long)r->id,
            r->passwordRequests, reply.anonymous ? "anonymous" : "user",
            reply.remember ? "permanently" : "never");
    if (reply.anonymous) {
      g_mount_operation_set_anonymous(op, TRUE);
      r->report.anonymous = true;
    } else {
      g_mount_operation_set_anonymous(op, FALSE);
      g_mount_operation_set_username(op, reply.user.c_str());
      g_mount_operation_set_domain(op, reply.domain.c_str());
      g_mount_operation_set_password(op, reply.password.c_str());
      r->report.anonymous = false;
    }
    g_mount_operation_set_password_save(
        op, reply.remember ? G_PASSWORD_SAVE_PERMANENTLY : G_PASSWORD_SAVE_NEVER);
    g_mount_operation_reply(op, G_MOUNT_OPERATION_HANDLED);
  });
}

void onAskQuestion(GMountOperation* op, const char* message, const char** choices, gpointer data) {
  g_signal_stop_emission_by_name(op, "ask-question");
  auto r = static_cast<Weak*>(data)->lock();
  g_debug("request %llu: ask-question", r ? (unsigned long long)r->id : 0ull);
  if (!r || !r->prompts) {
    g_debug("ask-question: nobody waits, aborted");
    g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
    return;
  }
  MountQuestion question;
  question.message = message ? message : "";
  for (const char** c = choices; c && *c; ++c) question.choices.emplace_back(*c);
  Weak weak = r;
  size_t count = question.choices.size();
  r->prompts->askQuestion(question, [weak, count](int choice) {
    auto r = weak.lock();
    if (!r || r->finished) return;
    if (choice < 0 || static_cast<size_t>(choice) >= count) {
      g_debug("request %llu: question aborted", (unsigned long long)r->id);
      g_mount_operation_reply(r->operation, G_MOUNT_OPERATION_ABORTED);
      return;
    }
    g_debug("request %llu: question answered with choice %d", (unsigned long long)r->id, choice);
    g_mount_operation_set_choice(r->operation, choice);
    g_mount_operation_reply(r->operation, G_MOUNT_OPERATION_HANDLED);
  });
}

void freeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

// The local path of the mount that holds `uri`, added to the report, then
// `next` runs.
void recordMountPoint(const std::shared_ptr<Request>& r, const std::string& uri,
                      std::function<void(const std::shared_ptr<Request>&)> next) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  struct Step {
    Weak request;
    std::function<void(const std::shared_ptr<Request>&)> next;
  };
  auto* step = new Step{r, std::move(next)};
  g_file_find_enclosing_mount_async(
      file, G_PRIORITY_DEFAULT, r->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        GError* error = nullptr;
        GMount* mount = g_file_find_enclosing_mount_finish(G_FILE(source), result, &error);
        auto r = step->request.lock();
        if (r && !r->finished && mount != nullptr) {
          GFile* root = g_mount_get_root(mount);
          if (char* path = g_file_get_path(root)) {
            r->report.mountPoints.emplace_back(path);
            g_free(path);
          }
          g_object_unref(root);
        }
        if (mount) g_object_unref(mount);
        if (error) g_error_free(error);
        if (r && !r->finished) step->next(r);
      },
      step);
  g_object_unref(file);
}

void mountNextShare(const std::shared_ptr<Request>& r) {
  if (r->pendingShares.empty()) {
    r->finish(0);
    return;
  }
  std::string share = r->pendingShares.front();
  r->pendingShares.erase(r->pendingShares.begin());
  char* escaped = g_uri_escape_string(share.c_str(), nullptr, FALSE);
  std::string uri = r->host + "/" + escaped;
  g_free(escaped);
  mountOne(r, uri);
}

// Lists the shares of the mounted server and asks which to mount.
void chooseShares(const std::shared_ptr<Request>& r) {
  GFile* server = g_file_new_for_uri((r->host + "/").c_str());
  g_file_enumerate_children_async(
      server, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME,
      G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, r->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        GFileEnumerator* list = g_file_enumerate_children_finish(G_FILE(source), result, &error);
        auto r = weak->lock();
        if (!r || r->finished) {
          if (list) g_object_unref(list);
          if (error) g_error_free(error);
          return;
        }
        if (list == nullptr) {
          int32_t status = statusOf(error);
          g_error_free(error);
          r->finish(status);
          return;
        }
        // A share list is a handful of entries: read it in one go.
        std::vector<std::string> shares;
        while (GFileInfo* info = g_file_enumerator_next_file(list, nullptr, nullptr)) {
          const char* name = g_file_info_get_display_name(info);
          std::string_view n = name ? name : "";
          // Administrative shares end in "$"; they are not for browsing.
          if (!n.empty() && n.back() != '$') shares.emplace_back(n);
          g_object_unref(info);
        }
        g_object_unref(list);
        Weak again = r;
        r->prompts->chooseShares(r->host.substr(6), shares,
                                 [again](std::optional<std::vector<std::string>> picked) {
                                   auto r = again.lock();
                                   if (!r || r->finished) return;
                                   if (!picked) {
                                     r->finish(kMountPromptCancelled);
                                     return;
                                   }
                                   r->pendingShares = std::move(*picked);
                                   mountNextShare(r);
                                 });
      },
      hold(r));
  g_object_unref(server);
}

void mountOne(const std::shared_ptr<Request>& r, const std::string& uri) {
  r->stepPasswordRequests = 0;
  r->stepUri = uri;
  GFile* file = g_file_new_for_uri(uri.c_str());
  struct Step {
    Weak request;
    std::string uri;
  };
  g_file_mount_enclosing_volume(
      file, G_MOUNT_MOUNT_NONE, r->operation, r->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        GError* error = nullptr;
        g_file_mount_enclosing_volume_finish(G_FILE(source), result, &error);
        int32_t status = statusOf(error);
        if (error) g_error_free(error);
        auto r = step->request.lock();
        if (!r || r->finished) return;
        bool ok = status == 0 || status == kMountAlreadyMounted;
        if (!r->host.empty() && step->uri == r->host) {
          // The server's share list is mounted (or was already).
          if (!ok) {
            r->finish(status);
            return;
          }
          chooseShares(r);
          return;
        }
        if (!ok) {
          r->finish(status);
          return;
        }
        recordMountPoint(r, step->uri, [status](const std::shared_ptr<Request>& r) {
          if (!r->host.empty()) {
            mountNextShare(r);
          } else {
            r->finish(status);
          }
        });
      },
      new Step{r, uri});
  g_object_unref(file);
}

}  // namespace

struct GioMountService::Impl {
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<Request>> requests;
};

GioMountService::GioMountService() : impl_(std::make_unique<Impl>()) {}

GioMountService::~GioMountService() {
  for (auto& [id, r] : impl_->requests) {
    r->finished = true;
    g_cancellable_cancel(r->cancellable);
  }
}

std::expected<uint64_t, int32_t> GioMountService::mount(const std::string& url,
                                                        std::shared_ptr<MountPrompts> prompts,
                                                        Done done) {
  std::string uri = gioUri(url);
  if (uri.rfind("smb://", 0) != 0 && uri.rfind("dav://", 0) != 0 && uri.rfind("davs://", 0) != 0) {
    return std::unexpected(kMountFailed);
  }
  auto r = std::make_shared<Request>();
  r->id = impl_->nextId++;
  r->uri = uri;
  r->prompts = std::move(prompts);
  r->done = std::move(done);
  r->forget = [impl = impl_.get()](uint64_t id) { impl->requests.erase(id); };
  r->handlers[0] = g_signal_connect_data(r->operation, "ask-password", G_CALLBACK(onAskPassword),
                                         hold(r), freeWeak, GConnectFlags(0));
  r->handlers[1] = g_signal_connect_data(r->operation, "ask-question", G_CALLBACK(onAskQuestion),
                                         hold(r), freeWeak, GConnectFlags(0));
  impl_->requests[r->id] = r;
  if (hostOnlySmb(uri)) {
    r->host = uri.back() == '/' ? uri.substr(0, uri.size() - 1) : uri;
    mountOne(r, r->host);
  } else {
    mountOne(r, uri);
  }
  return r->id;
}

void GioMountService::cancel(uint64_t id) {
  auto it = impl_->requests.find(id);
  if (it == impl_->requests.end()) return;
  auto r = it->second;
  impl_->requests.erase(it);
  r->finished = true;
  g_cancellable_cancel(r->cancellable);
  // A prompt still open is told that nobody waits for it any more.
  r->prompts.reset();
}

}  // namespace pw::platform
