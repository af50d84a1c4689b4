#include "app/look.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <initializer_list>
#include <map>

#include "table/symbol_icon.h"

namespace pw::app {

namespace {

QPalette& platformPalette() {
  static QPalette palette;
  return palette;
}

const std::map<QString, QString>& symbolTable() {
  static const std::map<QString, QString> table = {
      {"magnifyingglass", "system-search-symbolic"},
      {"folder", "folder-symbolic"},
      {"folder.fill", "folder-symbolic"},
      {"house", "user-home-symbolic"},
      {"doc", "text-x-generic-symbolic"},
      {"doc.text.fill", "text-x-generic-symbolic"},
      {"photo", "image-x-generic-symbolic"},
      {"photo.fill", "image-x-generic-symbolic"},
      {"film", "video-x-generic-symbolic"},
      {"film.fill", "video-x-generic-symbolic"},
      {"music.note", "audio-x-generic-symbolic"},
      {"waveform", "audio-x-generic-symbolic"},
      {"archivebox.fill", "package-x-generic-symbolic"},
      {"arrow.down.circle", "folder-download-symbolic"},
      {"menubar.dock.rectangle", "user-desktop-symbolic"},
      {"trash", "user-trash-symbolic"},
      {"clock", "document-open-recent-symbolic"},
      {"star", "starred-symbolic"},
      {"laptopcomputer", "computer-symbolic"},
      {"internaldrive", "drive-harddisk-symbolic"},
      {"externaldrive", "drive-removable-media-symbolic"},
      {"server.rack", "network-server-symbolic"},
      {"square.grid.2x2", "view-grid-symbolic"},
      {"list.bullet", "view-list-symbolic"},
      {"rectangle.split.3x1", "view-dual-symbolic"},
      {"rectangle.bottomthird.inset.filled", "view-paged-symbolic"},
      {"slider.horizontal.3", "emblem-system-symbolic"},
      {"externaldrive.badge.plus", "list-add-symbolic"},
      {"folder.badge.magnifyingglass", "system-search-symbolic"},
      {"chevron.left", "go-previous-symbolic"},
      {"chevron.right", "go-next-symbolic"},
      {"sidebar.right", "view-dual-symbolic"},
  };
  return table;
}

bool isDarkPalette(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < 128;
}

// Fusion, with outlines that show on a dark palette. Fusion draws the edge
// of check boxes, radio buttons, text fields and buttons a little darker
// than the window: on a dark window, black on black. Those are drawn here
// over a lighter window colour, which gives them a grey edge.
class LookStyle final : public QProxyStyle {
 public:
  LookStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (!option || !outlined(element) || !isDarkPalette(option->palette) ||
        (!drawLifted<QStyleOptionButton>(element, option, painter, widget) &&
         !drawLifted<QStyleOptionFrame>(element, option, painter, widget) &&
         !drawLifted<QStyleOptionToolButton>(element, option, painter, widget) &&
         !drawLifted<QStyleOption>(element, option, painter, widget))) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
  }

  // Qt's own pictures of the tool bar and menu bar extension buttons, read
  // as the PNGs they are. Qt reads them with their format left to guess,
  // which loads every image format plugin installed to ask each whether it
  // knows the file: every window's menu bar asks for them when it is made,
  // on the way to the first frame.
  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                     const QWidget* widget) const override {
    QIcon made;
    if (icon == SP_ToolBarHorizontalExtensionButton) {
      made = pngIcon(QGuiApplication::isRightToLeft() ? "toolbar-ext-h-rtl-" : "toolbar-ext-h-",
                     {8, 16, 32});
    } else if (icon == SP_ToolBarVerticalExtensionButton) {
      made = pngIcon("toolbar-ext-v-", {5, 10, 20});
    }
    return made.isNull() ? QProxyStyle::standardIcon(icon, option, widget) : made;
  }

