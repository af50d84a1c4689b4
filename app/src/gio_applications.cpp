/*
 * Finds the applications for a file through GIO and starts them on it. contentTypeOf() gives the
 * type by which launchDefault() and applicationsFor() look applications up, and the three
 * launching functions all go through launch(). GIO's objects are held by plain pointers and
 * released by hand, so a new early return must release what is held by then. Strings are copied
 * out before their owner is released.
 */
#include "gio_applications.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/error.h"

namespace pw::app {

std::string contentTypeOf(const std::string& path) {
  std::string type;
  GFile* file = g_file_new_for_path(path.c_str());
  // Errors are not asked for: a file that cannot be queried gives a null info, and the type is
  // guessed below.
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  if (info) {
    if (const char* read = g_file_info_get_content_type(info)) type = read;
    g_object_unref(info);
  }
  g_object_unref(file);
  if (type.empty()) {
    // No data is passed, so the name alone decides; the returned string is ours to free.
    gchar* guessed = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    if (guessed) type = guessed;
    g_free(guessed);
  }
  return type;
}

namespace {

// Whether `app` runs in a terminal window.
bool needsTerminal(GAppInfo* app) {
  return G_IS_DESKTOP_APP_INFO(app) &&
         g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(app), "Terminal");
}

// Launches `app` on `path`; GIO's error text, if any, goes to `error`.
bool launch(GAppInfo* app, const std::string& path, std::string* error = nullptr) {
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  GError* failure = nullptr;
  bool launched = g_app_info_launch(app, files, nullptr, &failure);
  if (failure && error && failure->message) *error = failure->message;
  if (failure) g_error_free(failure);
  // Frees the list's nodes only; the file in it has its own reference, dropped next.
  g_list_free(files);
  g_object_unref(file);
  return launched;
}

// The text of a launch that failed without saying why.
std::string cannotOpen(const std::string& path) { return "无法打开“" + path + "”。"; }

}  // namespace

DefaultLaunch launchDefault(const std::string& path) {
  std::string type = contentTypeOf(path);
  if (type.empty()) return DefaultLaunch::noApplication;
  // FALSE also accepts applications that take plain paths and no URIs.
  GAppInfo* chosen = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (!chosen) return DefaultLaunch::noApplication;
  bool terminal = needsTerminal(chosen);
  bool launched = launch(chosen, path);
  // A failed default that needs a terminal counts as no application, which starts the search
  // below. Any other failed default is reported as failed, and no other application is tried in
  // its place.
  DefaultLaunch outcome = launched   ? DefaultLaunch::launched
                          : terminal ? DefaultLaunch::noApplication
                                     : DefaultLaunch::failed;
  if (outcome == DefaultLaunch::noApplication) {
    GList* apps = g_app_info_get_all_for_type(type.c_str());
    for (GList* item = apps; item; item = item->next) {
      auto* other = static_cast<GAppInfo*>(item->data);
      // The default has already failed, and another terminal application would need what the
      // default lacked.
      if (g_app_info_equal(other, chosen) || needsTerminal(other)) continue;
      if (launch(other, path)) {
        outcome = DefaultLaunch::launched;
        break;
      }
    }
    // The list comes with a reference to each application; the break above ends here too.
    g_list_free_full(apps, g_object_unref);
  }
  g_object_unref(chosen);
  return outcome;
}

std::vector<ApplicationChoice> applicationsFor(const std::string& path) {
  std::vector<ApplicationChoice> choices;
  std::set<std::string> listed;
  std::string type = contentTypeOf(path);
  if (!type.empty()) {
    GList* apps = g_app_info_get_all_for_type(type.c_str());
    for (GList* item = apps; item; item = item->next) {
      auto* app = static_cast<GAppInfo*>(item->data);
      const char* id = g_app_info_get_id(app);
      const char* name = g_app_info_get_display_name(app);
      // Applications without an id are left out, as launchApplication() finds them by it. insert()
      // tells whether the id is new, so a repeated one is listed once.
      if (id && listed.insert(id).second) choices.push_back({id, name ? name : id, true});
    }
    g_list_free_full(apps, g_object_unref);
  }
  std::vector<ApplicationChoice> others;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* app = static_cast<GAppInfo*>(item->data);
    const char* id = g_app_info_get_id(app);
    // The ids registered for the type are in `listed` already, so no application appears in both
    // parts.
    if (!id || listed.contains(id) || !g_app_info_should_show(app)) continue;
    if (!g_app_info_supports_files(app) && !g_app_info_supports_uris(app)) continue;
    const char* name = g_app_info_get_display_name(app);
    listed.insert(id);
    others.push_back({id, name ? name : id, false});
  }
  g_list_free_full(all, g_object_unref);
  // Only the others are sorted, by the bytes of their names; the registered ones stay in front in
  // GIO's order.
  std::sort(others.begin(), others.end(),
            [](const ApplicationChoice& a, const ApplicationChoice& b) { return a.name < b.name; });
  choices.insert(choices.end(), others.begin(), others.end());
  return choices;
}

std::optional<std::string> launchApplication(const std::string& id, const std::string& path) {
  GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
  // Null when no usable desktop file has this id.
  if (!app) return "找不到应用程序“" + id + "”。";
  std::string error;
  bool launched = launch(G_APP_INFO(app), path, &error);
  g_object_unref(app);
  if (launched) return std::nullopt;
  return error.empty() ? cannotOpen(path) : error;
}

std::optional<std::string> launchProgram(const std::string& program, const std::string& path) {
  // GIO starts programs through a helper of its own, which reports nothing
  // of a program that cannot run: that is asked first.
  if (::access(program.c_str(), X_OK) != 0) return platform::errnoDescription(errno);
  // The program's path quoted for GIO's command line, which appends the file.
  gchar* quoted = g_shell_quote(program.c_str());
  GError* failure = nullptr;
  // Unquoted, "/opt/my tool" would be read as the program "/opt/my" with the argument "tool".
  GAppInfo* app =
      g_app_info_create_from_commandline(quoted, nullptr, G_APP_INFO_CREATE_NONE, &failure);
  g_free(quoted);
  std::string error;
  if (failure && failure->message) error = failure->message;
  if (failure) g_error_free(failure);
  // Without an app the launch is skipped, and `error` keeps the reason the command line was
  // refused.
  bool launched = app && launch(app, path, &error);
  if (app) g_object_unref(app);
  if (launched) return std::nullopt;
  return error.empty() ? cannotOpen(path) : error;
}

}  // namespace pw::app
