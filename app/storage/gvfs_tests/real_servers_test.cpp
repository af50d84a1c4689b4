// Mounting through the desktop's gvfs against servers of the test's own: an
// SMB share served by smbd on 127.0.0.1:44500 with its own configuration and
// password database, and WebDAV folders served by rclone over HTTP with a
// user and over HTTPS with a self-signed certificate. Runs inside a session
// bus of its own with an unlocked keyring (gvfs_session.sh); skipped, saying
// why, when the bus, /dev/fuse or gvfs are missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "fake_mount_service.h"
#include "loopback_ports.h"
#include "storage/storage_dialog_model.h"
#include "test_support.h"

namespace pw::storage {
namespace {

using platform::testing::runUntil;
using platform::testing::TempDir;

constexpr const char* kPassword = "pw-Secret-4471";

std::string run(const QString& program, const QStringList& args, int* code = nullptr,
                const QByteArray& input = {}) {
  QProcess p;
  p.start(program, args);
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  p.waitForFinished(30000);
  if (code) *code = p.exitCode();
  return (p.readAllStandardOutput() + p.readAllStandardError()).toStdString();
}

// Whether the session's keyring has its default collection, unlocked: gvfs
// keeps a remembered password there, and asks again when it cannot.
bool keyringReady() {
  int code = 0;
  std::string out =
      run("gdbus",
          {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
           "/org/freedesktop/secrets/aliases/default", "--method",
           "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"},
          &code);
  return code == 0 && out.find("false") != std::string::npos;
}

// Whether a mount of gvfs-fuse has a folder for `share` (its name holds
// "share=<share>").
bool fuseShows(const std::string& runtime, const std::string& share) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(runtime + "/gvfs", ec)) {
    if (entry.path().filename().string().find("share=" + share) != std::string::npos) return true;
  }
  return false;
}

// Prompts that answer as a dialog does: later, from the event loop, not
// inside the request.
class LaterPrompts final : public platform::MountPrompts {
 public:
  explicit LaterPrompts(std::shared_ptr<testing::ScriptedPrompts> script)
      : script_(std::move(script)) {}
  void askPassword(const platform::PasswordRequest& request,
                   std::function<void(platform::PasswordReply)> reply) override {
    later([script = script_, request, reply] { script->askPassword(request, reply); });
  }
  void askQuestion(const platform::MountQuestion& question,
                   std::function<void(int)> reply) override {
    later([script = script_, question, reply] { script->askQuestion(question, reply); });
  }
  void chooseShares(const std::string& host, const std::vector<std::string>& shares,
                    std::function<void(std::optional<std::vector<std::string>>)> reply) override {
    later([script = script_, host, shares, reply] { script->chooseShares(host, shares, reply); });
  }

 private:
  static void later(std::function<void()> answer) {
    QTimer::singleShot(300, QCoreApplication::instance(), std::move(answer));
  }
  std::shared_ptr<testing::ScriptedPrompts> script_;
};

// A server process stopped at the end of the test.
class Server {
 public:
  bool start(const QString& program, const QStringList& args, int port) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // A session of its own: smbd with --no-process-group ends by signalling
    // its whole process group, which would otherwise be this test and the
    // test runner above it.
    process_.setChildProcessModifier([] { ::setsid(); });
    // Another server on the port (a second test run on this machine) would
    // answer in place of ours.
    if (platform::testing::loopbackListening(port)) {
      ADD_FAILURE() << "port " << port << " is taken already";
      return false;
    }
    process_.start(program, args);
    if (!process_.waitForStarted(10000)) return false;
    return QTest::qWaitFor([&] { return platform::testing::loopbackListening(port); }, 20000);
  }
  std::string output() { return process_.readAll().toStdString(); }
  ~Server() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(2000);
  }

 private:
  QProcess process_;
};

class RealServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::coreApplication();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("XDG_RUNTIME_DIR")) {
      GTEST_SKIP() << "no session bus of the test's own (run through gvfs_session.sh)";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
    if (!std::filesystem::exists("/usr/libexec/gvfsd") ||
        !std::filesystem::exists("/usr/libexec/gvfsd-fuse")) {
      GTEST_SKIP() << "gvfs (gvfsd, gvfsd-fuse) is not installed";
    }
    runtime = std::getenv("XDG_RUNTIME_DIR");
    // The keyring daemon starts with the session but makes its collection on
    // its own time; gvfs must find it unlocked when it stores or looks up.
    ASSERT_TRUE(QTest::qWaitFor(keyringReady, 20000)) << "the session's keyring is not unlocked";
    settingsPath = dir / "defaults.json";
    settings = std::make_unique<platform::SettingsStore>(settingsPath);
  }
  void TearDown() override {
    // Every mount of this session goes before its servers do.
    if (!runtime.empty()) run("gio", {"mount", "--unmount", "smb://127.0.0.1:44500/priv"});
    for (const auto& uri : unmount) run("gio", {"mount", "--unmount", QString::fromStdString(uri)});
  }

  bool startSmb() {
    std::string d = dir.path() + "/smb";
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share"})
      std::filesystem::create_directories(d + "/" + sub);
    std::ofstream(d + "/share/hello.txt") << "hello";
    std::ofstream conf(d + "/smb.conf");
    conf << "[global]\n  netbios name = PWTEST\n  workgroup = WORKGROUP\n"
         << "  security = user\n  map to guest = never\n  smb ports = 44500\n"
         << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
         << "  private dir = " << d << "/private\n  lock directory = " << d << "/lock\n"
         << "  state directory = " << d << "/state\n  cache directory = " << d << "/cache\n"
         << "  pid directory = " << d << "/pid\n  ncalrpc dir = " << d << "/ncalrpc\n"
         << "  log file = " << d << "/log.%m\n  passdb backend = tdbsam:" << d
         << "/private/passdb.tdb\n  disable spoolss = yes\n  load printers = no\n"
         << "  printing = bsd\n  printcap name = /dev/null\n  server role = standalone server\n"
         << "[priv]\n  path = " << d << "/share\n  read only = no\n  valid users = root\n";
    conf.close();
    int code = 0;
    std::string out =
        run("smbpasswd", {"-c", QString::fromStdString(d + "/smb.conf"), "-s", "-a", "root"}, &code,
            QByteArray(kPassword) + "\n" + kPassword + "\n");
    if (code != 0) {
      ADD_FAILURE() << "smbpasswd: " << out;
      return false;
    }
    return smbd.start(
        "smbd", {"-F", "--no-process-group", "-s", QString::fromStdString(d + "/smb.conf")}, 44500);
  }

  std::unique_ptr<StorageConnections> registry(platform::MountService& mounts) {
    return std::make_unique<StorageConnections>(
        StorageEnvironment{*settings, mounts, platform::systemClock(),
                           [] { return sources::Device::mounted(); }, [] { return false; }});
  }

  struct Outcome {
    bool done = false;
    int32_t status = -1;
    std::vector<std::string> points;
  };
  Outcome connect(StorageConnections& r, const ServerAddress& a, bool remember, bool silent,
                  std::shared_ptr<platform::MountPrompts> prompts) {
    Outcome o;
    r.connect(
        a, remember, silent,
        [&](int32_t s, std::vector<std::string> p) {
          o.done = true;
          o.status = s;
          o.points = std::move(p);
        },
        std::move(prompts));
    EXPECT_TRUE(QTest::qWaitFor([&] { return o.done; }, 45000)) << a.key();
    return o;
  }

  TempDir dir;
  std::string runtime;
  std::string settingsPath;
  std::unique_ptr<platform::SettingsStore> settings;
  Server smbd;
  std::vector<std::string> unmount;
};

platform::PasswordReply login(bool remember) {
  platform::PasswordReply reply;
  reply.user = "root";
  reply.domain = "WORKGROUP";
  reply.password = kPassword;
  reply.remember = remember;
  return reply;
}

TEST_F(RealServersTest, SmbLoginRememberedInTheKeyringOnly) {
  ASSERT_TRUE(startSmb());
  platform::GioMountService gio;
  auto r = registry(gio);
  auto address = *ServerAddress::parse("smb://127.0.0.1:44500/priv");

  // A scripted log-in with "记住密码", answered later as the dialog does.
  auto script = std::make_shared<testing::ScriptedPrompts>();
  script->passwords.push_back(login(true));
  auto o = connect(*r, address, true, false, std::make_shared<LaterPrompts>(script));
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(script->passwordRequests.size(), 1u);
  ASSERT_EQ(o.points.size(), 1u);
  EXPECT_EQ(o.points[0].rfind(runtime + "/gvfs/", 0), 0u) << o.points[0];
  EXPECT_EQ(platform::gvfsShareName(std::filesystem::path(o.points[0]).filename()), "priv");
  std::ifstream hello(o.points[0] + "/hello.txt");
  std::string text;
  hello >> text;
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(settings->stringList("mounts:smb://127.0.0.1:44500/priv"), o.points);
  EXPECT_EQ(r->servers(), std::vector<ServerAddress>{address});

  // The password is in the keyring, and nowhere in our settings.
  int code = 0;
  std::string found =
      run("secret-tool", {"search", "--all", "--unlock", "server", "127.0.0.1"}, &code);
  EXPECT_NE(found.find(kPassword), std::string::npos) << found;
  std::ifstream file(settingsPath);
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("mounts:smb://127.0.0.1:44500/priv"), std::string::npos);
  EXPECT_EQ(stored.find(kPassword), std::string::npos);

  // Mounting again finds it mounted.
  auto again = connect(*r, address, true, false, std::make_shared<testing::ScriptedPrompts>());
  EXPECT_TRUE(again.status == 17 || again.status == 0) << again.status;

  // Unmounted, a silent mount logs in with what the keyring holds.
  run("gio", {"mount", "--unmount", "smb://127.0.0.1:44500/priv"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fuseShows(runtime, "priv"); }, 20000));
  auto silent = connect(*r, address, true, true, nullptr);
  ASSERT_EQ(silent.status, 0);
  ASSERT_EQ(silent.points.size(), 1u);
  EXPECT_EQ(silent.points, o.points);
  // The share is mounted again: gvfs reads it without asking. (Right after
  // a remount gvfs-fuse may still answer the folder with I/O errors, so the
  // file is read through gvfs itself.)
  int read = -1;
  std::string content = run("gio", {"cat", "smb://127.0.0.1:44500/priv/hello.txt"}, &read);
  EXPECT_EQ(read, 0) << content;
  EXPECT_NE(content.find("hello"), std::string::npos) << content;
}

