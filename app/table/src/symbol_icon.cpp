#include "table/symbol_icon.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QStandardPaths>
#include <utility>
#include <vector>

// The bundled symbols live in this library: their resource is registered
// by hand, as nothing else of its object file is referenced.
inline void initSymbolResources() { Q_INIT_RESOURCE(symbols); }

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
    // File commands: the tag dialog and the transfer window.
    {"xmark.circle", "window-close-symbolic"},
    {"tray", "folder-download-symbolic"},
    {"exclamationmark.circle", "emblem-important-symbolic"},
    // Storage connections.
    {"server.rack", "network-server-symbolic"},
    {"icloud", "weather-overcast-symbolic"},
    {"minus.circle", "list-remove-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"network", "network-workgroup-symbolic"},
    {"externaldrive.connected.to.line.below", "folder-remote-symbolic"},
    // Result views: placeholders, tile marks, list title and options.
    {"magnifyingglass", "system-search-symbolic"},
    {"folder", "folder-symbolic"},
    {"folder.badge.questionmark", "dialog-question-symbolic"},
    {"folder.badge.magnifyingglass", "folder-saved-search-symbolic"},
    {"star.fill", "starred-symbolic"},
    {"film.mark", "camera-video-symbolic"},
    {"externaldrive.badge.xmark", "drive-removable-media-symbolic"},
    {"internaldrive", "drive-harddisk-symbolic"},
    {"externaldrive", "drive-removable-media-symbolic"},
    {"eye", "view-reveal-symbolic"},
    {"eye.slash", "view-conceal-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"slider.horizontal.3", "emblem-system-symbolic"},
    {"ellipsis.circle", "view-more-horizontal-symbolic"},
    {"minus", "list-remove-symbolic"},
    {"plus", "list-add-symbolic"},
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
    initSymbolResources();
    return true;
  }();
  (void)ready;
  // Looked up once per symbol: views ask for them on every paint. Kept to
  // the end of the process (never destroyed after the theme's loader).
  static auto* icons = new QHash<QString, QIcon>();
  auto known = icons->constFind(symbol);
  if (known != icons->constEnd()) return *known;
  const QString name = themeIconName(symbol);
  QIcon icon = name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
  // A symbol the theme lacks may be one of our own.
  if (icon.isNull()) {
    const QString bundled = QStringLiteral(":/symbols/") + symbol + QStringLiteral(".svg");
    if (QFile::exists(bundled)) icon = QIcon(bundled);
  }
  icons->insert(symbol, icon);
  return icon;
}

namespace {
int pixmapsMade = 0;
}  // namespace

QPixmap symbolPixmap(const QString& symbol, QSize size, qreal ratio) {
  struct Key {
    QString symbol;
    QSize size;
    qreal ratio;
    bool operator==(const Key&) const = default;
  };
  struct Made {
    Key key;
    QPixmap pixmap;
  };
  // A handful of symbols at one or two sizes: a short list is the quickest
  // to look through. Kept to the end of the process, as the icons are.
  static auto* made = new std::vector<Made>();
  const Key key{symbol, size, ratio};
  for (const Made& m : *made) {
    if (m.key == key) return m.pixmap;
  }
  ++pixmapsMade;
  QPixmap pixmap = symbolIcon(symbol).pixmap(size, ratio);
  made->push_back({key, pixmap});
  return pixmap;
}

int symbolPixmapsMade() { return pixmapsMade; }

QPixmap tinted(QPixmap pixmap, const QColor& colour) {
  if (pixmap.isNull()) return pixmap;
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), colour);
  painter.end();
  return pixmap;
}

QIcon tinted(const QIcon& icon, const QColor& colour) {
  if (icon.isNull()) return icon;
  return QIcon(tinted(icon.pixmap(QSize(32, 32)), colour));
}

}  // namespace pw::table
