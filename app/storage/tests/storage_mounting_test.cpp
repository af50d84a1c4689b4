// Connecting, cancelling and the reconnection loop, over the fake mount
// service and the manual clock.
#include <gtest/gtest.h>

#include "storage/storage_dialog_model.h"
#include "storage_test_support.h"

namespace pw::storage {
namespace {

using namespace std::chrono_literals;
using platform::MountReport;
using testing::address;
using testing::networkDevice;
using testing::Rig;
using testing::settle;

struct Outcome {
  int calls = 0;
  int32_t status = 0;
  std::vector<std::string> mountPoints;
  StorageConnections::Completion completion() {
    return [this](int32_t s, std::vector<std::string> m) {
      ++calls;
      status = s;
      mountPoints = std::move(m);
    };
  }
};

TEST(StorageMountingTest, WhatASuccessfulConnectionRecords) {
  struct Case {
    bool remember;
    bool silent;
    bool moved;     // the server is first among the remembered ones
    bool recorded;  // its mount points are stored
  };
  const Case cases[] = {{true, false, true, true},
                        {false, false, false, false},
                        {false, true, false, true},
                        {true, true, true, true}};
  for (const auto& c : cases) {
    Rig rig;
    auto registry = rig.make();
    registry->save(address("smb://other/s"), true);
    Outcome outcome;
    auto server = address("smb://127.0.0.1:44500/priv");
    registry->connect(server, c.remember, c.silent, outcome.completion());
    EXPECT_TRUE(registry->connecting());
    ASSERT_EQ(rig.mounts.started, std::vector<std::string>{"smb://127.0.0.1:44500/priv"});
    ASSERT_TRUE(rig.mounts.answer({0, {"/run/user/0/gvfs/smb-share:server=127.0.0.1,share=priv"}}));
    EXPECT_FALSE(registry->connecting());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(registry->servers().front() == server, c.moved);
    EXPECT_EQ(registry->servers().size(), c.moved ? 2u : 1u);
    EXPECT_EQ(rig.settings.stringList(mountsKey(server)).has_value(), c.recorded)
        << c.remember << c.silent;
  }
}

TEST(StorageMountingTest, FailuresRecordNothingAndASecondConnectIsIgnored) {
  Rig rig;
  auto registry = rig.make();
  auto server = address("smb://h/s");
  Outcome first, second;
  registry->connect(server, true, false, first.completion());
  registry->connect(address("smb://h/t"), true, false, second.completion());
  EXPECT_EQ(rig.mounts.started.size(), 1u);  // the second never reached the service
  ASSERT_TRUE(rig.mounts.answer({13, {}}));
  EXPECT_EQ(first.status, 13);
  EXPECT_EQ(second.calls, 0);
  EXPECT_TRUE(registry->servers().empty());
  EXPECT_FALSE(rig.settings.stringList(mountsKey(server)));
  // An immediate refusal is reported at once and leaves nothing in flight.
  rig.mounts.refuseWith = 5;
  Outcome refused;
  registry->connect(server, true, false, refused.completion());
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.status, 5);
  EXPECT_FALSE(registry->connecting());
}

// A log-in the server refuses: the mount asks again for the same step. That
// second request is not shown; the attempt ends with the refusal in the
// dialog, marked as a problem, nothing is remembered, and the form keeps its
// address for the next try. gvfs reports such an end as a cancelled prompt
// (-128) or as permission denied (13).
TEST(StorageMountingTest, ARefusedLogInEndsTheAttemptWithItsOwnMessage) {
  struct Case {
    const char* name;
    bool askedAgain;
    int32_t status;
    std::string message;
    bool problem;
  };
  const Case cases[] = {
      {"asked again, then a cancelled prompt", true, platform::kMountPromptCancelled,
       StorageDialogModel::kRefused, true},
      {"asked again, then permission denied", true, platform::kMountPermissionDenied,
       StorageDialogModel::kRefused, true},
      {"permission denied at once", false, platform::kMountPermissionDenied,
       StorageDialogModel::kRefused, true},
      {"the log-in cancelled by the user", false, platform::kMountPromptCancelled,
       StorageDialogModel::kCancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto registry = rig.make();
    auto prompts = std::make_shared<testing::ScriptedPrompts>();
    platform::PasswordReply wrong;
    wrong.user = "root";
    wrong.password = "wrong";
    wrong.remember = true;
    prompts->passwords.push_back(wrong);
    StorageDialogActions actions;
    actions.prompts = [prompts] { return prompts; };
    StorageDialogModel model(*registry, nullptr, {}, false, actions);
    model.setInput("smb://nas/Media");
    model.setRemember(true);
    model.connectForm();
    ASSERT_TRUE(registry->connecting());

    platform::PasswordRequest login;
    login.message = "Password required for share Media on nas";
    login.needUser = login.needPassword = login.savingSupported = true;
    auto first = rig.mounts.askPassword(login);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->cancelled);
    EXPECT_EQ(first->password, "wrong");
    if (c.askedAgain) {
      login.repeated = true;  // the same text again: the server refused it
      auto second = rig.mounts.askPassword(login);
      ASSERT_TRUE(second.has_value());
      EXPECT_TRUE(second->cancelled) << "the refusal ends the attempt";
    }
    EXPECT_EQ(prompts->passwordRequests.size(), 1u) << "the user is asked once";
    ASSERT_TRUE(rig.mounts.answer({c.status, {}}));
    settle();
    EXPECT_FALSE(registry->connecting());
    EXPECT_EQ(model.state().message, c.message);
    EXPECT_EQ(model.state().problem, c.problem);
    EXPECT_EQ(model.state().input, "smb://nas/Media") << "the form keeps its fields";
    EXPECT_TRUE(model.state().remember);
    EXPECT_TRUE(registry->servers().empty());
    EXPECT_FALSE(rig.settings.stringList(mountsKey(address("smb://nas/Media"))));
  }
}

TEST(StorageMountingTest, CancelEndsTheRequestAndItsReportIsIgnored) {
  Rig rig;
  auto registry = rig.make();
  Outcome outcome;
  registry->connect(address("smb://h/s"), true, false, outcome.completion());
  auto request = rig.mounts.pending.begin()->second;
  registry->cancel();
  EXPECT_FALSE(registry->connecting());
  EXPECT_EQ(rig.mounts.cancelled, std::vector<uint64_t>{request.id});
  testing::FakeMountService::lateReport(request, {0, {"/m"}});
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_TRUE(registry->servers().empty());
  registry->cancel();  // nothing in flight: nothing happens
  EXPECT_EQ(rig.mounts.cancelled.size(), 1u);
}

TEST(StorageMountingTest, SilentMountsAnswerOnlyAsStored) {
  // A silent mount refuses a log-in unless the server's recorded log-in was
  // anonymous, answers one request at most and says "No" to questions.
  Rig rig;
  auto registry = rig.make();
  auto server = address("smb://h/s");
  platform::PasswordRequest login;
  login.needPassword = login.needUser = true;
  login.anonymousSupported = true;
  auto ask = [&](platform::MountPrompts& prompts) {
    platform::PasswordReply got;
    prompts.askPassword(login, [&](platform::PasswordReply r) { got = r; });
    return got;
  };
  registry->connect(server, false, true, {});
  auto prompts = rig.mounts.pending.begin()->second.prompts;
  EXPECT_TRUE(ask(*prompts).cancelled);
  int choice = 7;
  prompts->askQuestion({"Certificate?", {"Yes", "_No"}}, [&](int c) { choice = c; });
  EXPECT_EQ(choice, 1);
  prompts->askQuestion({"Go on?", {"Continue"}}, [&](int c) { choice = c; });
  EXPECT_EQ(choice, -1);
  // The user logs in anonymously once, remembered; silent mounts then may too.
  ASSERT_TRUE(rig.mounts.answer({0, {"/m"}, false}));
  registry->connect(server, true, false, {});
  ASSERT_TRUE(rig.mounts.answer({0, {"/m"}, true}));
  EXPECT_EQ(rig.settings.stringList("anonymousServers"), std::vector<std::string>{server.key()});
  registry->connect(server, false, true, {});
  prompts = rig.mounts.pending.begin()->second.prompts;
  auto reply = ask(*prompts);
  EXPECT_FALSE(reply.cancelled);
  EXPECT_TRUE(reply.anonymous);
  EXPECT_TRUE(ask(*prompts).cancelled);  // no password loop
}

class ReconnectLoopTest : public ::testing::Test {
 protected:
  // Moves the manual clock in steps of `step`, letting the loop run after
  // each.
  void advance(std::chrono::nanoseconds total, std::chrono::nanoseconds step = 1s) {
    for (std::chrono::nanoseconds done{0}; done < total; done += step) {
      rig.clock.advance(step);
      settle();
    }
  }
  Rig rig;
  std::unique_ptr<StorageConnections> registry = rig.make();
};

TEST_F(ReconnectLoopTest, SlowServersAreMountedOneAfterTheOther) {
  auto a = address("smb://a/x");
  auto b = address("https://b/y/");
  registry->save(b, true);
  registry->save(a, true);  // a is first
  registry->reconnect(a, true);
  registry->reconnect(b, true);
  settle();
  ASSERT_EQ(rig.mounts.started, std::vector<std::string>{"smb://a/x"});
  advance(10s);  // a is slow: b waits
  EXPECT_EQ(rig.mounts.started.size(), 1u);
  ASSERT_TRUE(rig.mounts.answer({5, {}}));
  advance(1s);  // at most one poll later, b starts
  EXPECT_EQ(rig.mounts.started, (std::vector<std::string>{"smb://a/x", "https://b/y/"}));
  ASSERT_TRUE(rig.mounts.answer({0, {"/g/y"}}));
  // The silent mount recorded b's mount point: with it mounted, the next
  // pass leaves b alone and mounts a again.
  rig.devices = {networkDevice("y", "/g/y")};
  advance(StorageConnections::kPassInterval + 10s, 10s);
  EXPECT_EQ(rig.mounts.started,
            (std::vector<std::string>{"smb://a/x", "https://b/y/", "smb://a/x"}));
}

TEST_F(ReconnectLoopTest, AUserMountInFlightMakesThePassSkipEveryServer) {
  registry->save(address("smb://a/x"), true);
  registry->save(address("smb://b/y"), true);
  registry->connect(address("smb://user/z"), false, false, {});
  registry->reconnect(address("smb://a/x"), true);
  registry->reconnect(address("smb://b/y"), true);
  settle();
  EXPECT_EQ(rig.mounts.started, std::vector<std::string>{"smb://user/z"});
  ASSERT_TRUE(rig.mounts.answer({0, {}}));
  advance(60s, 10s);
  EXPECT_EQ(rig.mounts.started.size(), 1u);  // tried again only in the next pass
  advance(StorageConnections::kPassInterval - 60s + 10s, 10s);
  EXPECT_EQ(rig.mounts.started.size(), 2u);
}

TEST_F(ReconnectLoopTest, ServersThatAreNotTriedSilently) {
  // Plain HTTP, Low Power and a recorded mount point that is mounted.
  auto http = address("http://h/dav/");
  auto smb = address("smb://a/x");
  registry->save(http, true);
  registry->save(smb, true);
  ASSERT_TRUE(rig.settings.set(mountsKey(smb), std::vector<std::string>{"/g/x"}));
  rig.devices = {networkDevice("x", "/g/x")};
  registry->reconnect(http, true);
  registry->reconnect(smb, true);
  settle();
  EXPECT_TRUE(rig.mounts.started.empty());
  EXPECT_TRUE(registry->reconnecting());
  rig.devices.clear();  // the user unmounted it; Low Power holds it back
  rig.lowPower = true;
  advance(StorageConnections::kPassInterval + 10s, 10s);
  EXPECT_TRUE(rig.mounts.started.empty());
  rig.lowPower = false;
  registry->scheduleReconnect();  // a window opened: an immediate pass
  settle();
  EXPECT_EQ(rig.mounts.started, std::vector<std::string>{"smb://a/x"});
}

TEST_F(ReconnectLoopTest, NoAutomaticServerMeansNoLoop) {
  auto a = address("smb://a/x");
  registry->save(a, true);
  registry->reconnect(a, true);
  settle();
  EXPECT_TRUE(registry->reconnecting());
  ASSERT_TRUE(rig.mounts.answer({0, {}}));
  registry->reconnect(a, false);
  settle();
  EXPECT_FALSE(registry->reconnecting());
  advance(StorageConnections::kPassInterval, 30s);
  EXPECT_EQ(rig.mounts.started.size(), 1u);
  EXPECT_EQ(rig.clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace pw::storage
