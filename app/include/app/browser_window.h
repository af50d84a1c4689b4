// The content of one browser window or tab: sidebar, search bar, scope row,
// result header, result area, inspector and status bar, laid out from the
// controller's state. Thin: it reads state and turns input into controller
// calls. Regions whose views are still to come show placeholders.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>

#include "window/browser_controller.h"

class QDialog;
class QLabel;
class QListWidget;
class QProgressBar;
class QFrame;
class QKeyEvent;

namespace pw::commands {
class CommandSheets;
}

namespace pw::results_ui {
class ResultArea;
}

namespace pw::inspector {
class InspectorPanel;
}

namespace pw::window {
class FrameActions;
}

namespace pw::app {

class SearchInput;
class BreadcrumbRow;

class BrowserWindow : public QWidget {
  Q_OBJECT

 public:
  // Takes over `controller`.
  explicit BrowserWindow(std::unique_ptr<window::BrowserController> controller,
                         QWidget* parent = nullptr);
  ~BrowserWindow() override;

  window::BrowserController& controller() { return *controller_; }
  window::FrameActions& frame() { return *frame_; }
  SearchInput* searchField() const { return search_; }
  // Named parts, for tests of the layout.
  QWidget* sidebar() const { return sidebar_; }
  QWidget* scopeRow() const { return scopeRow_; }
  QWidget* headerRow() const { return headerRow_; }
  QLabel* headerCount() const { return count_; }
  // The path of the shown folder in the result header.
  BreadcrumbRow* breadcrumbRow() const { return crumbs_; }
  QWidget* resultArea() const;
  // The views of the results inside it (list, grid, columns, the empty state).
  results_ui::ResultArea* results() const { return results_; }
  QWidget* inspector() const { return inspector_; }
  // The panel of the inspected row; none while no row is inspected.
  // The inspector's panel on screen: while a new one is made in turns, the
  // one before it.
  inspector::InspectorPanel* inspectorPanel() const;
  QWidget* inspectorDivider() const { return inspectorDivider_; }
  // The open error alert, if any.
  QMessageBox* alertBox() const { return alert_; }
  QMessageBox* trashBox() const { return trash_; }
  // The alert about a file no application opens, with "打开方式…".
  QMessageBox* unopenableBox() const { return unopenable_; }
  // The open sheet of a kind, if any.
  QDialog* sheet(window::BrowserController::Sheet kind) const;
  // The sheets of the file commands (name, tags, batch rename, conflicts,
  // Trash browser).
  commands::CommandSheets* commandSheets() const { return commandSheets_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The controller's view of a key that reached `target`.
  window::KeyPress keyPress(const QKeyEvent& key, QWidget& target) const;
  void changeEvent(QEvent* event) override;

 private:
  void render();
  void renderAlerts();
  // `paused`: the typing has paused (see inspectorPause_).
  void renderInspector(bool paused = false);
  // Hides `panel`, deletes it once the current call has returned and
  // clears it.
  static void removePanel(inspector::InspectorPanel*& panel);
  // Drops the panel being made; the one shown before it is the panel again.
  void dropUnbuiltPanel();
  void renderSheets();
  void tintIcons();
  bool isDark() const;
  QWidget* buildSidebar();
  QWidget* buildMain();

  std::unique_ptr<window::BrowserController> controller_;
  std::unique_ptr<window::FrameActions> frame_;  // the frame's controls, before its views
  QWidget* sidebar_ = nullptr;
  QLabel* art_ = nullptr;
  QLabel* glass_ = nullptr;
  SearchInput* search_ = nullptr;
  QWidget* scopeRow_ = nullptr;
  QLabel* scopeLabel_ = nullptr;
  QWidget* headerRow_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* count_ = nullptr;
  BreadcrumbRow* crumbs_ = nullptr;
  QWidget* resultArea_ = nullptr;
  results_ui::ResultArea* results_ = nullptr;
  QWidget* inspectorDivider_ = nullptr;
  QWidget* inspector_ = nullptr;
  inspector::InspectorPanel* inspectorPanel_ = nullptr;
  // What the shown panel was made for: it is replaced when any of it changes
  // (the keyword alone is handed to the panel).
  struct Inspected {
    std::string id;
    browser::Timestamp modified;
    bool offline = false;
    bool starred = false;
    friend bool operator==(const Inspected&, const Inspected&) = default;
  };
  std::optional<Inspected> inspected_;
  // While a new panel is made in turns: the panel shown before it, and what
  // that one was made for.
  inspector::InspectorPanel* leavingPanel_ = nullptr;
  std::optional<Inspected> leavingInspected_;
  // While the user types, a new row to inspect waits for this pause: every
  // key brings a new first row, and its panel is made once, not per key.
  QTimer* inspectorPause_ = nullptr;
  static constexpr int kInspectorPauseMs = 150;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPointer<QMessageBox> alert_;
  QPointer<QMessageBox> trash_;
  QPointer<QMessageBox> unopenable_;
  std::map<window::BrowserController::Sheet, QPointer<QDialog>> sheets_;
  commands::CommandSheets* commandSheets_ = nullptr;
};

}  // namespace pw::app
