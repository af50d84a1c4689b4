// Qt's own texts (file dialogs, standard buttons, the context menus of text
// fields) in Simplified Chinese, as the rest of the interface, whatever the
// process's locale.
#pragma once

namespace pw::app {

// Loads Qt's qtbase_zh_CN translation from Qt's translations folder into
// the running application and makes Simplified Chinese the default locale
// (file types in Qt's dialogs), once; later calls do nothing.
// False when the translation is not installed (Qt's texts then stay in
// English).
bool installQtTexts();

}  // namespace pw::app
