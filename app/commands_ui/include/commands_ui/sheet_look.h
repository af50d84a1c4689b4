// What the command sheets share of their look.
#pragma once

#include <QFont>

namespace pw::commands {

// The headline of a sheet: the widget's font, semibold and a little larger.
inline QFont headlineFont(QFont base) {
  base.setWeight(QFont::DemiBold);
  base.setPointSizeF(base.pointSizeF() * 1.15);
  return base;
}

}  // namespace pw::commands