TEST_F(RealServersTest, SmbWrongPasswordWithoutKeyringFails) {
  ASSERT_TRUE(startSmb());
  platform::GioMountService gio;
  auto r = registry(gio);
  auto address = *ServerAddress::parse("smb://127.0.0.1:44500/priv");
  // A silent mount with nothing kept asks once, is refused, and fails.
  run("secret-tool", {"clear", "server", "127.0.0.1"});
  // 取消 at the log-in: the dialog says the connection was cancelled.
  {
    auto prompts = std::make_shared<testing::ScriptedPrompts>();  // answers 取消
    StorageDialogActions actions;
    actions.prompts = [prompts] { return prompts; };
    StorageDialogModel model(*r, nullptr, {}, false, actions);
    model.connect(address, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r->connecting(); }, 45000));
    EXPECT_EQ(model.state().message, "已取消连接");
    EXPECT_FALSE(prompts->passwordRequests.empty());
    EXPECT_TRUE(r->servers().empty());
  }

  auto silent = connect(*r, address, false, true, nullptr);
  EXPECT_EQ(silent.status, -128);
  auto prompts = std::make_shared<testing::ScriptedPrompts>();
  auto wrong = login(false);
  wrong.password = "wrong";
  prompts->passwords.push_back(wrong);
  auto o = connect(*r, address, false, false, prompts);
  EXPECT_EQ(o.status, platform::kMountPermissionDenied);
  EXPECT_EQ(prompts->passwordRequests.size(), 1u) << "gvfs's second ask is not shown";
  EXPECT_TRUE(o.points.empty());
  EXPECT_FALSE(settings->stringList("mounts:smb://127.0.0.1:44500/priv"));

  // A wrong password with "记住密码", through the dialog, answered later as
  // the dialog's prompt does: the attempt ends with the refusal, the form
  // keeps its address, and the keyring keeps nothing.
  {
    auto script = std::make_shared<testing::ScriptedPrompts>();
    auto remembered = login(true);
    remembered.password = "wrong-remembered";
    script->passwords.push_back(remembered);
    auto later = std::make_shared<LaterPrompts>(script);
    StorageDialogActions actions;
    actions.prompts = [later] { return later; };
    StorageDialogModel model(*r, nullptr, {}, false, actions);
    model.setInput("smb://127.0.0.1:44500/priv");
    model.connectForm();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r->connecting(); }, 45000));
    EXPECT_EQ(model.state().message, StorageDialogModel::kRefused);
    EXPECT_TRUE(model.state().problem);
    EXPECT_EQ(model.state().input, "smb://127.0.0.1:44500/priv");
    EXPECT_EQ(script->passwordRequests.size(), 1u);
    EXPECT_TRUE(r->servers().empty());
    int code = 0;
    std::string kept =
        run("secret-tool", {"search", "--all", "--unlock", "server", "127.0.0.1"}, &code);
    EXPECT_EQ(kept.find("wrong-remembered"), std::string::npos) << kept;
  }
}

