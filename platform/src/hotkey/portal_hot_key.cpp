// Ctrl+Alt+Space through the desktop portal (org.freedesktop.portal.Desktop
// on the session bus), for Wayland sessions where no client may grab keys.
//
// The portal answers CreateSession and BindShortcuts with the path of a
// Request object and later emits that object's Response signal (code 0 for
// success, 1 when the user declined, 2 otherwise). The path is known in
// advance from our unique bus name and the handle_token we pass, so the
// Response subscription exists before the call is made and an early answer is
// not lost; should the portal answer with another path, that one is followed.
//
// Every asynchronous step carries the generation of the grab it belongs to;
// a step of a grab released since is dropped, so a late answer neither arms
// a released key nor reports a failure nobody asked about.
#include <gio/gio.h>

#include <memory>

#include "platform/search_shortcut.h"

namespace pw::platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kShortcutId = "search";
constexpr const char* kDescription = "搜索文件";
// The trigger written as the desktop portal's shortcut notation expects it.
constexpr const char* kTrigger = "CTRL+ALT+space";

class PortalHotKey final : public HotKeyGrab {
 public:
  explicit PortalHotKey(std::string address)
      : state_(std::make_shared<State>()), address_(std::move(address)) {}

  ~PortalHotKey() override {
    release();
    state_->drop();
  }

