// A mount service that keeps its requests until the test answers them, and
// prompts that answer from a script, for the registry's and the dialog's
// tests.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_service.h"

namespace pw::storage::testing {

class FakeMountService final : public platform::MountService {
 public:
  struct Request {
    uint64_t id;
    std::string url;
    std::shared_ptr<platform::MountPrompts> prompts;
    Done done;
  };

  std::expected<uint64_t, int32_t> mount(const std::string& url,
                                         std::shared_ptr<platform::MountPrompts> prompts,
                                         Done done) override {
    started.push_back(url);
    if (refuseWith) return std::unexpected(*refuseWith);
    uint64_t id = nextId++;
    pending[id] = Request{id, url, std::move(prompts), std::move(done)};
    return id;
  }
  void cancel(uint64_t id) override {
    cancelled.push_back(id);
    pending.erase(id);
  }
  // Reports request `id` (the oldest pending one when 0); false when there
  // is none.
  bool answer(platform::MountReport report, uint64_t id = 0) {
    if (pending.empty()) return false;
    auto it = id == 0 ? pending.begin() : pending.find(id);
    if (it == pending.end()) return false;
    Request r = std::move(it->second);
    pending.erase(it);
    r.done(std::move(report));
    return true;
  }
  // Asks pending request `id` (the oldest when 0) for a log-in, as the
  // server's side of a mount does; the reply once it came, none before or
  // when there is no such request.
  std::optional<platform::PasswordReply> askPassword(platform::PasswordRequest request,
                                                     uint64_t id = 0) {
    auto it = id == 0 ? pending.begin() : pending.find(id);
    if (it == pending.end()) return std::nullopt;
    std::optional<platform::PasswordReply> answer;
    it->second.prompts->askPassword(
        request, [&answer](platform::PasswordReply r) { answer = std::move(r); });
    return answer;
  }
  // Reports a request that was cancelled, as a slow system might.
  static void lateReport(const Request& r, platform::MountReport report) { r.done(report); }

  std::vector<std::string> started;  // every url asked for, in order
  std::vector<uint64_t> cancelled;
  std::map<uint64_t, Request> pending;
  std::optional<int32_t> refuseWith;
  uint64_t nextId = 1;
};

// Prompts that answer from queues filled by the test; what was asked is kept.
class ScriptedPrompts final : public platform::MountPrompts {
 public:
  void askPassword(const platform::PasswordRequest& request,
                   std::function<void(platform::PasswordReply)> reply) override {
    passwordRequests.push_back(request);
    platform::PasswordReply answer;
    answer.cancelled = true;
    if (!passwords.empty()) {
      answer = passwords.front();
      passwords.pop_front();
    }
    reply(answer);
  }
  void askQuestion(const platform::MountQuestion& question,
                   std::function<void(int)> reply) override {
    questions.push_back(question);
    int answer = -1;
    if (!choices.empty()) {
      answer = choices.front();
      choices.pop_front();
    }
    reply(answer);
  }
  void chooseShares(const std::string&, const std::vector<std::string>& offered,
                    std::function<void(std::optional<std::vector<std::string>>)> reply) override {
    shareLists.push_back(offered);
    reply(picks);
  }

  std::deque<platform::PasswordReply> passwords;
  std::deque<int> choices;
  std::optional<std::vector<std::string>> picks;
  std::vector<platform::PasswordRequest> passwordRequests;
  std::vector<platform::MountQuestion> questions;
  std::vector<std::vector<std::string>> shareLists;
};

}  // namespace pw::storage::testing
