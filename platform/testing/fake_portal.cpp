// A stand-in for the desktop portal's global shortcuts, for the hot-key
// tests. It owns org.freedesktop.portal.Desktop on the session bus it is
// started on (meant to be a bus of its own: dbus-run-session), answers
// CreateSession and BindShortcuts through Request objects as the portal does,
// and talks to the test over its standard streams:
//
//   it writes   "ready <bus address>"           once the name is owned
//               "session <path>"                a session was created
//               "bind <session> <id> <description> <trigger>"  per shortcut
//               "close <session>"               a session was closed
//   it reads    "activate <id>"                 Activated on every open session
//               "close-all"                     the portal ends every session
//
// Fields of a written line are separated by tabs. Options: --version N (the
// interface's version property; 0 leaves the interface out altogether),
// --refuse-session, --refuse-bind (the user said no), --unbound (success
// without the shortcut), --early (each Response goes out before the method's
// reply, as a racing portal may), --no-name (the bus without any portal: the
// name is never taken).
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// GDBus checks incoming calls against these signatures before it runs a handler, which is why the
// handlers unpack their parameters without testing types. A signature changed here must be changed
// in the matching g_variant_get or g_variant_new format as well.
const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// One object with this interface is registered for each session created. Declaring Closed only
// describes the signal; closeSession() emits it.
const char* kSessionIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
  </interface>
</node>)xml";

// State shared by all handlers. main() sets the options before the loop runs, and the handlers run
// on that one main loop, so no lock is needed.
struct Portal {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* session_info = nullptr;
  guint version = 1;
  bool refuse_session = false;
  bool refuse_bind = false;
  bool unbound = false;
  bool early = false;
  bool no_name = false;
  // Paths of the open sessions: createSession() adds them, closeSession() removes them, and
  // BindShortcuts is accepted only for a path found here.
  std::set<std::string> sessions;
  std::set<guint> session_objects;
  // Counts the tokens made up for callers that sent none, so that their paths differ.
  int serial = 0;
};

Portal portal;

// Standard output is fully buffered when it is a pipe, so without the flush a test would wait for
// a line still held in this process.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The path a Request or Session of `sender` with `token` lives at.
std::string handlePath(const char* kind, const char* sender, const std::string& token) {
  // Object path elements allow only letters, digits and underscores, so the unique name ":1.42"
  // becomes "1_42". With kind "request" and token "abc" the path ends in "/request/1_42/abc". The
  // caller can work this out beforehand and listen there before it makes the call.
  std::string s = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return std::string("/org/freedesktop/portal/desktop/") + kind + "/" + s + "/" + token;
}

// The lookup fails when the key is absent or is not a string, and then "t1", "t2" and so on are
// used. The found token is borrowed from options; returning a std::string copies it, so options
// may be released afterwards.
std::string tokenOf(GVariant* options, const char* key) {
  const char* token = nullptr;
  if (options && g_variant_lookup(options, key, "&s", &token) && token) return token;
  return "t" + std::to_string(++portal.serial);
}

// Sends the outcome to the caller alone, not to the whole bus. The "@" in the format hands over
// the floating results, so callers must not release them.
void respond(const char* sender, const std::string& request, guint32 code, GVariant* results) {
  g_dbus_connection_emit_signal(portal.bus, sender, request.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", code, results), nullptr);
}

void closeSession(const std::string& path, bool tell) {
  // An unknown or already closed path ends here, so a session is reported closed once.
  if (!portal.sessions.erase(path)) return;
  if (tell) {
    g_dbus_connection_emit_signal(portal.bus, nullptr, path.c_str(),
                                  "org.freedesktop.portal.Session", "Closed",
                                  g_variant_new_parsed("(@a{sv} {},)"), nullptr);
  }
  say("close\t" + path);
}

void sessionCall(GDBusConnection*, const char*, const char* path, const char*, const char* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // The client asked for this itself, so no Closed signal is sent back. The empty reply goes out
  // whether or not the session was still open.
  if (std::strcmp(method, "Close") == 0) closeSession(path, false);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kSessionTable = {sessionCall, nullptr, nullptr, {}};

// Answers in two steps: the method reply carries the request path, and the Response signal at that
// path carries the outcome. Messages on one connection keep their order, so the place of the reply
// in this function decides which the client sees first. Replying uses up the invocation, so
// exactly one of the two early checks may do it.
void createSession(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* options = g_variant_get_child_value(parameters, 0);
  std::string request = handlePath("request", sender, tokenOf(options, "handle_token"));
  std::string session = handlePath("session", sender, tokenOf(options, "session_handle_token"));
  g_variant_unref(options);
  if (!portal.early) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  }
  if (portal.refuse_session) {
    // A refusal still gets its reply and a Response, but no session is recorded or reported.
    respond(sender, request, 2, g_variant_new_parsed("@a{sv} {}"));
  } else {
    // Recorded before the Response goes out, so a client that binds as soon as it hears of the
    // session finds it known.
    portal.sessions.insert(session);
    guint id = g_dbus_connection_register_object(portal.bus, session.c_str(),
                                                 portal.session_info->interfaces[0], &kSessionTable,
                                                 nullptr, nullptr, nullptr);
    if (id) portal.session_objects.insert(id);
    say("session\t" + session);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The handle travels as a plain string here, not as an object path value.
    g_variant_builder_add(&results, "{sv}", "session_handle",
                          g_variant_new_string(session.c_str()));
    respond(sender, request, 0, g_variant_builder_end(&results));
  }
  if (portal.early) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  }
}

