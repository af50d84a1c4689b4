#include "frame_ui/frame_icons.h"

#include <QApplication>
#include <QEvent>
#include <QHash>
#include <map>

#include "preview/palette.h"
#include "table/symbol_icon.h"

namespace pw::frame_ui {

namespace {

// Symbols of the frame the shared table does not know.
const std::map<QString, QString>& frameSymbols() {
  static const std::map<QString, QString> table = {
      {"chevron.left", "go-previous-symbolic"},
      {"chevron.right", "go-next-symbolic"},
      {"arrow.up", "go-up-symbolic"},
      {"house", "user-home-symbolic"},
      {"doc", "text-x-generic-symbolic"},
      {"photo", "image-x-generic-symbolic"},
      {"film", "video-x-generic-symbolic"},
      {"music.note", "audio-x-generic-symbolic"},
      {"arrow.down.circle", "folder-download-symbolic"},
      {"menubar.dock.rectangle", "user-desktop-symbolic"},
      {"trash", "user-trash-symbolic"},
      {"clock", "document-open-recent-symbolic"},
      {"star", "starred-symbolic"},
      {"laptopcomputer", "computer-symbolic"},
      {"square.grid.2x2", "view-app-grid-symbolic"},
      {"list.bullet", "view-list-symbolic"},
      {"rectangle.split.3x1", "view-dual-symbolic"},
      {"rectangle.bottomthird.inset.filled", "view-paged-symbolic"},
      {"sidebar.right", "sidebar-show-right-symbolic"},
      {"questionmark.circle", "help-browser-symbolic"},
      {"clock.arrow.circlepath", "document-open-recent-symbolic"},
      {"xmark.circle.fill", "edit-clear-symbolic"},
      {"externaldrive.badge.plus", "list-add-symbolic"},
      {"folder.badge.gearshape", "folder-saved-search-symbolic"},
      {"lock", "changes-prevent-symbolic"},
      {"arrow.up.arrow.down.circle", "network-transmit-receive-symbolic"},
      {"checkmark.circle.fill", "object-select-symbolic"},
      {"magnifyingglass", "system-search-symbolic"},
      {"internaldrive", "drive-harddisk-symbolic"},
      {"externaldrive", "drive-removable-media-symbolic"},
      {"server.rack", "network-server-symbolic"},
      {"icloud", "weather-overcast-symbolic"},
      {"slider.horizontal.3", "emblem-system-symbolic"},
      {"folder", "folder-symbolic"},
      {"folder.fill", "folder-symbolic"},
      {"doc.text.fill", "text-x-generic-symbolic"},
      {"photo.fill", "image-x-generic-symbolic"},
      {"film.fill", "video-x-generic-symbolic"},
      {"waveform", "audio-x-generic-symbolic"},
      {"archivebox.fill", "package-x-generic-symbolic"},
      {"eye", "view-reveal-symbolic"},
      {"eye.slash", "view-conceal-symbolic"},
      {"arrow.clockwise", "view-refresh-symbolic"},
      {"ellipsis.circle", "view-more-horizontal-symbolic"},
      {"externaldrive.connected.to.line.below", "folder-remote-symbolic"},
  };
  return table;
}

// A secondary text faded against the window's text colour, again whenever
// the palette changes (the appearance switched to dark, say): a colour set
// once would stay the old palette's.
class MutedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void fade() {
    fading_ = true;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, preview::muted(parentWidget() ? parentWidget()->palette()
                                                                   : QApplication::palette()));
    setPalette(p);
    fading_ = false;
  }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !fading_) fade();
  }

 private:
  bool fading_ = false;  // the change is this label's own
};

}  // namespace

QIcon frameIcon(const QString& symbol, const QColor& tint) {
  // Made once per symbol and tint: the views ask again on every change of
  // their window. Kept to the end of the process (never destroyed after the
  // theme's loader).
  static auto* made = new QHash<QString, QIcon>();
  const QString key = symbol + QLatin1Char('#') + QString::number(tint.rgba(), 16);
  if (auto known = made->constFind(key); known != made->constEnd()) return *known;
  QIcon icon = table::symbolIcon(QStringLiteral("folder"));  // sets up the theme once
  auto it = frameSymbols().find(symbol);
  if (it != frameSymbols().end() && QIcon::hasThemeIcon(it->second)) {
    icon = QIcon::fromTheme(it->second);
  } else {
    icon = table::symbolIcon(symbol);  // the shared table's, or one of our own
  }
  icon = table::tinted(icon, tint);
  made->insert(key, icon);
  return icon;
}

QToolButton* symbolButton(const char* symbol, const QString& help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setProperty("symbol", QString::fromUtf8(symbol));
  button->setToolTip(help);
  button->setAccessibleName(help);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  tintButton(button, preview::muted(parent ? parent->palette() : QPalette()));
  return button;
}

void tintButton(QAbstractButton* button, const QColor& tint, int size) {
  const QString symbol = button->property("symbol").toString();
  const QString colour = tint.name(QColor::HexArgb);
  // A button tinted so already keeps its icon: a new one lays it out again.
  if (button->property("tint").toString() == colour &&
      button->property("tintedSymbol").toString() == symbol &&
      button->iconSize() == QSize(size, size) && !button->icon().isNull()) {
    return;
  }
  button->setIcon(frameIcon(symbol, tint));
  button->setIconSize(QSize(size, size));
  button->setProperty("tint", colour);
  button->setProperty("tintedSymbol", symbol);
}

QLabel* mutedText(const QString& text, QWidget* parent, int pixels) {
  auto* label = new MutedLabel(text, parent);
  label->fade();
  QFont f = label->font();
  f.setPixelSize(pixels);
  label->setFont(f);
  return label;
}

QToolButton* linkButton(const QString& text, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  QPalette p = button->palette();
  p.setColor(QPalette::ButtonText, preview::teal(p));
  button->setPalette(p);
  button->setStyleSheet("QToolButton { border: none; padding: 0 2px; }");
  return button;
}

}  // namespace pw::frame_ui