// WebDAV with a user: a wrong password ends with the refusal too, not with
// a failure number.
TEST_F(RealServersTest, WebDavWrongPasswordIsRefused) {
  if (QStandardPaths::findExecutable("rclone").isEmpty()) GTEST_SKIP() << "rclone is missing";
  std::filesystem::create_directories(dir.path() + "/dav/team");
  int port = platform::testing::freeLoopbackPort();
  Server http;
  ASSERT_TRUE(http.start("rclone",
                         {"serve", "webdav", QString::fromStdString(dir.path() + "/dav"), "--addr",
                          QString("127.0.0.1:%1").arg(port), "--user", "dav", "--pass", kPassword},
                         port))
      << http.output();
  platform::GioMountService gio;
  auto r = registry(gio);
  auto plain = *ServerAddress::parse(QString("http://127.0.0.1:%1/team/").arg(port).toStdString());
  unmount.push_back(QString("dav://127.0.0.1:%1/team/").arg(port).toStdString());
  auto prompts = std::make_shared<testing::ScriptedPrompts>();
  auto wrong = login(false);
  wrong.user = "dav";
  wrong.password = "wrong";
  prompts->passwords.push_back(wrong);
  StorageDialogActions actions;
  actions.prompts = [prompts] { return prompts; };
  StorageDialogModel model(*r, nullptr, {}, false, actions);
  model.connect(plain, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !r->connecting(); }, 45000));
  EXPECT_EQ(model.state().message, StorageDialogModel::kRefused);
  EXPECT_TRUE(model.state().problem);
  EXPECT_EQ(prompts->passwordRequests.size(), 1u);
}

TEST_F(RealServersTest, WebDavOverHttpAndHttps) {
  if (QStandardPaths::findExecutable("rclone").isEmpty()) GTEST_SKIP() << "rclone is missing";
  std::string root = dir.path() + "/dav/team";
  std::filesystem::create_directories(root + "/docs");
  std::ofstream(root + "/docs/readme.txt") << "dav";
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  int code = 0;
  std::string out =
      run("openssl",
          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
           "-keyout", QString::fromStdString(key), "-out", QString::fromStdString(cert)},
          &code);
  ASSERT_EQ(code, 0) << out;
  int httpPort = platform::testing::freeLoopbackPort();
  int httpsPort = platform::testing::freeLoopbackPort();
  Server http, https;
  QString served = QString::fromStdString(dir.path() + "/dav");
  ASSERT_TRUE(
      http.start("rclone",
                 {"serve", "webdav", served, "--addr", QString("127.0.0.1:%1").arg(httpPort),
                  "--user", "dav", "--pass", kPassword},
                 httpPort))
      << http.output();
  ASSERT_TRUE(
      https.start("rclone",
                  {"serve", "webdav", served, "--addr", QString("127.0.0.1:%1").arg(httpsPort),
                   "--cert", QString::fromStdString(cert), "--key", QString::fromStdString(key)},
                  httpsPort))
      << https.output();
  platform::GioMountService gio;
  auto r = registry(gio);

  auto plain =
      *ServerAddress::parse(QString("http://127.0.0.1:%1/team/docs/").arg(httpPort).toStdString());
  unmount.push_back(QString("dav://127.0.0.1:%1/team/docs/").arg(httpPort).toStdString());
  auto prompts = std::make_shared<testing::ScriptedPrompts>();
  auto reply = login(false);
  reply.user = "dav";
  prompts->passwords.push_back(reply);
  auto o = connect(*r, plain, true, false, prompts);
  ASSERT_EQ(o.status, 0);
  ASSERT_EQ(o.points.size(), 1u);
  EXPECT_EQ(o.points[0].rfind(runtime + "/gvfs/", 0), 0u) << o.points[0];
  // gvfs mounts the server's WebDAV root: the folder lies below it, and the
  // mount is named by its host.
  EXPECT_TRUE(std::filesystem::exists(o.points[0] + "/team/docs/readme.txt")) << o.points[0];
  EXPECT_EQ(platform::gvfsShareName(std::filesystem::path(o.points[0]).filename()), "127.0.0.1");

  // HTTPS with a certificate nobody signed: a silent mount says "No" and
  // fails; the user's "Yes" mounts it.
  auto secure =
      *ServerAddress::parse(QString("https://127.0.0.1:%1/team/").arg(httpsPort).toStdString());
  unmount.push_back(QString("davs://127.0.0.1:%1/team/").arg(httpsPort).toStdString());
  auto refused = connect(*r, secure, false, true, nullptr);
  EXPECT_NE(refused.status, 0);
  auto trusting = std::make_shared<testing::ScriptedPrompts>();
  trusting->choices.push_back(0);
  auto yes = connect(*r, secure, false, false, trusting);
  ASSERT_EQ(yes.status, 0);
  ASSERT_FALSE(trusting->questions.empty());
  ASSERT_EQ(yes.points.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(yes.points[0] + "/team/docs/readme.txt"));
}

}  // namespace
}  // namespace pw::storage