void bindShortcuts(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const char* session = nullptr;
  GVariant* shortcuts = nullptr;
  const char* parent = nullptr;
  GVariant* options = nullptr;
  // The "&" fields are borrowed from parameters and must not be freed, while the "@" fields are
  // new references that both ways out of this function release.
  g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
  std::string request = handlePath("request", sender, tokenOf(options, "handle_token"));
  // An unknown session fails the call itself: the client gets a D-Bus error, and no Response
  // follows, with or without --early.
  if (!portal.sessions.count(session)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "no such session");
    g_variant_unref(shortcuts);
    g_variant_unref(options);
    return;
  }
  if (!portal.early) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  }
  GVariantBuilder bound;
  // The type is given in full because the array stays empty with --unbound, and an empty array has
  // no element to take its type from.
  g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  // g_variant_iter_next, unlike g_variant_iter_loop, leaves each value to the caller, hence the
  // unref at the end of the body.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    // A failed lookup leaves these as they are, so a missing property is written as an empty field
    // and the line keeps its number of tabs.
    const char* description = "";
    const char* trigger = "";
    g_variant_lookup(properties, "description", "&s", &description);
    g_variant_lookup(properties, "preferred_trigger", "&s", &trigger);
    // Written before the options are looked at, so the test sees what was asked for even when the
    // bind is refused or left unbound.
    say(std::string("bind\t") + session + "\t" + id + "\t" + description + "\t" + trigger);
    GVariantBuilder item;
    g_variant_builder_init(&item, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&item, "{sv}", "description", g_variant_new_string(description));
    g_variant_builder_add(&item, "{sv}", "trigger_description", g_variant_new_string(trigger));
    // A builder must be either ended or cleared to give up its memory; ending it also moves the
    // item into the list.
    if (!portal.unbound)
      g_variant_builder_add(&bound, "(s@a{sv})", id, g_variant_builder_end(&item));
    else
      g_variant_builder_clear(&item);
    g_variant_unref(properties);
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
  respond(sender, request, portal.refuse_bind ? 1 : 0, g_variant_builder_end(&results));
  if (portal.early) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  }
  g_variant_unref(shortcuts);
  g_variant_unref(options);
}

// Every branch must answer the invocation, or the caller would wait until its call times out.
void methodCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "CreateSession") == 0) {
    createSession(sender, parameters, invocation);
  } else if (std::strcmp(method, "BindShortcuts") == 0) {
    bindShortcuts(sender, parameters, invocation);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* getProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError** error, gpointer) {
  if (std::strcmp(name, "version") == 0) return g_variant_new_uint32(portal.version);
  // GDBus expects the error to be set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable kTable = {methodCall, getProperty, nullptr, {}};

// Handles one line per call. Returning TRUE keeps the watch in place and FALSE removes it.
gboolean readCommand(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  // The end of the input stops the main loop, so the process ends when the test closes the pipe or
  // dies.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  // g_strstrip works in place and also drops the line ending; the text is copied before the line
  // is freed. A read without a line gives an empty command, which matches nothing below.
  std::string command = line ? g_strstrip(line) : "";
  g_free(line);
  if (command.rfind("activate ", 0) == 0) {
    // Nine is the length of "activate " with its space, so "activate copy" gives "copy". The id is
    // not compared with those bound, so a test can also activate an unknown one.
    std::string id = command.substr(9);
    for (const std::string& session : portal.sessions) {
      g_dbus_connection_emit_signal(portal.bus, nullptr, "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                    g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(),
                                                  guint64(1), g_variant_new_parsed("@a{sv} {}")),
                                    nullptr);
    }
    // The signals are flushed before the line is written, so a test that reads "activated" knows
    // they have left this process. The line comes even when no session is open.
    g_dbus_connection_flush_sync(portal.bus, nullptr, nullptr);
    say("activated\t" + id);
  } else if (command == "close-all") {
    // closeSession() erases from portal.sessions, which would invalidate the loop's iterator and
    // the path it was passed, so the loop runs over a copy.
    auto open = portal.sessions;
    for (const std::string& session : open) closeSession(session, true);
    g_dbus_connection_flush_sync(portal.bus, nullptr, nullptr);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as its value and does nothing when it comes last. The value must be
    // a number, as std::stoul throws otherwise.
    if (a == "--version" && i + 1 < argc) portal.version = guint(std::stoul(argv[++i]));
    if (a == "--refuse-session") portal.refuse_session = true;
    if (a == "--refuse-bind") portal.refuse_bind = true;
    if (a == "--unbound") portal.unbound = true;
    if (a == "--early") portal.early = true;
    if (a == "--no-name") portal.no_name = true;
  }
  GError* error = nullptr;
  portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!portal.bus) {
    std::fprintf(stderr, "fake portal: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  portal.session_info = g_dbus_node_info_new_for_xml(kSessionIntrospection, nullptr);
  // Registered before the name is requested, so whoever sees the name appear finds the object
  // already there.
  if (portal.version > 0) {
    g_dbus_connection_register_object(portal.bus, "/org/freedesktop/portal/desktop",
                                      info->interfaces[0], &kTable, nullptr, nullptr, nullptr);
  }
  GVariant* owned = nullptr;
  // Starts as 1, the answer that counts as success, so that --no-name, which never asks, passes
  // the check below.
  guint32 reply = 1;
  if (!portal.no_name)
    owned = g_dbus_connection_call_sync(
        portal.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  // Covers both a call that failed and a bus that answered without giving the name.
  if ((!owned && !portal.no_name) || reply != 1) {
    std::fprintf(stderr, "fake portal: the name is taken\n");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  // Hang-up and error are watched too, so that a closed pipe wakes readCommand() and lets it quit
  // the loop.
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), readCommand, loop);
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // Written last, once the input is watched, so a test may send commands as soon as it reads this
  // line. The address field is empty when the variable is not set.
  say(std::string("ready\t") + (address ? address : ""));
  g_main_loop_run(loop);
  return 0;
}
