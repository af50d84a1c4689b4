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
// `pixmap` painted in `colour` where it is opaque: symbolic icons are
// monochrome, so this gives them the wanted colour.
QPixmap tinted(QPixmap pixmap, const QColor& colour);
// `icon` at 32 pixels, tinted; a null icon stays null.
QIcon tinted(const QIcon& icon, const QColor& colour);

}  // namespace pw::table
