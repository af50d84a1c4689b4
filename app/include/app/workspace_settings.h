// The settings form: every control is bound to its key in the settings
// store, written at once when the user changes it and re-read when the key
// changes elsewhere.
#pragma once

#include <QWidget>
#include <map>
#include <string>

#include "platform/search_shortcut.h"
#include "platform/settings_store.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;

namespace pw::app {

class WorkspaceSettings : public QWidget {
  Q_OBJECT

 public:
  // `supportsGlobalSearch` shows the hot-key toggle.
  explicit WorkspaceSettings(platform::SettingsStore& store, bool supportsGlobalSearch = false,
                             QWidget* parent = nullptr);

  // The controls, for tests: the picker of a key, the toggle of a key, the
  // appearance button of a raw value.
  QComboBox* picker(const std::string& key) const;
  QCheckBox* toggle(const std::string& key) const;
  QAbstractButton* appearanceButton(const QString& raw) const;
  // Shows the hot key's failure under its toggle while there is one.
  void watchShortcut(platform::SearchShortcut& shortcut);
  QLabel* shortcutError() const { return shortcutError_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void load();
  // Marks the chosen appearance segment in the palette's accent colour.
  void markSegments();

  platform::SettingsStore& store_;
  QButtonGroup* appearance_;
  std::map<std::string, QComboBox*> pickers_;
  std::map<std::string, QCheckBox*> toggles_;
  bool loading_ = false;
  bool marking_ = false;             // segments being marked: their palette changes are ours
  QLabel* shortcutError_ = nullptr;  // under the hot-key toggle; none without it
};

}  // namespace pw::app
