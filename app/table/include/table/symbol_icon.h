// Icons by the symbol names the models carry ("folder.fill",
// "chevron.down", …): the freedesktop icon a fixed table maps the name to,
// from the Adwaita theme, which is set explicitly so that every platform
// (the offscreen one of the tests included) shows the same icons.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace pw::table {

// The freedesktop icon name of `symbol`; empty for an unknown symbol.
QString themeIconName(const QString& symbol);
// The icon of `symbol`; a null icon for an unknown symbol.
QIcon symbolIcon(const QString& symbol);
// The icon of `symbol` as a pixmap for a box of `size` device-independent
// pixels at `ratio` device pixels each, as QIcon::pixmap gives it (never
// larger than the box). Made once per symbol, size and ratio: list rows draw
// these at every paint, and the first paint of a page need load none that
// was asked before (see ListWarmUp).
QPixmap symbolPixmap(const QString& symbol, QSize size, qreal ratio);
// How many pixmaps symbolPixmap has made so far in this process.
int symbolPixmapsMade();
// `pixmap` painted in `colour` where it is opaque: symbolic icons are
// monochrome, so this gives them the wanted colour.
QPixmap tinted(QPixmap pixmap, const QColor& colour);
// `icon` at 32 pixels, tinted; a null icon stays null.
QIcon tinted(const QIcon& icon, const QColor& colour);

}  // namespace pw::table
