// How the application looks: symbol icons from the icon theme (or bundled
// pictures), the UI font with its Chinese fallback, and the colour schemes.
#pragma once

#include <QIcon>
#include <QPalette>
#include <QString>

#include "window/preferences.h"

namespace pw::app {

// Sets the icon theme, the Fusion style and the UI font once, at start-up.
// Remembers the platform's palette for "跟随系统".
void setUpLook();

// The icon of a symbol name ("magnifyingglass", "folder", …): the freedesktop
// icon the table maps it to; a null icon when neither exists.
QIcon symbolIcon(const QString& symbol);
// The same icon drawn in one colour (symbolic icons follow the text colour).
QIcon symbolIcon(const QString& symbol, const QColor& tint);
// The freedesktop name the symbol maps to; empty when it has none.
QString freedesktopName(const QString& symbol);

// Applies a colour scheme to the whole application: our light or dark
// palette, or the platform's palette read at start-up.
void applyAppearance(window::Appearance appearance);
QPalette paletteFor(window::Appearance appearance);

// The accent colour of the current scheme.
QColor teal(bool dark);

}  // namespace pw::app
