#include "gio_applications.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace pw::app {

namespace {

std::string contentType(const std::string& path) {
  std::string type;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  if (info) {
    if (const char* read = g_file_info_get_content_type(info)) type = read;
    g_object_unref(info);
  }
  g_object_unref(file);
  if (type.empty()) {
    gchar* guessed = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    if (guessed) type = guessed;
    g_free(guessed);
  }
  return type;
}

// Whether `app` runs in a terminal window.
bool needsTerminal(GAppInfo* app) {
  return G_IS_DESKTOP_APP_INFO(app) &&
         g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(app), "Terminal");
}

bool launch(GAppInfo* app, const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  bool launched = g_app_info_launch(app, files, nullptr, nullptr);
  g_list_free(files);
  g_object_unref(file);
  return launched;
}

}  // namespace

DefaultLaunch launchDefault(const std::string& path) {
  std::string type = contentType(path);
  if (type.empty()) return DefaultLaunch::noApplication;
  GAppInfo* chosen = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (!chosen) return DefaultLaunch::noApplication;
  bool terminal = needsTerminal(chosen);
  bool launched = launch(chosen, path);
  DefaultLaunch outcome = launched   ? DefaultLaunch::launched
                          : terminal ? DefaultLaunch::noApplication
                                     : DefaultLaunch::failed;
  if (outcome == DefaultLaunch::noApplication) {
    GList* apps = g_app_info_get_all_for_type(type.c_str());
    for (GList* item = apps; item; item = item->next) {
      auto* other = static_cast<GAppInfo*>(item->data);
      if (g_app_info_equal(other, chosen) || needsTerminal(other)) continue;
      if (launch(other, path)) {
        outcome = DefaultLaunch::launched;
        break;
      }
    }
    g_list_free_full(apps, g_object_unref);
  }
  g_object_unref(chosen);
  return outcome;
}

std::vector<ApplicationChoice> applicationsFor(const std::string& path) {
  std::vector<ApplicationChoice> choices;
  std::string type = contentType(path);
  if (type.empty()) return choices;
  GList* apps = g_app_info_get_all_for_type(type.c_str());
  for (GList* item = apps; item; item = item->next) {
    auto* app = static_cast<GAppInfo*>(item->data);
    const char* id = g_app_info_get_id(app);
    const char* name = g_app_info_get_display_name(app);
    if (id) choices.push_back({id, name ? name : id});
  }
  g_list_free_full(apps, g_object_unref);
  return choices;
}

std::optional<std::string> launchApplication(const std::string& id, const std::string& path) {
  GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
  if (!app) return "找不到应用程序“" + id + "”。";
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  bool launched = g_app_info_launch(G_APP_INFO(app), files, nullptr, &error);
  std::optional<std::string> text;
  if (!launched) text = error && error->message ? error->message : "无法打开“" + path + "”。";
  if (error) g_error_free(error);
  g_list_free(files);
  g_object_unref(file);
  g_object_unref(app);
  return text;
}

}  // namespace pw::app