 private:
  // The pictures of Qt's common style named `stem` + size + ".png".
  static QIcon pngIcon(const char* stem, std::initializer_list<int> sizes) {
    QIcon icon;
    for (int size : sizes) {
      QImageReader reader(
          QStringLiteral(":/qt-project.org/styles/commonstyle/images/%1%2.png").arg(stem).arg(size),
          "png");
      reader.setAutoDetectImageFormat(false);
      const QImage image = reader.read();
      if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
  }

  static bool outlined(PrimitiveElement element) {
    return element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton ||
           element == PE_FrameLineEdit || element == PE_PanelButtonCommand ||
           element == PE_PanelButtonTool || element == PE_FrameGroupBox;
  }
  // Draws `element` with a copy of `option` of its own type whose window
  // colour is lifted; false when `option` is not of type O.
  template <typename O>
  bool drawLifted(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                  const QWidget* widget) const {
    const auto* typed = qstyleoption_cast<const O*>(option);
    if (!typed) return false;
    O lifted(*typed);
    lifted.palette.setColor(QPalette::Window, QColor(0x9a, 0x9a, 0xa0));
    QProxyStyle::drawPrimitive(element, &lifted, painter, widget);
    return true;
  }
};

}  // namespace

void setUpLook() {
  // Offscreen and minimal platforms name no icon folders: give the XDG ones.
  QStringList paths = QIcon::themeSearchPaths();
  QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (const QString& dir : dataDirs.split(':', Qt::SkipEmptyParts)) {
    if (!paths.contains(dir + "/icons")) paths << dir + "/icons";
  }
  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName("Adwaita");
  platformPalette() = QApplication::palette();
  QApplication::setStyle(new LookStyle);
  QFont font("Noto Sans");
  font.setFamilies({"Noto Sans", "Noto Sans CJK SC", "DejaVu Sans"});
  font.setPointSizeF(10);
  QApplication::setFont(font);
}

QString freedesktopName(const QString& symbol) {
  auto it = symbolTable().find(symbol);
  return it == symbolTable().end() ? QString() : it->second;
}

QIcon symbolIcon(const QString& symbol) {
  QString name = freedesktopName(symbol);
  if (!name.isEmpty() && QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return table::symbolIcon(symbol);  // the shared table's, or one of our own
}

QIcon symbolIcon(const QString& symbol, const QColor& tint) {
  QIcon icon = symbolIcon(symbol);
  if (icon.isNull()) return icon;
  QPixmap pixmap = icon.pixmap(QSize(32, 32));
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), tint);
  painter.end();
  return QIcon(pixmap);
}

QColor teal(bool dark) {
  return dark ? QColor::fromRgbF(0.28f, 0.81f, 0.77f) : QColor::fromRgbF(0.015f, 0.48f, 0.48f);
}

QPalette paletteFor(window::Appearance appearance) {
  if (appearance == window::Appearance::system) return platformPalette();
  bool dark = appearance == window::Appearance::dark;
  QPalette p;
  QColor window = dark ? QColor(0x2b, 0x2b, 0x2d) : QColor(0xf3, 0xf3, 0xf4);
  QColor base = dark ? QColor(0x1e, 0x1e, 0x20) : QColor(0xff, 0xff, 0xff);
  QColor text = dark ? QColor(0xec, 0xec, 0xee) : QColor(0x1d, 0x1d, 0x1f);
  QColor muted = dark ? QColor(0x98, 0x98, 0x9d) : QColor(0x6e, 0x6e, 0x73);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::ButtonText, text);
  // Buttons stand out of the window a little; the shades Fusion draws
  // edges and grooves with follow the scheme.
  QColor button = dark ? QColor(0x3a, 0x3a, 0x3d) : window;
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::Light, button.lighter(150));
  p.setColor(QPalette::Midlight, button.lighter(125));
  p.setColor(QPalette::Mid, button.darker(130));
  p.setColor(QPalette::Dark, button.darker(160));
  p.setColor(QPalette::Shadow, dark ? QColor(Qt::black) : button.darker(300));
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Highlight, teal(dark));
  p.setColor(QPalette::HighlightedText, QColor(Qt::white));
  p.setColor(QPalette::Link, teal(dark));
  p.setColor(QPalette::Disabled, QPalette::Text, muted);
  p.setColor(QPalette::Disabled, QPalette::WindowText, muted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
  return p;
}

void applyAppearance(window::Appearance appearance) {
  QApplication::setPalette(paletteFor(appearance));
  // A widget with a style sheet keeps the palette it was polished with
  // until it is polished again: its text would keep the old scheme.
  for (QWidget* widget : QApplication::allWidgets()) {
    if (!widget->styleSheet().isEmpty()) widget->setStyleSheet(widget->styleSheet());
  }
}

}  // namespace pw::app
