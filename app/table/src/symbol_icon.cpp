#include "table/symbol_icon.h"

#include <QStandardPaths>
#include <utility>

namespace pw::table {
namespace {

constexpr std::pair<const char*, const char*> kThemeNames[] = {
    {"folder.fill", "folder"},
    {"doc.text.fill", "text-x-generic"},
    {"photo.fill", "image-x-generic"},
    {"film.fill", "video-x-generic"},
    {"waveform", "audio-x-generic"},
    {"archivebox.fill", "package-x-generic"},
    {"chevron.down", "pan-down-symbolic"},
    {"chevron.right", "pan-end-symbolic"},
    {"chevron.up", "pan-up-symbolic"},
    // Storage connections.
    {"server.rack", "network-server-symbolic"},
    {"icloud", "weather-overcast-symbolic"},
    {"minus.circle", "list-remove-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"network", "network-workgroup-symbolic"},
    {"externaldrive.connected.to.line.below", "folder-remote-symbolic"},
};

}  // namespace

QString themeIconName(const QString& symbol) {
  for (const auto& [name, theme] : kThemeNames) {
    if (symbol == QLatin1String(name)) return QString::fromLatin1(theme);
  }
  return {};
}

QIcon symbolIcon(const QString& symbol) {
  static const bool ready = [] {
    // Platforms without a desktop theme (offscreen) know no icon folders.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& folder :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory)) {
      if (!paths.contains(folder)) paths.push_back(folder);
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    return true;
  }();
  (void)ready;
  const QString name = themeIconName(symbol);
  return name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
}

}  // namespace pw::table
