// The application's save panel: a QFileDialog over the window asking.
#pragma once

#include "window/dialogs.h"

namespace pw::app {

class SaveDialogs final : public window::Dialogs {
 public:
  std::optional<std::string> saveFile(QObject* window, const std::string& suggested) override;
};

}  // namespace pw::app
