// The window's views for moving between folders: the go-to-folder sheet and
// the breadcrumb row of the shown folder. Thin: they show the controller's
// state and turn clicks and typing into one controller call.
#pragma once

#include <QDialog>
#include <QScrollArea>
#include <vector>

#include "window/browser_controller.h"

class QLineEdit;
class QPushButton;
class QHBoxLayout;

namespace pw::app {

// "前往文件夹": a window-modal sheet with the path field, "取消" (Escape) and
// "前往" (Return, disabled while the field is empty).
class GoToFolderSheet : public QDialog {
  Q_OBJECT

 public:
  GoToFolderSheet(window::BrowserController& controller, QWidget* parent);
  QLineEdit* field() const { return field_; }
  QPushButton* goButton() const { return go_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void render();
  window::BrowserController& controller_;
  QLineEdit* field_ = nullptr;
  QPushButton* go_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// One row of components from the top folder down to the shown one, each a
// flat button that opens its folder; never wraps, scrolls sideways without
// scroll bars and is scrolled to its end after each layout.
class BreadcrumbRow : public QScrollArea {
  Q_OBJECT

 public:
  BreadcrumbRow(window::BrowserController& controller, QWidget* parent);
  // Rebuilds the components when they changed.
  void setCrumbs(const std::vector<window::Crumb>& crumbs);
  // The component buttons, top first (tests).
  std::vector<QWidget*> components() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  window::BrowserController& controller_;
  QWidget* strip_ = nullptr;
  QHBoxLayout* row_ = nullptr;
  std::vector<window::Crumb> crumbs_;
};

}  // namespace pw::app