  bool install(HotKeyEvents events) override {
    State& s = *state_;
    if (!s.bus && !s.connect(address_)) return false;
    s.events = std::move(events);
    s.phase = Phase::checking;
    s.listen();
    // The interface is there when its version property can be read.
    std::weak_ptr<State> weak = state_;
    s.call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
           [weak](GVariant* reply) {
             auto s = weak.lock();
             if (!s) return;
             guint32 version = 0;
             if (reply) {
               GVariant* value = nullptr;
               g_variant_get(reply, "(v)", &value);
               if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
                 version = g_variant_get_uint32(value);
               }
               g_variant_unref(value);
             }
             s->checked(version);
           });
    return true;
  }

  bool grab() override {
    State& s = *state_;
    ++s.generation;
    s.wanted = true;
    if (s.phase == Phase::ready) s.createSession();
    return true;
  }

  void release() override {
    State& s = *state_;
    ++s.generation;
    s.wanted = false;
    s.closeSession();
  }

 private:
  enum class Phase { idle, checking, ready, unavailable };

  // What the asynchronous callbacks reach through a weak reference.
  struct State : std::enable_shared_from_this<State> {
    GDBusConnection* bus = nullptr;
    HotKeyEvents events;
    Phase phase = Phase::idle;
    uint64_t generation = 0;   // of the last grab() or release()
    bool wanted = false;       // a grab() not released since
    std::string session;       // the open session's path
    bool bound = false;        // the portal bound our shortcut in `session`
    guint activated = 0;       // subscription to Activated
    guint closed = 0;          // subscription to the session's Closed
    guint response = 0;        // subscription to the pending Request
    std::string responsePath;  // the pending Request's path
    std::function<void(guint32, GVariant*)> onResponse;
    uint64_t requests = 0;  // counts request() calls, so a reply finds its own
    int tokens = 0;

    bool connect(const std::string& address) {
      GError* error = nullptr;
      if (address.empty()) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      } else {
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // A bus of our own that goes away must not end the process.
        if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
      }
      if (error) g_error_free(error);
      return bus != nullptr;
    }

    void drop() {
      for (guint* id : {&activated, &closed, &response}) {
        if (*id && bus) g_dbus_connection_signal_unsubscribe(bus, *id);
        *id = 0;
      }
      if (bus) g_object_unref(bus);
      bus = nullptr;
    }

    void listen() {
      if (activated) return;
      activated = g_dbus_connection_signal_subscribe(
          bus, kPortal, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &State::onActivated, new std::weak_ptr<State>(weak_from_this()), &State::freeWeak);
    }

    void checked(guint32 version) {
      if (phase != Phase::checking) return;
      if (version < 1) {
        phase = Phase::unavailable;
        wanted = false;
        if (events.failed) events.failed(HotKeyFailure::unavailable);
        return;
      }
      phase = Phase::ready;
      if (wanted) createSession();
    }

    // "pw" and a number: unique among our requests on this connection.
    std::string token() { return "pw" + std::to_string(++tokens); }

    std::string handlePath(const char* kind, const std::string& token) const {
      std::string sender = g_dbus_connection_get_unique_name(bus);
      if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
      for (char& c : sender) {
        if (c == '.') c = '_';
      }
      return std::string(kPortalPath) + "/" + kind + "/" + sender + "/" + token;
    }

    void fail(uint64_t of) {
      if (of != generation) return;
      wanted = false;
      closeSession();
      if (events.failed) events.failed(HotKeyFailure::refused);
    }

    void createSession() {
      closeSession();
      uint64_t of = generation;
      std::string sessionToken = token();
      std::string requestToken = token();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token",
                            g_variant_new_string(requestToken.c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(sessionToken.c_str()));
      request(requestToken, "CreateSession", g_variant_new("(a{sv})", &options), of,
              [this, of](guint32 code, GVariant* results) {
                const char* handle = nullptr;
                if (code != 0 || !results ||
                    !(g_variant_lookup(results, "session_handle", "&s", &handle) ||
                      g_variant_lookup(results, "session_handle", "&o", &handle)) ||
                    !g_variant_is_object_path(handle)) {
                  fail(of);
                  return;
                }
                openSession(handle);
                bind(of);
              });
    }

    void openSession(const std::string& path) {
      session = path;
      closed = g_dbus_connection_signal_subscribe(
          bus, kPortal, kSession, "Closed", session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &State::onClosed, new std::weak_ptr<State>(weak_from_this()), &State::freeWeak);
    }

    void bind(uint64_t of) {
      std::string requestToken = token();
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(kDescription));
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                            g_variant_new_string(kTrigger));
      GVariantBuilder shortcuts;
      g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
      g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &properties);
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token",
                            g_variant_new_string(requestToken.c_str()));
      request(requestToken, "BindShortcuts",
              g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options), of,
              [this, of](guint32 code, GVariant* results) {
                if (code != 0 || !results || !holdsOurs(results)) {
                  fail(of);
                  return;
                }
                bound = true;
              });
    }

    // Whether the "shortcuts" the portal bound hold ours.
    static bool holdsOurs(GVariant* results) {
      GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
      if (!list) return false;
      bool found = false;
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const char* id = nullptr;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        if (std::string_view(id) == kShortcutId) found = true;
        g_variant_unref(properties);
      }
      g_variant_unref(list);
      return found;
    }

    void closeSession() {
      endRequest();
      if (closed) g_dbus_connection_signal_unsubscribe(bus, closed);
      closed = 0;
      bound = false;
      if (session.empty() || !bus) return;
      g_dbus_connection_call(bus, kPortal, session.c_str(), kSession, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      session.clear();
    }

    void endRequest() {
      if (response && bus) g_dbus_connection_signal_unsubscribe(bus, response);
      response = 0;
      responsePath.clear();
      onResponse = nullptr;
    }

    // Calls a portal method that answers through a Request object; `done`
    // gets the Response's code and results (code 2 and none when the call
    // itself failed).
    void request(const std::string& requestToken, const char* method, GVariant* parameters,
                 uint64_t of, std::function<void(guint32, GVariant*)> done) {
      endRequest();
      onResponse = std::move(done);
      uint64_t serial = ++requests;
      follow(handlePath("request", requestToken));
      std::weak_ptr<State> weak = weak_from_this();
      call(kPortalPath, kShortcuts, method, parameters, G_VARIANT_TYPE("(o)"),
           [weak, of, serial](GVariant* reply) {
             auto s = weak.lock();
             // Dropped when the grab was released, or the Response came first
             // and the next request is under way.
             if (!s || of != s->generation || serial != s->requests || !s->onResponse) return;
             if (!reply) {
               auto done = std::move(s->onResponse);
               s->endRequest();
               done(2, nullptr);
               return;
             }
             const char* path = nullptr;
             g_variant_get(reply, "(&o)", &path);
             if (path != s->responsePath) s->follow(path);
           });
    }

    void follow(const std::string& path) {
      if (response) g_dbus_connection_signal_unsubscribe(bus, response);
      responsePath = path;
      response = g_dbus_connection_signal_subscribe(
          bus, kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &State::onRequestResponse, new std::weak_ptr<State>(weak_from_this()), &State::freeWeak);
    }

    // An asynchronous method call; `done` gets the reply, or null on error.
    void call(const char* path, const char* interface, const char* method, GVariant* parameters,
              const GVariantType* type, std::function<void(GVariant*)> done) {
      auto* step = new std::function<void(GVariant*)>(std::move(done));
      g_dbus_connection_call(
          bus, kPortal, path, interface, method, parameters, type, G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(GVariant*)>> step(
                static_cast<std::function<void(GVariant*)>*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) g_error_free(error);
            (*step)(reply);
            if (reply) g_variant_unref(reply);
          },
          step);
    }

    static void freeWeak(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }

    static std::shared_ptr<State> from(gpointer data) {
      return static_cast<std::weak_ptr<State>*>(data)->lock();
    }

    static void onRequestResponse(GDBusConnection*, const char*, const char* path, const char*,
                                  const char*, GVariant* parameters, gpointer data) {
      auto s = from(data);
      if (!s || path != s->responsePath || !s->onResponse ||
          !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
      }
      guint32 code = 2;
      GVariant* results = nullptr;
      g_variant_get(parameters, "(u@a{sv})", &code, &results);
      auto done = std::move(s->onResponse);
      s->endRequest();
      done(code, results);
      g_variant_unref(results);
    }

    static void onActivated(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, gpointer data) {
      auto s = from(data);
      if (!s || !s->bound || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
        return;
      }
      const char* session = nullptr;
      const char* id = nullptr;
      g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
      if (session != s->session || std::string_view(id) != kShortcutId) return;
      if (s->events.pressed) s->events.pressed();
    }

    static void onClosed(GDBusConnection*, const char*, const char* path, const char*, const char*,
                         GVariant*, gpointer data) {
      auto s = from(data);
      if (!s || path != s->session) return;
      // The portal ended the session: the shortcut is gone.
      s->session.clear();
      s->fail(s->generation);
    }
  };

  std::shared_ptr<State> state_;
  std::string address_;
};

}  // namespace

std::unique_ptr<HotKeyGrab> portalHotKey(std::string busAddress) {
  return std::make_unique<PortalHotKey>(std::move(busAddress));
}

}  // namespace pw::platform
